#include "strtools/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "strtools/stringlist.h"
#include "strtools/strtools.h"

namespace tarvex {
namespace {

using namespace std::string_literals;

// Every byte value, so each letter, each neighbour of A..Z and a..z and every byte with the
// high bit set meets both folds.
std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

char referenceLower(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x41 && b <= 0x5A ? static_cast<char>(b + 32) : c;
}

TEST(AsciiFold, OnlyAsciiLettersChange) {
  const std::string bytes = allBytes();
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_EQ(asciiLower(c), referenceLower(c)) << int{b};
    const char up = b >= 0x61 && b <= 0x7A ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(asciiUpper(c), up) << int{b};
  }
  EXPECT_EQ(asciiUpperCase("aZ\xE4\xC4-z{`@"), "AZ\xE4\xC4-Z{`@");
}

// The word-at-a-time fold must agree with the byte rule at every length and alignment, so
// both the eight-byte body and the tail loop see every byte value.
TEST(AsciiFold, WordAtATimeMatchesByteRule) {
  const std::string bytes = allBytes() + allBytes();
  std::string out = "stale storage that is longer than some inputs";
  for (std::size_t offset = 0; offset < kAsciiBlock; ++offset) {
    for (std::size_t length = 0; length + offset <= bytes.size(); length += 7) {
      const std::string_view text = std::string_view(bytes).substr(offset, length);
      std::string want(text);
      for (char& c : want) c = referenceLower(c);
      out.resize(text.size());
      foldAsciiLowerTo(text, out.data());
      ASSERT_EQ(out, want) << "offset " << offset << " length " << length;
      ASSERT_EQ(str_lowercase(text), want) << "offset " << offset << " length " << length;
    }
  }
}

TEST(AsciiTest, HighBitAnywhereIsNotAscii) {
  for (std::size_t length = 0; length <= 3 * kAsciiBlock; ++length) {
    std::string text(length, 'a');
    EXPECT_TRUE(isAscii(text)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (char high : {'\x80', '\xFF'}) {
        text[at] = high;
        EXPECT_FALSE(isAscii(text)) << "length " << length << " at " << at;
        if (length >= kAsciiBlock && at < kAsciiBlock) {
          EXPECT_FALSE(isAsciiBlock(text.data()));
        }
        text[at] = '\x7F';
        EXPECT_TRUE(isAscii(text)) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(AsciiPrefix, CaseIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string s, prefix;
    bool out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Content-Type: text", "CONTENT-TYPE:", true}, {"content-type:", "Content-Type:", true},
      {"CONTENT", "CONTENT-TYPE:", false}, {"", "", true}, {"abc", "", true},
      {"\xE4x", "\xC4X", false}, {"\xE4x", "\xE4X", true}, {"[b", "{B", false}, {"@", "`", false},
      {"a\0b"s, "A\0B"s, true}, {"a\0b"s, "A"s, true}, {"ab", "a\0"s, false},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(startsWithNoCase(cases[i].s, cases[i].prefix), cases[i].out) << "case " << i;
  }
}

// parseInt32 tells a valid zero from a rejected text, which str_to_int folds together.
TEST(ParseInt32, ValidZeroIsNotRejection) {
  struct Case {
    std::string in;
    std::optional<int32_t> out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"0", 0}, {"-0", 0}, {" \t+0", 0}, {"$0", 0}, {"x00", 0}, {"0x0", 0}, {"%0", 0}, {"&0", 0},
      {"0\0junk"s, 0}, {"000", 0}, {"-7", -7}, {"$FFFFFFFF", -1},
      {"", std::nullopt}, {"-", std::nullopt}, {"$", std::nullopt}, {"0x", std::nullopt},
      {"0 ", std::nullopt}, {"\0"s "0", std::nullopt}, {"00z", std::nullopt},
      {"2147483648", std::nullopt}, {std::string(255, ' ') + "0", std::nullopt},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parseInt32(cases[i].in), cases[i].out) << "case " << i;
    EXPECT_EQ(str_to_int(cases[i].in), cases[i].out.value_or(0)) << "case " << i;
  }
}

// Splitting into a list that already holds lines leaves exactly the new text's lines.
TEST(SplitLines, ReusedListHoldsOnlyTheNewLines) {
  TStringList lines;
  splitLines("one\r\ntwo\rthree\nfour", lines);
  EXPECT_EQ(lines, (TStringList{"one", "two", "three", "four"}));
  splitLines("a\n\nb\r\n", lines);
  EXPECT_EQ(lines, (TStringList{"a", "", "b"}));
  splitLines("", lines);
  EXPECT_TRUE(lines.empty());
  splitLines("x\r\r\n", lines);
  EXPECT_EQ(lines, (TStringList{"x", ""}));
  EXPECT_EQ(joinLines(lines), "x\n\n");
}

}  // namespace
}  // namespace tarvex
