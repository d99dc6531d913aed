// The find action's matcher on parsed messages, without a server.
#include "mailbox/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "mime/mimemess.h"

namespace tarvex {
namespace {

// clang-format off
const std::vector<std::string> kPlain = {
    "From: Bob Smith <BOB@Example.com>", "To: alice@example.com, Alfred <alfred@example.com>",
    "Cc: carol@example.com", "Subject: Big Subject \xC4nderung", "", "first line with Crackers",
    "second line", "", "split over", "two lines"};
const std::vector<std::string> kImageOnly = {
    "From: bob@example.com", "Subject: photo", "Content-Type: image/png", "Content-Transfer-Encoding: base64", "",
    "iVBORw0KGgo="};
const std::vector<std::string> kTwoTextParts = {
    "From: bob@example.com", "Subject: two", "Content-Type: multipart/mixed; boundary=b", "", "--b",
    "Content-Type: text/plain", "", "plain body", "--b", "Content-Type: text/plain", "", "attachment text",
    "--b--"};
const std::vector<std::string> kQuotedPrintable = {
    "From: bob@example.com", "Subject: qp", "Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable",
    "", "soft=", "break and =4Eeedle"};
// clang-format on

struct Case {
  const char* name;
  const std::vector<std::string>* message;
  Criteria want;  // as typed; lowered by the test
  Verdict verdict;
};

// The verdict on the parsed message; the test fails unless the fields read from it, judged
// apart (as a stored reading would be), give the same.
Verdict judge(const std::vector<std::string>& lines, const Criteria& typed) {
  TMimeMess mess;
  mess.Lines() = lines;
  mess.ParseMessage();
  Matcher matcher(Criteria::lowered(typed.from, typed.to, typed.subject, typed.search));
  const Verdict verdict = matcher.judge(mess);
  MessageFields fields;
  readFields(mess, fields);
  EXPECT_EQ(matcher.judge(fields), verdict);
  return verdict;
}

TEST(Matcher, CriteriaInTheirOrder) {
  const std::vector<Case> cases = {
      {"no criteria", &kPlain, {}, Verdict::match},
      {"no criteria, no text part", &kImageOnly, {}, Verdict::match},
      {"from in other case", &kPlain, {"bob@EXAMPLE", "", "", ""}, Verdict::match},
      {"from absent", &kPlain, {"carol", "", "", ""}, Verdict::noMatch},
      {"to: second entry", &kPlain, {"", "ALFRED", "", ""}, Verdict::match},
      {"to: only in Cc", &kPlain, {"", "carol", "", ""}, Verdict::noMatch},
      {"subject", &kPlain, {"", "", "big subject", ""}, Verdict::match},
      {"non-ASCII letter: same case only", &kPlain, {"", "", "\xC4nderung", ""}, Verdict::match},
      {"non-ASCII letter: other case", &kPlain, {"", "", "\xE4nderung", ""}, Verdict::noMatch},
      {"every criterion", &kPlain, {"bob", "alfred", "subject", "crackers"}, Verdict::match},
      {"search in body line", &kPlain, {"", "", "", "CRACKERS"}, Verdict::match},
      {"search across a line end", &kPlain, {"", "", "", "split over two"}, Verdict::noMatch},
      {"search holding a line end", &kPlain, {"", "", "", "split over\ntwo"}, Verdict::noMatch},
      {"search in subject, no text part", &kImageOnly, {"", "", "", "PHOTO"}, Verdict::match},
      {"search absent, no text part", &kImageOnly, {"", "", "", "zebra"}, Verdict::noTextPart},
      {"a failed header test comes first", &kImageOnly, {"alice", "", "", "zebra"}, Verdict::noMatch},
      {"only the first text part", &kTwoTextParts, {"", "", "", "attachment"}, Verdict::noMatch},
      {"first text part", &kTwoTextParts, {"", "", "", "plain body"}, Verdict::match},
      {"decoded body", &kQuotedPrintable, {"", "", "", "softbreak and needle"}, Verdict::match},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge(*c.message, c.want), c.verdict) << c.name;
  }
}

// One matcher judges the whole walk with one scratch buffer: a long folded field must not
// leave bytes that a shorter field after it would seem to contain.
TEST(Matcher, ReusedScratchHoldsOnlyTheCurrentField) {
  Matcher matcher(Criteria::lowered("", "", "", "tail"));
  TMimeMess mess;
  mess.Lines() = {"Subject: a long subject with a TAIL", "Content-Type: image/png", "", "x"};
  mess.ParseMessage();
  EXPECT_EQ(matcher.judge(mess), Verdict::match);
  mess.Lines() = {"Subject: short", "", "no match here"};
  mess.ParseMessage();
  EXPECT_EQ(matcher.judge(mess), Verdict::noMatch);
}

TEST(Matcher, FieldsAreTheDecodedHeadersAndTheFirstTextPart) {
  TMimeMess mess;
  mess.Lines() = kPlain;
  mess.ParseMessage();
  MessageFields fields;
  readFields(mess, fields);
  EXPECT_EQ(fields.from, "Bob Smith <BOB@Example.com>");
  EXPECT_EQ(fields.to, (TStringList{"alice@example.com", "Alfred <alfred@example.com>"}));
  EXPECT_EQ(fields.subject, "Big Subject \xC4nderung");
  EXPECT_TRUE(fields.hasText);
  EXPECT_EQ(fields.text.substr(0, 25), "first line with Crackers\n");
  EXPECT_FALSE(fields.htmlReading.has_value());
  // Read again for a message without a text part, the fields hold nothing of the last one.
  mess.Lines() = kImageOnly;
  mess.ParseMessage();
  readFields(mess, fields);
  EXPECT_EQ(fields.to, TStringList{});
  EXPECT_FALSE(fields.hasText);
  EXPECT_EQ(fields.text, "");
}

TEST(SomeLineContains, LineEndsOfEveryKind) {
  std::string scratch;
  for (const char* text : {"ab\ncd", "ab\rcd", "ab\r\ncd"}) {
    EXPECT_TRUE(someLineContains(text, "cd", scratch)) << text;
    EXPECT_FALSE(someLineContains(text, "bc", scratch)) << text;
    EXPECT_FALSE(someLineContains(text, "b\nc", scratch)) << text;
  }
  EXPECT_TRUE(someLineContains("X\xC4Y", "x\xC4y", scratch));
}

TEST(SomeLineContains, LongTextIsSearchedWholeAcrossItsFoldingWindows) {
  // The needle at every offset near the places where a windowed search could split it.
  constexpr std::size_t kText = 300 * 1024;
  std::string scratch;
  for (const std::size_t len : {1u, 2u, 7u, 1000u, 40000u}) {
    // GCC 12 at -O3 sees an overlap in std::string's prefix insert that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    // A first byte of its own keeps the plain search linear on this text.
    const std::string needle = "z" + std::string(len - 1, 'q');
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    std::string upper = needle;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    std::vector<std::size_t> offsets = {0, kText - len};
    for (std::size_t k = 1; k <= 4; ++k) {
      for (const std::size_t edge : {k * 64 * 1024, k * (64 * 1024 - (len - 1)), k * 2 * len}) {
        for (std::size_t d = 0; d <= len + 1; d += std::max<std::size_t>(1, len / 8)) {
          if (edge >= d && edge - d + len <= kText) offsets.push_back(edge - d);
        }
      }
    }
    for (const std::size_t at : offsets) {
      std::string text(kText, 'q');
      text.replace(at, len, upper);
      EXPECT_TRUE(someLineContains(text, needle, scratch)) << "length " << len << " at " << at;
      text[at] = 'Q';
      EXPECT_FALSE(someLineContains(text, needle, scratch)) << "length " << len << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tarvex
