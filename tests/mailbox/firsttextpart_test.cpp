// firstTextPart: which part of a message the search and the view read, and how its text is
// cut into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/mailbox.h"
#include "mime/mimemess.h"

namespace tarvex {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> message;
  bool found;
  std::vector<std::string> lines;
};

void parse(TMimeMess& mess, const std::vector<std::string>& lines) {
  mess.ClearMessage();
  mess.Lines() = lines;
  mess.ParseMessage();
}

TEST(FirstTextPart, PicksTheFirstTextLeafInDocumentOrder) {
  const std::vector<Case> cases = {
      {"no content type", {"Subject: s", "", "one", "two"}, true, {"one", "two"}},
      {"empty body", {"Subject: s", ""}, true, {}},
      {"no lines at all", {}, true, {}},
      {"alternative, plain first",
       {"Content-Type: multipart/alternative; boundary=b", "", "--b", "Content-Type: text/plain", "", "plain", "--b",
        "Content-Type: text/html", "", "<p>html</p>", "--b--"},
       true,
       {"plain"}},
      {"alternative, html first",
       {"Content-Type: multipart/alternative; boundary=b", "", "--b", "Content-Type: text/html", "", "<p>html</p>",
        "--b", "Content-Type: text/plain", "", "plain", "--b--"},
       true,
       {"<p>html</p>"}},
      {"image before text",
       {"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: image/png", "", "iVBOR", "--b",
        "Content-Type: text/plain", "", "caption", "--b--"},
       true,
       {"caption"}},
      {"nested: the inner plain text before the outer attachment",
       {"Content-Type: multipart/mixed; boundary=out", "", "--out", "Content-Type: multipart/alternative; boundary=in",
        "", "--in", "Content-Type: text/plain", "", "inner", "--in", "Content-Type: text/html", "", "<b>inner</b>",
        "--in--", "--out", "Content-Type: text/plain", "", "attachment", "--out--"},
       true,
       {"inner"}},
      {"attached message is walked into",
       {"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: application/pdf", "", "JVBER", "--b",
        "Content-Type: message/rfc822", "", "Subject: inner", "", "forwarded text", "--b--"},
       true,
       {"forwarded text"}},
      {"image only", {"Content-Type: image/png", "", "iVBOR"}, false, {"untouched"}},
      {"pdf only inside multipart",
       {"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: application/pdf", "", "JVBER", "--b--"},
       false,
       {"untouched"}},
      {"quoted-printable Latin-1 becomes UTF-8",
       {"Content-Type: text/plain; charset=ISO-8859-1", "Content-Transfer-Encoding: quoted-printable", "", "caf=E9"},
       true,
       {"caf\xC3\xA9"}},
      // "a\r\nb\rc\n\nd\n" in base64: every kind of line end, an empty line, no final empty line.
      {"line ends inside decoded text",
       {"Content-Transfer-Encoding: base64", "", "YQ0KYg1jCgpkCg=="},
       true,
       {"a", "b", "c", "", "d"}},
      // "a\r" with nothing behind it: the final CR adds no empty line.
      {"final carriage return", {"Content-Transfer-Encoding: base64", "", "YQ0="}, true, {"a"}},
  };
  TMimeMess mess;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    parse(mess, cases[i].message);
    TStringList lines = {"untouched"};
    EXPECT_EQ(firstTextPart(mess.MessagePart(), lines), cases[i].found) << "case " << i << ": " << cases[i].name;
    EXPECT_EQ(lines, cases[i].lines) << "case " << i << ": " << cases[i].name;
  }
}

TEST(FirstTextPart, ReplacesLongerEarlierLines) {
  // The list is reused from message to message: nothing of the previous content may remain.
  TMimeMess mess;
  parse(mess, {"Subject: s", "", "only"});
  TStringList lines = {"one", "two", "three"};
  ASSERT_TRUE(firstTextPart(mess.MessagePart(), lines));
  EXPECT_EQ(lines, TStringList{"only"});
}

TEST(FirstTextPart, DeepNestingNeedsNoDeepStack) {
  // Each level is a multipart holding the next one; the text sits at the bottom.
  constexpr int kLevels = 20000;
  std::vector<std::string> lines;
  for (int i = 0; i < kLevels; ++i) {
    lines.push_back("Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "z");
    lines.emplace_back("");
    lines.push_back("--b" + std::to_string(i) + "z");
  }
  lines.emplace_back("Content-Type: text/plain");
  lines.emplace_back("");
  lines.emplace_back("bottom");
  TMimeMess mess;
  parse(mess, lines);
  TStringList body;
  ASSERT_TRUE(firstTextPart(mess.MessagePart(), body));
  EXPECT_EQ(body, TStringList{"bottom"});
}

}  // namespace
}  // namespace tarvex
