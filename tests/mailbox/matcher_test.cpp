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
// The only part is an image, so there is no text to search. A search term can still match the
// subject, and one that doesn't gives noTextPart instead of noMatch.
const std::vector<std::string> kImageOnly = {
    "From: bob@example.com", "Subject: photo", "Content-Type: image/png", "Content-Transfer-Encoding: base64", "",
    "iVBORw0KGgo="};
// Both parts are text/plain, so only their order tells them apart: "plain body" is found and
// "attachment" is not.
const std::vector<std::string> kTwoTextParts = {
    "From: bob@example.com", "Subject: two", "Content-Type: multipart/mixed; boundary=b", "", "--b",
    "Content-Type: text/plain", "", "plain body", "--b", "Content-Type: text/plain", "", "attachment text",
    "--b--"};
// The "=" that ends "soft=" is a soft line break, so the next line joins on without a gap, and
// "=4E" is the letter N. The decoded body reads "softbreak and Needle", a phrase that none of the
// raw lines holds.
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
  // The lines must be in place before ParseMessage runs, since the headers and parts that are
  // judged come from that call.
  TMimeMess mess;
  mess.Lines() = lines;
  mess.ParseMessage();
  // The criteria are lowered here and not in the tables, so a case can hold mixed case such as
  // "bob@EXAMPLE" just as a user would type it.
  Matcher matcher(Criteria::lowered(typed.from, typed.to, typed.subject, typed.search));
  const Verdict verdict = matcher.judge(mess);
  MessageFields fields;
  readFields(mess, fields);
  // Both judge overloads run on the same matcher, so every table case also checks the path through
  // MessageFields. A difference is reported without stopping, and the caller still compares the
  // verdict from the parsed message with the one it expects.
  EXPECT_EQ(matcher.judge(fields), verdict);
  return verdict;
}

// Each row gives its criteria as from, to, subject, search, where an empty string sets no test. A
// failed header test decides before the search does: kImageOnly with from "alice" and search
// "zebra" is noMatch, although "zebra" alone would give noTextPart.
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
    // The case name is the only thing in a failure that tells which row went wrong. Rows on line
    // ends depend on kPlain's last two lines, "split over" and "two lines": neither holds "split
    // over two" by itself, so that search fails.
    EXPECT_EQ(judge(*c.message, c.want), c.verdict) << c.name;
  }
}

// One matcher judges the whole walk with one scratch buffer: a long folded field must not
// leave bytes that a shorter field after it would seem to contain.
TEST(Matcher, ReusedScratchHoldsOnlyTheCurrentField) {
  // Only the search is set, so no header test can decide the verdict before the fields have passed
  // through the scratch buffer.
  Matcher matcher(Criteria::lowered("", "", "", "tail"));
  TMimeMess mess;
  // The image part leaves the subject as the only place to find "tail", and the match in other
  // case shows that the subject went through folding.
  mess.Lines() = {"Subject: a long subject with a TAIL", "Content-Type: image/png", "", "x"};
  mess.ParseMessage();
  EXPECT_EQ(matcher.judge(mess), Verdict::match);
  // The same message object and matcher are used again, now with a shorter subject and body.
  // Without a Content-Type the message counts as plain text, so the expected verdict is noMatch
  // and not noTextPart.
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
  // The fields keep the case of the message. Folding belongs to the matching, so a stored reading
  // can still show the sender as written.
  EXPECT_EQ(fields.from, "Bob Smith <BOB@Example.com>");
  // The header is split at the comma into one entry per recipient, with the blank after the comma
  // dropped and the display name kept.
  EXPECT_EQ(fields.to, (TStringList{"alice@example.com", "Alfred <alfred@example.com>"}));
  EXPECT_EQ(fields.subject, "Big Subject \xC4nderung");
  EXPECT_TRUE(fields.hasText);
  // The first body line has 24 characters, so 25 takes in its line end as well. This pins down
  // that lines are joined with "\n", which the line-by-line search relies on.
  EXPECT_EQ(fields.text.substr(0, 25), "first line with Crackers\n");
  EXPECT_FALSE(fields.html);
  // Read again for a message without a text part, the fields hold nothing of the last one.
  mess.Lines() = kImageOnly;
  mess.ParseMessage();
  // The fields still hold kPlain's values at this point. readFields has to clear what the new
  // message lacks, or the old recipients and text would be matched against the wrong message.
  readFields(mess, fields);
  EXPECT_EQ(fields.to, TStringList{});
  EXPECT_FALSE(fields.hasText);
  EXPECT_EQ(fields.text, "");
}

// HTML as the first text part: the search also reads it as a reader shows it.
// clang-format off
const std::vector<std::string> kHtmlOnly = {
    "From: shop@example.com", "Subject: receipt", "Content-Type: text/html; charset=utf-8", "",
    "<html><head><title>Receipt title</title><style>.x { color: red }</style></head><body>",
    "<p>Our <b>big</b> sale, caf&eacute; &amp; cr&#xE8;me br&#251;l&eacute;e,",
    "a phrase split over",
    "two lines</p><p>next&nbsp;&nbsp;paragraph</p>",
    "<table><tr><td>Qty</td><td>2</td></tr><tr><td>Total</td><td>&euro;9</td></tr></table>",
    "<div>before<script>var hidden = 1;</script>after</div><!-- a note -->",
    "<p>&copy 2026 tarvex&reg</p>",
    "<p>cut <i>off</i> here<a href=\"https://example.com/a-very-long-link-that-TOP-cut"};
// The plain part comes first, so it alone is searched. "our big sale" stands only in the HTML part
// and is not found, while "our *big*" is.
const std::vector<std::string> kAlternativePlainFirst = {
    "From: shop@example.com", "Subject: sale", "Content-Type: multipart/alternative; boundary=b", "", "--b",
    "Content-Type: text/plain", "", "Our *big* sale", "--b", "Content-Type: text/html", "",
    "Our <b>big</b> sale", "--b--"};
// The type is written in capitals to check that the part is still taken as HTML and rendered.
const std::vector<std::string> kAlternativeHtmlFirst = {
    "From: shop@example.com", "Subject: sale", "Content-Type: multipart/alternative; boundary=b", "", "--b",
    "Content-Type: TEXT/HTML", "", "Our <b>big</b> sale", "--b", "Content-Type: text/plain", "",
    "plain only", "--b--"};
// Decoding has to come before rendering. "=3D" becomes "=", and the soft break inside the tag
// joins "<b" and ">" into "<b>"; rendered first, the broken tag would not be recognised.
const std::vector<std::string> kHtmlQuotedPrintable = {
    "From: news@example.com", "Subject: news", "Content-Type: text/html; charset=\"utf-8\"",
    "Content-Transfer-Encoding: quoted-printable", "",
    "<p style=3D\"margin:0\">Caf=C3=A9 news <b=", ">letter</b> for&nbsp;you</p>"};
// The header names no charset, and the words the cases look for appear only after the base64 is
// decoded and the HTML rendered.
const std::vector<std::string> kHtmlBase64 = {
    "From: travel@example.com", "Subject: booking", "Content-Type: text/html", "Content-Transfer-Encoding: base64", "",
    "PHA+Qm9va2luZyA8aT5jb25maXJtZWQ8L2k+IGZvciZuYnNwO3R3bzwvcD4NCjxwPlJlZiYjNTg7IDxiPlhLLTQyPC9iPjwvcD4NCg=="};
// The literal is split after \x93 because a hex escape takes every hex digit that follows, and C,
// a and f are all hex digits. Raw bytes and numeric references both follow windows-1252: byte 0x93
// is an opening quote, &#150; an en dash and &#128; the euro sign.
const std::vector<std::string> kHtmlWindows1252 = {
    "From: shop@example.com", "Subject: offer", "Content-Type: text/html; charset=windows-1252", "",
    "<p>\x93" "Caf\xE9\x94 <b>menu</b> &amp; d&eacute;j&agrave; vu &#150; 5&#128;</p>"};
// The same markup under text/plain must be left as it is: "sale &amp; more" matches literally and
// "our big sale" does not.
const std::vector<std::string> kPlainWithMarkup = {
    "From: bob@example.com", "Subject: plain", "Content-Type: text/plain", "", "Our <b>big</b> sale &amp; more"};
// clang-format on

TEST(Matcher, HtmlIsAlsoSearchedAsReadersShowIt) {
  // clang-format off
  const std::vector<Case> cases = {
      {"words around a tag",               &kHtmlOnly, {"", "", "", "our big sale"},           Verdict::match},
      {"markup still matches",             &kHtmlOnly, {"", "", "", "our <b>big</b>"},         Verdict::match},
      {"reference as written",             &kHtmlOnly, {"", "", "", "caf&eacute;"},            Verdict::match},
      {"named reference",                  &kHtmlOnly, {"", "", "", "caf\xC3\xA9 & cr"},      Verdict::match},
      {"hex and decimal references",       &kHtmlOnly, {"", "", "", "cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e"}, Verdict::match},
      {"line end inside a paragraph",      &kHtmlOnly, {"", "", "", "split over two lines"},   Verdict::match},
      {"nbsp is one blank",                &kHtmlOnly, {"", "", "", "next paragraph"},         Verdict::match},
      {"paragraphs are lines",             &kHtmlOnly, {"", "", "", "lines next"},             Verdict::noMatch},
      {"cells of a row on one line",       &kHtmlOnly, {"", "", "", "total \xE2\x82\xAC" "9"}, Verdict::match},
      {"rows are lines",                   &kHtmlOnly, {"", "", "", "2 total"},                Verdict::noMatch},
      {"script content is no text",        &kHtmlOnly, {"", "", "", "beforeafter"},            Verdict::match},
      {"title and style are no text",      &kHtmlOnly, {"", "", "", "receipt title.x"},        Verdict::noMatch},
      {"legacy names without semicolon",   &kHtmlOnly, {"", "", "", "\xC2\xA9 2026 tarvex\xC2\xAE"}, Verdict::match},
      {"text before cut-off markup",       &kHtmlOnly, {"", "", "", "cut off here"},           Verdict::match},
      {"words of other paragraphs apart",  &kHtmlOnly, {"", "", "", "2026 tarvex cut"},        Verdict::noMatch},
      {"plain part first: read as today",  &kAlternativePlainFirst, {"", "", "", "our big sale"}, Verdict::noMatch},
      {"plain part first: its own text",   &kAlternativePlainFirst, {"", "", "", "our *big*"},   Verdict::match},
      {"HTML part first, any case",        &kAlternativeHtmlFirst, {"", "", "", "our big sale"}, Verdict::match},
      {"quoted-printable HTML",            &kHtmlQuotedPrintable, {"", "", "", "caf\xC3\xA9 news letter for you"}, Verdict::match},
      {"base64 HTML",                      &kHtmlBase64, {"", "", "", "booking confirmed for two"}, Verdict::match},
      {"base64 HTML, decimal reference",   &kHtmlBase64, {"", "", "", "ref: xk-42"},             Verdict::match},
      {"windows-1252 bytes and references", &kHtmlWindows1252,
       {"", "", "", "\xE2\x80\x9C" "caf\xC3\xA9\xE2\x80\x9D menu & d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x93 5\xE2\x82\xAC"}, Verdict::match},
      {"plain text is not rendered",       &kPlainWithMarkup, {"", "", "", "our big sale"},      Verdict::noMatch},
      {"plain text keeps its references",  &kPlainWithMarkup, {"", "", "", "sale &amp; more"},   Verdict::match},
  };
  // clang-format on
  for (const Case& c : cases) {
    // HTML passes if either the source or the rendered text holds the search. So "our <b>big</b>"
    // and "our big sale" both match, and "beforeafter" matches because the script between the two
    // words leaves no gap.
    EXPECT_EQ(judge(*c.message, c.want), c.verdict) << c.name;
  }
}

// The same text with each kind of line end must split into "ab" and "cd". Neither a needle that
// spans the break nor one that contains a line end may match.
TEST(SomeLineContains, LineEndsOfEveryKind) {
  std::string scratch;
  for (const char* text : {"ab\ncd", "ab\rcd", "ab\r\ncd"}) {
    EXPECT_TRUE(someLineContains(text, "cd", scratch)) << text;
    EXPECT_FALSE(someLineContains(text, "bc", scratch)) << text;
    EXPECT_FALSE(someLineContains(text, "b\nc", scratch)) << text;
  }
  // X and Y are folded, while the byte \xC4 is compared as it is, so the needle must hold that
  // same byte.
  EXPECT_TRUE(someLineContains("X\xC4Y", "x\xC4y", scratch));
}

// The text has no line end, so it is a single line of 307200 bytes and the needle is the only
// thing to find in it.
TEST(SomeLineContains, LongTextIsSearchedWholeAcrossItsFoldingWindows) {
  // The needle at every offset near the places where a windowed search could split it.
  constexpr std::size_t kText = 300 * 1024;
  std::string scratch;
  // The lengths run from one byte, where the needle is just "z", to 40000, which is more than half
  // of 64 KiB.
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
    // The very start and the last place where the needle still fits are added by hand, since the
    // loops below only look around inner edges.
    std::vector<std::size_t> offsets = {0, kText - len};
    for (std::size_t k = 1; k <= 4; ++k) {
      // The edges are multiples of 64 KiB, of 64 KiB less an overlap of len - 1, and of twice the
      // needle. For len 7 the first ones are 65536, 65530 and 14.
      for (const std::size_t edge : {k * 64 * 1024, k * (64 * 1024 - (len - 1)), k * 2 * len}) {
        // Moving back by d puts the needle from starting on the edge (d = 0) to ending on it (d =
        // len). Short needles try each step; for 40000 the step is 5000, which keeps the run
        // short.
        for (std::size_t d = 0; d <= len + 1; d += std::max<std::size_t>(1, len / 8)) {
          // The first test keeps the unsigned subtraction from wrapping below zero, and the second
          // drops places where the needle would run past the end of the text.
          if (edge >= d && edge - d + len <= kText) offsets.push_back(edge - d);
        }
      }
    }
    for (const std::size_t at : offsets) {
      std::string text(kText, 'q');
      text.replace(at, len, upper);
      EXPECT_TRUE(someLineContains(text, needle, scratch)) << "length " << len << " at " << at;
      // With its first byte changed, the text folds to nothing but q. The rest of the needle is
      // still in place, so a search that lost the first byte at an edge would wrongly match.
      text[at] = 'Q';
      EXPECT_FALSE(someLineContains(text, needle, scratch)) << "length " << len << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tarvex
