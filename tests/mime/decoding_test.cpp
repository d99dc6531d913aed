#include "mime/decoding.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

void runTable(const std::vector<Case>& cases, std::string (*decode)(std::string_view)) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(decode(cases[i].input), cases[i].expected) << "case " << i;
  }
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Plain encoder, only to produce inputs for the decoder.
std::string toBase64(const std::string& data) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
  }
  if (data.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TEST(FromBase64, DecodesGroupsAndSkipsEverythingOutsideTheAlphabet) {
  runTable(
      {
          {"QUJD", "ABC"},
          {"QUI=", "AB"},
          {"QQ==", "A"},
          {"QU\nJD", "ABC"},
          {"QU\r\nJD\r\n", "ABC"},
          {"QUJDR", "ABC"},  // a single pending character adds nothing
          {"QUJDRA", "ABCD"},
          {"", ""},
          {"====", ""},
          {"Q\0U\xFF"
           "J\x80"
           "D !*"s,
           "ABC"},
          // Padding does not end the data: the second block continues the same stream.
          {"QQ==QQ==", "\x41\x04\x10"},
          {"/+/+", "\xFF\xEF\xFE"},
      },
      FromBase64);
}

TEST(FromBase64, RoundTripsRandomDataThroughLineBreaksAndNoise) {
  std::mt19937 rng(7);
  const std::string noise = " \t\r\n=!\x80\xFF-"s + '\0';
  for (std::size_t len = 0; len < 400; len += 7) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string encoded = toBase64(data);
    std::string broken;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (i % 76 == 0 && i) broken += "\r\n";
      if (rng() % 13 == 0) broken += noise[rng() % noise.size()];
      broken += encoded[i];
    }
    EXPECT_EQ(FromBase64(encoded), data) << "length " << len;
    EXPECT_EQ(FromBase64(broken), data) << "length " << len << " with noise";
  }
}

TEST(FromQuotedPrintable, DecodesEscapesAndSoftBreaksAndKeepsTheRest) {
  runTable(
      {
          {"a=3Db", "a=b"},
          {"a=3db", "a=b"},
          {"a=\nb", "ab"},
          {"a=\r\nb", "ab"},
          {"a=\rb", "ab"},
          {"a=\n\rb", "ab"},
          {"a=\n\nb", "a\nb"},  // only one line end belongs to the soft break
          {"a=\r\rb", "a\rb"},
          {"a=zzb", "a=zzb"},
          {"a=3", "a"},
          {"abc=", "abc"},
          {"abc=4", "abc"},
          {"a=\n", "a"},
          {"a  \n", "a  \n"},
          {"a= \nb", "a= \nb"},  // "=" blank line end is no soft break
          {"==41", "=A"},        // the byte behind a kept "=" is scanned again
          {"=E9t=E9", "\xE9t\xE9"},
          {"a\0b=00"s, "a\0b\0"s},
          {"=FF=ff=Fx", "\xFF\xFF=Fx"},
          {"", ""},
      },
      FromQuotedPrintable);
}

TEST(FromQuotedPrintable, FindsEscapesAtEveryOffsetOfLongRuns) {
  // Long runs are copied in blocks; an escape may sit anywhere in or behind a block.
  for (std::size_t lead = 0; lead < 40; ++lead) {
    for (std::size_t tail = 0; tail < 20; ++tail) {
      const std::string text =
          std::string(lead, 'a') + "=41" + std::string(tail, 'b') + "=\r\n" + std::string(lead + tail, 'c') + "=";
      const std::string expected =
          std::string(lead, 'a') + "A" + std::string(tail, 'b') + std::string(lead + tail, 'c');
      ASSERT_EQ(FromQuotedPrintable(text), expected) << "lead " << lead << " tail " << tail;
    }
  }
}

TEST(FromUULine, DecodesDataLinesAndDropsBlockLines) {
  // A 37-byte data line whose data begins with "ND" reads as "END..." and is dropped.
  const std::string endLike = "END" + std::string(48, '!');
  const std::string notEnd = "EMD" + std::string(48, '!');
  runTable(
      {
          {"#0V%T", "Cat"},
          {"#0V%Tjunk after", "Cat"},
          {"`", ""},
          {"begin 644 cat.txt", ""},
          {"BEGIN 644 cat.txt", ""},
          {"end", ""},
          {"  End  ", ""},
          {"table", ""},
          {"", ""},
          {" \t", ""},
          {"#0V", "C`\0"s},  // missing characters count as 0
          {" #0V%T", ""},    // the first byte as received announces the length
          {"a0V%T", ""},     // lower case is outside the alphabet
          {endLike, ""},
      },
      FromUULine);
  EXPECT_EQ(FromUULine(notEnd).size(), 37u);
}

TEST(FromXXLine, UsesItsOwnAlphabetAndTakesTableLinesAsData) {
  runTable(
      {
          {"1Eq3o", "Cat"},
          {"+", ""},
          {"begin 644 cat.txt", ""},
          {"end", ""},
          {"*", ""},  // "*" is outside the alphabet
      },
      FromXXLine);
  // "T" announces 31 bytes; "ABLE" are its first data characters, the rest is padding.
  const std::string table = FromXXLine("TABLE");
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(table.substr(0, 4), "\x30\xD5\xD0\0"s);
}

TEST(SextetGroups, EmitsBytesPerGroupAndCountsStrangersAsZero) {
  const std::vector<Case> cases = {
      {"QUJD", "ABC"}, {"QUJ", "AB"}, {"QU", "A"}, {"Q", "@"}, {"Q*==", "@\0\0"s}, {"QUJDQQ", "ABCA"}, {"", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(SextetGroups(cases[i].input, kBase64), cases[i].expected) << "case " << i;
  }
  // A character listed twice has the value of its first position.
  EXPECT_EQ(SextetGroups("BB", "ABB"), "\x04");
}

}  // namespace
}  // namespace tarvex
