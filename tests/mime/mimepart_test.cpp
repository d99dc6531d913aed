#include "mime/mimepart.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "mime/headertext.h"

#include "fixture.h"

namespace tarvex {
namespace {

void splitFixture(TMimePart& part, const std::string& name) {
  part.SetLines(loadFixture(name));
  part.SplitParts();
}

TMimePart& sub(TMimePart& part, std::int32_t index) {
  TMimePart* child = part.SubPart(index);
  if (child == nullptr) {
    ADD_FAILURE() << "no sub-part " << index;
    return part;
  }
  return *child;
}

std::string decoded(TMimePart& part) {
  part.DecodeBody();
  return part.DecodedLines();
}

TEST(MimePart, AssignmentsSetTheCodes) {
  struct Case {
    const char* value;
    TMimePrimary code;
  };
  // clang-format off
  const Case primaries[] = {
      {"text", MP_TEXT},         {"TEXTUAL", MP_TEXT},        {"Multipart", MP_MULTIPART},
      {"message", MP_MESSAGE},   {"MESSAGE/partial", MP_MESSAGE}, {"image", MP_BINARY},
      {"", MP_BINARY},           {" text", MP_BINARY},
  };
  // clang-format on
  for (std::size_t i = 0; i < std::size(primaries); ++i) {
    TMimePart part;
    part.SetPrimary(primaries[i].value);
    EXPECT_EQ(part.Primary(), primaries[i].value) << i;
    EXPECT_EQ(part.PrimaryCode(), primaries[i].code) << i;
  }

  struct EncodingCase {
    const char* value;
    TMimeEncoding code;
  };
  // clang-format off
  const EncodingCase encodings[] = {
      {"8bit", ME_8BIT},      {"Quoted-Printable", ME_QUOTED_PRINTABLE}, {"base64", ME_BASE64},
      {"x-uuencode", ME_UU},  {"X-XXencode", ME_XX},   {"uuencode", ME_7BIT},
      {"binary", ME_7BIT},    {"7bit", ME_7BIT},       {"", ME_7BIT},
  };
  // clang-format on
  for (std::size_t i = 0; i < std::size(encodings); ++i) {
    TMimePart part;
    part.SetEncoding(encodings[i].value);
    EXPECT_EQ(part.Encoding(), encodings[i].value) << i;
    EXPECT_EQ(part.EncodingCode(), encodings[i].code) << i;
  }

  TMimePart part;
  part.SetCharset("windows-1252");
  EXPECT_EQ(part.CharsetCode(), CP1252);
  part.SetCharset("");
  EXPECT_EQ(part.Charset(), "windows-1252");
  EXPECT_EQ(part.CharsetCode(), CP1252);
}

TEST(MimePart, CreationAndResetValues) {
  TMimePart part;
  EXPECT_EQ(part.PrimaryCode(), MP_TEXT);
  EXPECT_EQ(part.EncodingCode(), ME_7BIT);
  EXPECT_EQ(part.DefaultCharset(), "UTF-8");
  EXPECT_EQ(part.CharsetCode(), ISO_8859_1);
  EXPECT_EQ(part.TargetCharset(), UTF_8);
  EXPECT_EQ(part.MaxLineLength(), 78);
  EXPECT_EQ(part.SubLevel(), 0);
  EXPECT_EQ(part.MaxSubLevel(), -1);
  EXPECT_TRUE(part.ConvertCharset());
  EXPECT_FALSE(part.ForcedHTMLConvert());
  EXPECT_FALSE(part.AttachInside());
  EXPECT_EQ(part.SubPartCount(), 0);

  splitFixture(part, "uublock.eml");
  part.SetTargetCharset(CP1252);
  part.SetConvertCharset(false);
  part.SetForcedHTMLConvert(true);
  part.SetDefaultCharset("KOI8-R");
  part.SetSubLevel(3);
  part.DecodeBody();
  ASSERT_TRUE(part.AttachInside());
  const std::size_t lineCount = part.Lines().size();

  part.ResetPart();
  EXPECT_EQ(part.Primary(), "");
  EXPECT_EQ(part.Secondary(), "");
  EXPECT_EQ(part.Charset(), "");
  EXPECT_EQ(part.CharsetCode(), ISO_8859_1);
  EXPECT_EQ(part.TargetCharset(), UTF_8);
  EXPECT_TRUE(part.ConvertCharset());
  EXPECT_FALSE(part.ForcedHTMLConvert());
  EXPECT_FALSE(part.AttachInside());
  EXPECT_TRUE(part.Headers().empty());
  EXPECT_TRUE(part.PartBody().empty());
  EXPECT_TRUE(part.DecodedLines().empty());
  // Kept: the lines and the settings that do not come from them.
  EXPECT_EQ(part.Lines().size(), lineCount);
  EXPECT_EQ(part.DefaultCharset(), "KOI8-R");
  EXPECT_EQ(part.SubLevel(), 3);
}

TEST(MimePart, SubPartsAndNesting) {
  TMimePart root;
  root.SetDefaultCharset("ISO-8859-2");
  root.SetMaxSubLevel(2);
  root.SetTargetCharset(CP1250);
  root.SetConvertCharset(false);
  TMimePart& child = root.NewSubPart();
  EXPECT_EQ(root.SubPartCount(), 1);
  EXPECT_EQ(root.SubPart(0), &child);
  EXPECT_EQ(root.SubPart(-1), nullptr);
  EXPECT_EQ(root.SubPart(1), nullptr);
  EXPECT_EQ(child.DefaultCharset(), "ISO-8859-2");
  EXPECT_EQ(child.SubLevel(), 1);
  EXPECT_EQ(child.MaxSubLevel(), 2);
  EXPECT_EQ(child.TargetCharset(), UTF_8);
  EXPECT_TRUE(child.ConvertCharset());
  EXPECT_TRUE(child.NestingAllowed());
  EXPECT_FALSE(child.NewSubPart().NestingAllowed());
  root.FreeSubParts();
  EXPECT_EQ(root.SubPartCount(), 0);
}

TEST(MimePart, StartsUUBlock) {
  // clang-format off
  const std::pair<const char*, bool> cases[] = {
      {"begin 644 file.bin", true}, {"BEGIN x", true},  {"Begin\t644", false},
      {"begin", false},             {"begin ", false},  {"begin \t\r", false},
      {" begin 644 f", false},      {"beginning x", false},
  };
  // clang-format on
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(TMimePart::StartsUUBlock(cases[i].first), cases[i].second) << i;
  }
}

TEST(MimePart, HeaderParameter) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Content-Type: text/plain; charset=utf-8", "charset", "utf-8"},
      {"Content-Type: text/plain; CHARSET = \"ISO-8859-1\" ", "Charset", "ISO-8859-1"},
      {"Content-Type: image/png; names=x; name=y", "name", "y"},
      {"Content-Type: image/png; name=", "name", ""},
      {"Content-Type: image/png; name", "name", ""},
      {"Content-Type: image/png; name; name=z", "name", ""},
      {"Content-Disposition: attachment; filename=\"a;b.txt\"", "FileName", "a;b.txt"},
      {"Content-Type: x/y; name=\"say \"\"hi\"\"\"", "name", "say \"hi\""},
      {"Content-Type: x/y; name=a\"b c\"d", "name", "ab cd"},
      {"Content-Type: x/y; name=\"a\\\"b\"", "name", "a\\b"},
      {"Content-Type: multipart/mixed; boundary=\"=_b;1\"; x=2", "Boundary", "=_b;1"},
      {"Content-Type: text/plain", "charset", ""},
      {"", "charset", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(TMimePart::HeaderParameter(cases[i].line, cases[i].name), cases[i].value) << i;
  }
}

TEST(MimePart, NoContentTypeGivesPlainTextUnconverted) {
  TMimePart part;
  splitFixture(part, "plain_nocontenttype.eml");
  EXPECT_EQ(part.Primary(), "text");
  EXPECT_EQ(part.PrimaryCode(), MP_TEXT);
  EXPECT_EQ(part.Secondary(), "plain");
  EXPECT_EQ(part.Charset(), "UTF-8");
  EXPECT_EQ(part.CharsetCode(), UTF_8);
  EXPECT_EQ(part.Encoding(), "8BIT");
  EXPECT_EQ(part.EncodingCode(), ME_8BIT);
  EXPECT_EQ(part.Headers(),
            (TStringList{"From: Alice <alice@example.org>", "To: bob@example.org", "Subject: Hello world"}));
  EXPECT_EQ(part.PartBody().toStringList(), (TStringList{"Line one \xe9", "", "Line three"}));
  EXPECT_EQ(decoded(part), "Line one \xe9\n\nLine three\n");
  EXPECT_EQ(part.SubPartCount(), 0);
}

TEST(MimePart, QuotedPrintableLatin1BecomesUtf8) {
  TMimePart part;
  splitFixture(part, "qp_latin1.eml");
  EXPECT_EQ(part.Charset(), "ISO-8859-1");
  EXPECT_EQ(part.EncodingCode(), ME_QUOTED_PRINTABLE);
  EXPECT_EQ(decoded(part), "caf\xc3\xa9\n");
  part.SetConvertCharset(false);
  EXPECT_EQ(decoded(part), "caf\xe9\n");
}

TEST(MimePart, MultipartWithPreambleAndEpilogue) {
  TMimePart part;
  splitFixture(part, "alternative.eml");
  EXPECT_EQ(part.Primary(), "MULTIPART");
  EXPECT_EQ(part.Secondary(), "ALTERNATIVE");
  EXPECT_EQ(part.Boundary(), "b1");
  EXPECT_EQ(part.PrePart().toStringList(), (TStringList{"This is a preamble.", "--b1 is not a delimiter here"}));
  EXPECT_EQ(part.PostPart().toStringList(), (TStringList{"epilogue one", "epilogue two"}));
  EXPECT_TRUE(part.PartBody().empty());
  ASSERT_EQ(part.SubPartCount(), 2);

  TMimePart& text = sub(part, 0);
  EXPECT_EQ(text.SubLevel(), 1);
  EXPECT_EQ(text.Lines().toStringList(), (TStringList{"Content-Type: text/plain; charset=\"iso-8859-1\"",
                                                      "Content-Transfer-Encoding: quoted-printable", "", "Gr=FC=DFe"}));
  EXPECT_EQ(text.Charset(), "ISO-8859-1");
  EXPECT_EQ(text.Encoding(), "QUOTED-PRINTABLE");
  EXPECT_EQ(decoded(text),
            "Gr\xc3\xbc\xc3\x9f"
            "e\n");

  TMimePart& html = sub(part, 1);
  EXPECT_EQ(html.Secondary(), "HTML");
  EXPECT_EQ(decoded(html),
            "<p>Gr\xc3\xbc\xc3\x9f"
            "e</p>\n");
}

TEST(MimePart, DelimiterVariants) {
  TMimePart part;
  splitFixture(part, "delimiters.eml");
  EXPECT_TRUE(part.PrePart().empty());
  ASSERT_EQ(part.SubPartCount(), 3);
  EXPECT_EQ(sub(part, 0).PartBody().toStringList(), (TStringList{"first"}));
  EXPECT_EQ(sub(part, 1).PartBody().toStringList(), (TStringList{"second"}));
  // "--b1-- " (with a blank) does not close the multipart; the next "--b1--" does.
  EXPECT_EQ(sub(part, 2).Lines().toStringList(), (TStringList{"after closing with blank"}));
  EXPECT_EQ(part.PostPart().toStringList(), (TStringList{"epilogue"}));
}

TEST(MimePart, NestedMultipartAndDepthLimit) {
  TMimePart part;
  splitFixture(part, "nested.eml");
  ASSERT_EQ(part.SubPartCount(), 2);
  TMimePart& inner = sub(part, 0);
  EXPECT_EQ(inner.Secondary(), "ALTERNATIVE");
  ASSERT_EQ(inner.SubPartCount(), 2);
  EXPECT_EQ(sub(inner, 0).SubLevel(), 2);
  EXPECT_EQ(sub(inner, 0).PartBody().toStringList(), (TStringList{"plain text"}));
  EXPECT_EQ(sub(inner, 1).Secondary(), "HTML");
  TMimePart& data = sub(part, 1);
  EXPECT_EQ(data.PrimaryCode(), MP_BINARY);
  EXPECT_EQ(data.FileName(), "data.bin");
  EXPECT_EQ(decoded(data), "Cat");

  TMimePart limited;
  limited.SetMaxSubLevel(1);
  splitFixture(limited, "nested.eml");
  ASSERT_EQ(limited.SubPartCount(), 2);
  TMimePart& flat = sub(limited, 0);
  EXPECT_FALSE(flat.NestingAllowed());
  EXPECT_EQ(flat.SubPartCount(), 0);
  EXPECT_EQ(flat.PartBody().toStringList(),
            (TStringList{"", "plain text", "--inner", "Content-Type: text/html", "", "<b>html</b>", "--inner--"}));
}

TEST(MimePart, MessagePartGetsOneRightTrimmedSubPart) {
  TMimePart part;
  splitFixture(part, "rfc822.eml");
  ASSERT_EQ(part.SubPartCount(), 1);
  TMimePart& message = sub(part, 0);
  EXPECT_EQ(message.PrimaryCode(), MP_MESSAGE);
  EXPECT_TRUE(message.PartBody().empty());
  ASSERT_EQ(message.SubPartCount(), 1);
  TMimePart& inner = sub(message, 0);
  EXPECT_EQ(inner.SubLevel(), 2);
  EXPECT_EQ(inner.Lines().toStringList(),
            (TStringList{"Subject: inner", "Content-Type: text/plain; charset=windows-1252", "", "inner body \x80"}));
  EXPECT_EQ(inner.Charset(), "WINDOWS-1252");
  EXPECT_EQ(decoded(inner), "inner body \xe2\x82\xac\n");
}

TEST(MimePart, MissingOrAbsentBoundary) {
  TMimePart noParameter;
  splitFixture(noParameter, "boundaries.eml");
  EXPECT_EQ(noParameter.Boundary(), "");
  EXPECT_EQ(noParameter.PrePart().toStringList(), (TStringList{"preamble", "--anything"}));
  ASSERT_EQ(noParameter.SubPartCount(), 2);
  EXPECT_EQ(sub(noParameter, 0).PartBody().toStringList(), (TStringList{"one"}));
  EXPECT_EQ(sub(noParameter, 1).PartBody().toStringList(), (TStringList{"two"}));

  TMimePart never;
  splitFixture(never, "neverboundary.eml");
  EXPECT_EQ(never.PrePart().toStringList(), (TStringList{"line a", "--yy", "line b"}));
  ASSERT_EQ(never.SubPartCount(), 1);
  TMimePart& empty = sub(never, 0);
  EXPECT_TRUE(empty.Lines().empty());
  EXPECT_EQ(empty.Primary(), "text");
  EXPECT_EQ(empty.Secondary(), "plain");
  EXPECT_EQ(decoded(empty), "");
}

TEST(MimePart, MessageCutShortKeepsLastPartToTheEnd) {
  TMimePart part;
  splitFixture(part, "cutshort.eml");
  ASSERT_EQ(part.SubPartCount(), 2);
  EXPECT_EQ(sub(part, 1).PartBody().toStringList(), (TStringList{"second, line 1", "second, line 2"}));
  EXPECT_TRUE(part.PostPart().empty());
}

TEST(MimePart, HtmlCharsetDeclaration) {
  TMimePart part;
  splitFixture(part, "html.eml");
  ASSERT_EQ(part.SubPartCount(), 4);
  const bool converted[] = {false, true, true, false};
  for (std::int32_t i = 0; i < 4; ++i) {
    const std::string body = decoded(sub(part, i));
    EXPECT_EQ(body.find("caf\xc3\xa9") != std::string::npos, converted[i]) << i;
    EXPECT_EQ(body.find("caf\xe9") != std::string::npos, !converted[i]) << i;
  }
  sub(part, 0).SetForcedHTMLConvert(true);
  EXPECT_NE(decoded(sub(part, 0)).find("caf\xc3\xa9"), std::string::npos);
}

// Where a meta declaration of the charset keeps an HTML body in its own charset: in the
// head, or in the first 2048 bytes; read in upper case with double quotes and blanks left out.
TEST(MimePart, HtmlCharsetDeclarationCases) {
  const std::string pad(2100, 'x');
  struct Case {
    std::string body;
    bool declares;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"<head><meta http-equiv=\"Content-Type\" content=\"text/html\"></head>", true},
      {"<META HTTP-EQUIV = \"content-type\">",                              true},
      {"<meta http-equiv=\"Content - Type\">",                              true},
      {"<meta http-equiv=\"\"Content-Type\"\">",                            true},
      {"<meta http-equiv=HTTP-EQUIV=Content-Type>",                         true},
      {"<meta hhttp-equiv=content-type>",                                   true},
      {"<meta http-equiv='Content-Type'>",                                  false},
      {"<meta http-equiv=\t\"Content-Type\">",                              false},
      {"<meta http-equiv=content-typ>",                                     false},
      {"<meta http-equiv=>content-type",                                    false},
      {"<meta charset=\"iso-8859-1\">",                                     false},
      {"",                                                                  false},
      {pad + "<head><meta http-equiv=content-type></head>",                 true},   // the head, however far
      {"<HEAD>" + pad + "<meta http-equiv=content-type></HEAD>",            true},
      {"<head></head><meta http-equiv=content-type>",                       true},   // the first bytes
      {"<head></head>" + pad + "<meta http-equiv=content-type>",            false},
      {pad + "<meta http-equiv=content-type>",                              false},
      {std::string(2048 - 11, 'x') + "http-equiv=content-type",            false},  // cut at 2048
      {std::string(2048 - 23, 'x') + "http-equiv=content-type",            true},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TMimePart part;
    part.SetLines({"Content-Type: text/html; charset=iso-8859-1", "", cases[i].body + "caf\xe9"});
    part.SplitParts();
    const std::string body = decoded(part);
    EXPECT_EQ(body.find("caf\xe9") != std::string::npos, cases[i].declares) << "case " << i;
  }
}

TEST(MimePart, FileNamesAndDisposition) {
  TMimePart part;
  splitFixture(part, "filenames.eml");
  ASSERT_EQ(part.SubPartCount(), 4);
  EXPECT_EQ(sub(part, 0).FileName(), "a;b.txt");
  EXPECT_EQ(sub(part, 0).Disposition(), "ATTACHMENT");
  EXPECT_EQ(sub(part, 1).FileName(), "x.png");
  EXPECT_EQ(sub(part, 2).FileName(), "\xc3\xa9.pdf");
  EXPECT_EQ(sub(part, 2).Disposition(), "INLINE");
  EXPECT_EQ(sub(part, 2).Charset(), "UTF-8");
  // The last Content-Disposition names no file, so the Content-Type name stands.
  TMimePart& zip = sub(part, 3);
  EXPECT_EQ(zip.FileName(), "say \"hi\".zip");
  EXPECT_EQ(zip.Description(), "the archive");
  EXPECT_EQ(zip.ContentID(), "<id1@example.org>");
}

TEST(MimePart, TransferEncodings) {
  TMimePart part;
  splitFixture(part, "encodings.eml");
  ASSERT_EQ(part.SubPartCount(), 6);
  // Part 4 is labelled "utf8", a UTF-8 label, so its Latin-1 byte passes unchanged.
  const char* expected[] = {"Cat", "Cat", "#0V%T\n", "Cat", "caf\xe9\n", "softbreak caf\xc3\xa9\n"};
  for (std::int32_t i = 0; i < 6; ++i) EXPECT_EQ(decoded(sub(part, i)), expected[i]) << i;
  EXPECT_EQ(sub(part, 4).CharsetCode(), UTF_8);
  EXPECT_TRUE(sub(part, 1).AttachInside());
}

TEST(MimePart, ResplitReplacesTheTree) {
  TMimePart part;
  splitFixture(part, "nested.eml");
  LineView kept = sub(part, 1).Lines();
  splitFixture(part, "qp_latin1.eml");
  EXPECT_EQ(part.SubPartCount(), 0);
  EXPECT_EQ(part.Charset(), "ISO-8859-1");
  // A view taken earlier keeps its own lines alive.
  EXPECT_EQ(kept[kept.size() - 1], "Q2F0");
}

TEST(MimePart, HeadersUnfoldedFromThePartsOwnLines) {
  // Each part unfolds its header from its view of the storage (right-trimmed below a
  // message part); a copy of those lines unfolded as a list must give the same.
  for (const char* name : {"nested.eml", "rfc822.eml", "alternative.eml", "filenames.eml", "headers.eml",
                           "delimiters.eml", "boundaries.eml"}) {
    TMimePart root;
    splitFixture(root, name);
    std::vector<const TMimePart*> pending{&root};
    while (!pending.empty()) {
      const TMimePart* part = pending.back();
      pending.pop_back();
      const TStringList lines = part->Lines().toStringList();
      TStringList want;
      for (std::size_t x = 0; x < lines.size();) {
        std::string h = UnfoldHeaderLine(lines, x);
        if (h.empty()) break;
        want.push_back(std::move(h));
      }
      EXPECT_EQ(part->Headers(), want) << name << " level " << part->SubLevel();
      for (std::int32_t i = 0; i < part->SubPartCount(); ++i) pending.push_back(part->SubPart(i));
    }
  }
}

TEST(MimePart, WalkVisitsPartsInOrder) {
  TMimePart part;
  splitFixture(part, "nested.eml");
  std::vector<std::string> seen;
  part.SetOnWalkPart([&](TMimePart& p) { seen.push_back(p.Secondary()); });
  part.WalkPart();
  EXPECT_EQ(seen, (std::vector<std::string>{"MIXED", "ALTERNATIVE", "plain", "HTML", "OCTET-STREAM"}));
}

// What one part's lists must hold, read from its own lines by a plain line-by-line scan.
struct Expected {
  TStringList prePart, partBody, postPart;
  std::vector<TStringList> children;
};

std::string rtrim(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.pop_back();
  return s;
}

Expected scanPart(const TMimePart& part) {
  const TStringList lines = part.Lines().toStringList();
  std::size_t x = 0;
  while (x < lines.size() && !UnfoldHeaderLine(lines, x).empty()) {
  }
  Expected e;
  const std::string delimiter = "--" + part.Boundary();
  if (part.PrimaryCode() == MP_MULTIPART) {
    while (x < lines.size()) {
      const std::string& s = lines[x++];
      if (rtrim(s) == delimiter) break;
      e.prePart.push_back(s);
    }
    if (part.NestingAllowed()) {
      for (;;) {
        e.children.emplace_back();
        std::string s;
        while (x < lines.size()) {
          s = lines[x++];
          if (s.rfind(delimiter, 0) == 0) break;
          e.children.back().push_back(s);
        }
        if (x == lines.size() || s == delimiter + "--") break;
      }
    } else {
      std::string s;
      for (;;) {
        if (x < lines.size()) e.partBody.push_back(s = lines[x++]);
        if (x == lines.size() || s == delimiter + "--") break;
      }
    }
    while (x < lines.size()) e.postPart.push_back(rtrim(lines[x++]));
  } else if (part.PrimaryCode() == MP_MESSAGE && part.NestingAllowed()) {
    while (x < lines.size() && rtrim(lines[x]).empty()) ++x;
    e.children.emplace_back();
    while (x < lines.size()) e.children.back().push_back(rtrim(lines[x++]));
  } else {
    while (x < lines.size()) e.partBody.push_back(lines[x++]);
  }
  return e;
}

// Random messages made of lines that provoke every delimiter test: boundaries that are
// prefixes of each other, trailing blanks, closings with a blank, message parts below
// multiparts. Every part of the tree must match the plain scan of its own lines.
TEST(MimePart, TreeMatchesAPlainScanOfEveryPart) {
  // clang-format off
  const std::vector<std::string> vocabulary = {
      "Content-Type: multipart/mixed; boundary=a", "Content-Type: multipart/mixed; boundary=ab",
      "Content-Type: multipart/mixed; boundary=\"a \"", "Content-Type: multipart/mixed",
      "Content-Type: message/rfc822", "Content-Type: text/plain", "--a", "--a  ", "--ab", "--a--",
      "--a-- ", "--ab--", "--a --", "--", "-- ", "----", "", "", " ", "\t", "text", " folded",
  };
  // clang-format on
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    TStringList lines;
    const std::size_t count = 1 + rng() % 40;
    for (std::size_t i = 0; i < count; ++i) lines.push_back(vocabulary[rng() % vocabulary.size()]);
    TMimePart root;
    if (round % 5 == 0) root.SetMaxSubLevel(static_cast<std::int32_t>(1 + rng() % 3));
    root.SetLines(lines);
    root.SplitParts();
    std::vector<const TMimePart*> pending{&root};
    while (!pending.empty()) {
      const TMimePart* part = pending.back();
      pending.pop_back();
      const Expected e = scanPart(*part);
      ASSERT_EQ(part->PrePart().toStringList(), e.prePart) << "round " << round;
      ASSERT_EQ(part->PartBody().toStringList(), e.partBody) << "round " << round;
      ASSERT_EQ(part->PostPart().toStringList(), e.postPart) << "round " << round;
      ASSERT_EQ(static_cast<std::size_t>(part->SubPartCount()), e.children.size()) << "round " << round;
      for (std::int32_t i = 0; i < part->SubPartCount(); ++i) {
        ASSERT_EQ(part->SubPart(i)->Lines().toStringList(), e.children[static_cast<std::size_t>(i)])
            << "round " << round << " child " << i;
        pending.push_back(part->SubPart(i));
      }
    }
  }
}

// A message nested this deep must build, walk and free within a small thread stack.
constexpr int kDeepLevels = 100000;
constexpr std::size_t kSmallStack = 256 * 1024;

struct DeepResult {
  int depth = 0;
  std::string innermost;
};

void* buildDeep(void* arg) {
  auto* result = static_cast<DeepResult*>(arg);
  TStringList lines;
  for (int i = 0; i < kDeepLevels; ++i) {
    lines.push_back("Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "x\"");
    lines.push_back("");
    lines.push_back("--b" + std::to_string(i) + "x");
  }
  lines.push_back("");
  lines.push_back("innermost");
  for (int i = kDeepLevels - 1; i >= 0; --i) lines.push_back("--b" + std::to_string(i) + "x--");
  {
    TMimePart root;
    root.SetLines(std::move(lines));
    root.SplitParts();
    TMimePart* part = &root;
    while (part->SubPartCount() == 1) {
      part = part->SubPart(0);
      ++result->depth;
    }
    part->DecodeBody();
    result->innermost = part->DecodedLines();
    int visited = 0;
    root.SetOnWalkPart([&](TMimePart&) { ++visited; });
    root.WalkPart();
    if (visited != result->depth + 1) result->depth = -visited;
  }
  return nullptr;
}

TEST(MimePart, DeepNestingNeedsNoDeepStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  DeepResult result;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, buildDeep, &result), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.depth, kDeepLevels);
  EXPECT_EQ(result.innermost, "innermost\n");
}

}  // namespace
}  // namespace tarvex
