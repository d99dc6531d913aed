#include "mime/mimemess.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"

namespace tarvex {
namespace {

void parseFixture(TMimeMess& mess, const std::string& name) {
  mess.ClearMessage();
  mess.Lines() = loadFixture(name);
  mess.ParseMessage();
}

TEST(MessHeader, FieldsFromAFullHeader) {
  TMimeMess mess;
  parseFixture(mess, "headers.eml");
  const TMessHeader& h = mess.Header();
  EXPECT_EQ(h.From, "\"Doe, John\" <john@example.org>");
  EXPECT_EQ(h.ToList,
            (TStringList{"\"Smith, Ann\" <ann@example.org>", "J\xc3\xb6rg <joerg@example.org>", "carl@example.org"}));
  EXPECT_EQ(h.CCList, (TStringList{"dora@example.org", "\"Eve\" <eve@example.org>"}));
  EXPECT_EQ(h.Subject, "Re: caf\xc3\xa9 au lait");
  EXPECT_EQ(h.Date, ParseMailDate("Tue, 15 Jan 2019 10:20:30 +0000"));
  EXPECT_NE(h.Date, 0);
  EXPECT_EQ(h.ReplyTo, "\xc3\xa9 <r@example.org>");
  EXPECT_EQ(h.MessageID, "1234.5678@example.org");
  EXPECT_EQ(h.Organization, "Example Org\xc3\xa9");
  EXPECT_EQ(h.XMailer, "=?UTF-8?Q?not_decoded?=");
  EXPECT_EQ(h.Priority, MP_high);  // Priority: urgent outranks X-Priority: 3
  EXPECT_EQ(h.CustomHeaders,
            (TStringList{"Subject : blank before the colon", "X-Custom: one", "X-Custom: two", "no colon at all"}));
  EXPECT_EQ(h.CharsetCode, UTF_8);

  const TMimePart& root = mess.MessagePart();
  EXPECT_EQ(root.Charset(), "US-ASCII");
  EXPECT_EQ(root.Lines().toStringList(), mess.Lines());
  EXPECT_EQ(root.PartBody().toStringList(), (TStringList{"Body line"}));
}

TEST(MessHeader, DispatchTable) {
  struct Case {
    const char* line;
    bool known;
  };
  // clang-format off
  const Case cases[] = {
      {"x-mailer: m", true},  {"FROM: a", true},          {"subject:", true},
      {"Organization: o", true}, {"to: t", true},         {"cc: c", true},
      {"Date: d", true},      {"Reply-To: r", true},      {"Message-ID: <m>", true},
      {"Priority: 1", true},  {"X-Priority: 1", true},    {"X-MSMail-Priority: High", true},
      {"MIME-Version: 1.0", true}, {"Content-Type: text/plain", true},
      {"Content-Description: d", true}, {"Content-Disposition: inline", true},
      {"Content-ID: <i>", true}, {"Content-Transfer-Encoding: 7bit", true},
      {" From: a", false},    {"From : a", false},        {"Fromage: a", false},
      {"Bcc: b", false},      {"Content-Length: 3", false}, {"", false},
  };
  // clang-format on
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TMessHeader h;
    EXPECT_EQ(h.ParseHeaderLine(cases[i].line), cases[i].known) << i;
  }
}

TEST(MessHeader, LastOccurrenceWinsEvenWhenEmpty) {
  TMessHeader h;
  h.ParseHeaderLines({"Subject: one", "Subject:", "Date: 1 Feb 2020", "Date:", "Message-ID: <a>", "Message-ID: b c ",
                      "X-Priority: 1", "X-Priority: 9", ""});
  EXPECT_EQ(h.Subject, "");
  EXPECT_EQ(h.Date, 0);
  EXPECT_EQ(h.MessageID, "b c");
  EXPECT_EQ(h.Priority, MP_unknown);
}

TEST(MessHeader, EmptyHeaderSection) {
  const TStringList inputs[] = {{}, {"", "From: body, not header"}};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    TMessHeader h;
    h.From = "stale";
    h.CustomHeaders = {"stale"};
    h.ParseHeaderLines(inputs[i]);
    EXPECT_EQ(h.From, "") << i;
    EXPECT_TRUE(h.CustomHeaders.empty()) << i;
  }
}

TEST(MessHeader, ExtractAngleAddr) {
  const std::pair<const char*, const char*> cases[] = {
      {"<1234.5678>", "1234.5678"}, {"  plain@id  ", "plain@id"}, {"x < a > <b>", "a"}, {"<open", "open"}, {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ExtractAngleAddr(cases[i].first), cases[i].second) << i;
  }
}

TEST(MessHeader, ParsePriority) {
  // clang-format off
  const std::pair<const char*, TMessPriority> cases[] = {
      {"X-Priority: 1 (Highest)", MP_high}, {"X-Priority: 2", MP_high},
      {"X-Priority: 3", MP_normal},         {"X-Priority: 4", MP_low},
      {"X-Priority: 5", MP_low},            {"X-Priority: 0", MP_unknown},
      {"X-Priority: 6", MP_unknown},        {"X-Priority: $3", MP_normal},
      {"X-Priority: -0", MP_unknown},       {"X-Priority: 1x", MP_unknown},
      {"X-MSMAIL-Priority: Normal", MP_normal}, {"X-MSMAIL-Priority: HIGH", MP_high},
      {"Priority: non-urgent", MP_low},     {"Priority: urgent please", MP_high},
      {"Priority: Highest", MP_high},       {"Priority: medium", MP_normal},
      {"Priority: lowest", MP_low},         {"Priority: no-priority", MP_low},
      {"Priority: highish", MP_unknown},    {"Priority:", MP_unknown},
  };
  // clang-format on
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ParsePriority(cases[i].first), cases[i].second) << i;
  }
}

TEST(MessHeader, PriorityCandidateOrder) {
  struct Case {
    TStringList lines;
    TMessPriority expected;
  };
  const Case cases[] = {
      {{"X-Priority: 3", "Priority: urgent"}, MP_high},
      {{"X-MSMAIL-Priority: Low", "X-Priority: 1"}, MP_high},
      {{"X-MSMAIL-Priority: Low", "X-Priority: 0"}, MP_low},
      {{"X-Priority: 0"}, MP_unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TMessHeader h;
    h.ParseHeaderLines(cases[i].lines);
    EXPECT_EQ(h.Priority, cases[i].expected) << i;
  }
}

TEST(MimeMess, ReuseLeavesNothingOfTheLastMessage) {
  TMimeMess mess;
  parseFixture(mess, "alternative.eml");
  EXPECT_EQ(mess.Header().From, "J\xc3\xb6rg <joerg@example.org>");
  ASSERT_EQ(mess.MessagePart().SubPartCount(), 2);
  TMimePart* text = mess.MessagePart().SubPart(0);
  text->DecodeBody();
  EXPECT_EQ(text->DecodedLines(),
            "Gr\xc3\xbc\xc3\x9f"
            "e\n");

  mess.ClearMessage();
  EXPECT_TRUE(mess.Lines().empty());
  EXPECT_EQ(mess.Header().From, "");
  EXPECT_EQ(mess.MessagePart().SubPartCount(), 0);

  parseFixture(mess, "plain_nocontenttype.eml");
  EXPECT_EQ(mess.Header().Subject, "Hello world");
  EXPECT_EQ(mess.Header().ToList, (TStringList{"bob@example.org"}));
  EXPECT_EQ(mess.MessagePart().SubPartCount(), 0);
  EXPECT_EQ(mess.MessagePart().Boundary(), "");
  EXPECT_TRUE(mess.MessagePart().PostPart().empty());
}

TEST(MimeMess, TheTreeViewsTheMessageLines) {
  // No part copies a line: every entry of every part lies in the message's own storage.
  TMimeMess mess;
  parseFixture(mess, "nested.eml");
  const std::string_view storage = mess.Lines().text();
  std::vector<const TMimePart*> pending{&mess.MessagePart()};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const TMimePart* part = pending.back();
    pending.pop_back();
    for (const LineView* view : {&part->Lines(), &part->PartBody(), &part->PrePart(), &part->PostPart()}) {
      for (std::string_view line : *view) {
        EXPECT_GE(line.data(), storage.data());
        EXPECT_LE(line.data() + line.size(), storage.data() + storage.size());
        ++seen;
      }
    }
    for (std::int32_t i = 0; i < part->SubPartCount(); ++i) pending.push_back(part->SubPart(i));
  }
  EXPECT_GT(seen, mess.Lines().size());
}

TEST(MimeMess, LinesRefilledWithFewerAreReadNoFurther) {
  // The tree of the last message, read or split again after the lines were refilled with
  // fewer (as the find walk hands the next reply over), stays inside the lines now held.
  TMimeMess mess;
  mess.Lines() =
      TStringList{"Content-Type: message/rfc822", "", "", "Subject: inner", "", "body", "of", "the", "inner"};
  mess.ParseMessage();
  ASSERT_EQ(mess.MessagePart().SubPartCount(), 1);
  TMimePart* inner = mess.MessagePart().SubPart(0);
  ASSERT_EQ(inner->PartBody().size(), 4u);

  // Cut to size, so a read past the one line is past the buffers too.
  PackedLines fewer(TStringList{"Content-Type: message/rfc822"});
  mess.Lines().swap(fewer);
  inner->DecodeBody();
  EXPECT_EQ(inner->DecodedLines().find_first_not_of('\n'), std::string::npos);

  mess.MessagePart().SplitParts();
  EXPECT_EQ(mess.MessagePart().Lines().size(), 1u);
  ASSERT_EQ(mess.MessagePart().SubPartCount(), 1);
  EXPECT_TRUE(mess.MessagePart().SubPart(0)->Lines().empty());
}

TEST(MimeMess, HeaderFieldsAsParseHeaderLinesGivesThem) {
  // ParseMessage reads the fields from the root part's unfolded lines; they must be what
  // unfolding the message's lines gives, whatever the header section looks like.
  std::vector<TStringList> inputs;
  for (const char* name : {"alternative.eml", "headers.eml", "rfc822.eml", "encodings.eml", "nested.eml",
                           "plain_nocontenttype.eml", "cutshort.eml", "filenames.eml"}) {
    inputs.push_back(loadFixture(name));
  }
  inputs.push_back({});
  inputs.push_back({"", "Subject: after an empty first line"});
  inputs.push_back({" starts folded", "\tsecond", "Subject: s", " more", "", "body"});
  inputs.push_back({"Subject: s", "To: a@b,", "\t\"c d\" <c@d>", "X-Last: x", " folded last entry"});
  inputs.push_back({"Subject: s \t ", " ", "=?UTF-8?Q?caf=C3=A9?=", ":colon", "", " not header"});
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TMimeMess mess;
    mess.Lines() = inputs[i];
    mess.ParseMessage();
    TMessHeader want;
    want.ParseHeaderLines(inputs[i]);
    const TMessHeader& got = mess.Header();
    EXPECT_EQ(got.From, want.From) << i;
    EXPECT_EQ(got.ToList, want.ToList) << i;
    EXPECT_EQ(got.CCList, want.CCList) << i;
    EXPECT_EQ(got.Subject, want.Subject) << i;
    EXPECT_EQ(got.Organization, want.Organization) << i;
    EXPECT_EQ(got.CustomHeaders, want.CustomHeaders) << i;
    EXPECT_EQ(got.Date, want.Date) << i;
    EXPECT_EQ(got.XMailer, want.XMailer) << i;
    EXPECT_EQ(got.ReplyTo, want.ReplyTo) << i;
    EXPECT_EQ(got.MessageID, want.MessageID) << i;
    EXPECT_EQ(got.Priority, want.Priority) << i;
  }
}

// Reading the same messages over and over must reach a steady heap, whatever the last
// message held. The allocator's caches make the count wobble by a few hundred bytes; one
// block kept per message would add far more than the slack over 800 messages. (A
// sanitizer's allocator reports 0 here, so only plain builds check this.)
constexpr std::size_t kHeapSlack = 8 * 1024;

TEST(MimeMess, ReuseKeepsTheHeapSteady) {
  const TStringList messages[] = {loadFixture("alternative.eml"), loadFixture("headers.eml"), loadFixture("rfc822.eml"),
                                  loadFixture("encodings.eml")};
  TMimeMess mess;
  auto readAll = [&] {
    for (const TStringList& lines : messages) {
      mess.ClearMessage();
      mess.Lines() = lines;
      mess.ParseMessage();
      for (std::int32_t i = 0; i < mess.MessagePart().SubPartCount(); ++i) {
        mess.MessagePart().SubPart(i)->DecodeBody();
      }
    }
  };
  for (int i = 0; i < 10; ++i) readAll();
  const std::size_t settled = mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) readAll();
  EXPECT_LE(mallinfo2().uordblks, settled + kHeapSlack);
}

// Recognises one more header, as a derived class may.
class ListHeader : public TMessHeader {
 public:
  bool ParseHeaderLine(const std::string& line) override {
    if (line.rfind("List-Id:", 0) == 0) {
      listId = line.substr(8);
      return true;
    }
    return TMessHeader::ParseHeaderLine(line);
  }
  void ClearHeader() override {
    TMessHeader::ClearHeader();
    listId.clear();
  }
  std::string listId;
};

TEST(MimeMess, DerivedHeaderClass) {
  TMimeMess mess(std::make_unique<ListHeader>());
  mess.Lines() = {"List-Id: <dev.example.org>", "Subject: s", "X-Other: o", "", "body"};
  mess.ParseMessage();
  auto& h = static_cast<ListHeader&>(mess.Header());
  EXPECT_EQ(h.listId, " <dev.example.org>");
  EXPECT_EQ(h.Subject, "s");
  EXPECT_EQ(h.CustomHeaders, (TStringList{"X-Other: o"}));
  mess.ClearMessage();
  EXPECT_EQ(h.listId, "");
}

TEST(MimeMess, MessagePartAndBodyOfNestedMessage) {
  TMimeMess mess;
  parseFixture(mess, "rfc822.eml");
  // The inner message's Subject belongs to the part tree, not to the header.
  EXPECT_EQ(mess.Header().Subject, "");
  const TMimePart* inner = mess.MessagePart().SubPart(0)->SubPart(0);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Headers().front(), "Subject: inner");
}

}  // namespace
}  // namespace tarvex
