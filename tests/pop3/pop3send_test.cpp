// The POP3 client against the scripted fake server: reply parsing, command texts, the
// login sequence with its fallback, and the refusal of commands that would carry a line end.
#include "pop3/pop3send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "support/fakeserver.h"
#include "support/tlsenv.h"

namespace tarvex {
namespace {

using test::FakePop3Server;
using test::multiLineReply;
using ReplyLines = std::vector<std::string>;

constexpr int32_t kWaitMs = 5000;
constexpr int32_t kShortMs = 300;

// RFC 1939's APOP example.
constexpr const char* kRfcGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
constexpr const char* kRfcStamp = "<1896.697170952@dbc.mtview.ca.us>";
constexpr const char* kRfcDigest = "c4c9334bac560ecc979e58001b3e22fb";

std::unique_ptr<TPOP3Send> clientFor(const FakePop3Server& srv, int32_t timeoutMs = kWaitMs) {
  auto c = std::make_unique<TPOP3Send>();
  c->TargetPort = std::to_string(srv.port());
  c->Timeout = timeoutMs;
  c->UserName = "mrose";
  c->Password = "tanstaaf";
  // Most scripts here are plain text; the refusal of a plain login has its own test.
  c->allowPlaintext = true;
  return c;
}

// The transcript once the client has gone away and the server has seen it.
ReplyLines finished(FakePop3Server& srv, TPOP3Send& c) {
  c.Sock().Disconnect();
  EXPECT_TRUE(srv.waitDone(kWaitMs));
  for (const auto& f : srv.failures()) ADD_FAILURE() << "server: " << f;
  return srv.transcript();
}

TEST(Pop3Send, Defaults) {
  TNetClient n;
  EXPECT_EQ(n.TargetHost, "127.0.0.1");
  EXPECT_EQ(n.TargetPort, "0");
  EXPECT_EQ(n.IPInterface, "0.0.0.0");
  EXPECT_EQ(n.Timeout, 5000);
  TPOP3Send p;
  EXPECT_EQ(p.TargetPort, "110");
  EXPECT_EQ(p.Timeout, 60000);
  EXPECT_EQ(p.AuthType, POP3AuthAll);
  EXPECT_FALSE(p.AutoTLS);
  EXPECT_FALSE(p.FullSSL);
  EXPECT_FALSE(p.Sock().ConvertLineEnd);
  EXPECT_EQ(p.ResultCode(), 0);
  EXPECT_TRUE(p.FullResult().empty());
}

TEST(Pop3Send, Md5DigestOfRfc1939Example) {
  EXPECT_EQ(md5Hex(std::string(kRfcStamp) + "tanstaaf"), kRfcDigest);
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Pop3Send, ReadReply) {
  struct Case {
    std::string bytes;  // then the server closes
    bool multi;
    int32_t code;
    std::string status;
    ReplyLines lines;
  };
  const std::vector<Case> cases = {
      {"+OK\r\n", false, 1, "+OK", {"+OK"}},
      {"+OK 2 320\r\n", false, 1, "+OK 2 320", {"2 320"}},
      {"+OK  two blanks\r\n", false, 1, "+OK  two blanks", {" two blanks"}},
      {"+OKAY\r\n", false, 1, "+OKAY", {"+OKAY"}},
      {"+ok fine\r\n", false, 0, "+ok fine", {}},
      {" +OK\r\n", false, 0, " +OK", {}},
      {"-ERR no such message\r\n", true, 0, "-ERR no such message", {}},
      {"+OK\r\n..\r\n.x\r\n\r\nplain\r\n...\r\n.\r\nnot read\r\n", true, 1, "+OK", {".", "x", "", "plain", ".."}},
      {"+OK list\n1 a\n.\n", true, 1, "+OK list", {"1 a"}},
      // Cut off: failure, but what arrived stays.
      {"+OK\r\n1 a\r\n2 b\r\n", true, 0, "+OK", {"1 a", "2 b"}},
      {"+OK\r\n1 a\r\n2 b", true, 0, "+OK", {"1 a"}},
      {"+OK no line end", false, 0, "", {}},
      {"", false, 0, "", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& k = cases[i];
    FakePop3Server srv;
    srv.send(k.bytes).close();
    srv.start();
    auto c = clientFor(srv);
    ASSERT_TRUE(c->OpenConnection());
    EXPECT_EQ(c->ReadReply(k.multi), k.code);
    EXPECT_EQ(c->ResultCode(), k.code);
    EXPECT_EQ(c->ResultString(), k.status);
    EXPECT_EQ(c->FullResult(), k.lines);
  }
}

TEST(Pop3Send, ReadReplyTimesOutOnASilentServer) {
  FakePop3Server srv;
  srv.line("+OK").reply("TOP 1 0", "+OK\r\nSubject: x\r\n").stall(kWaitMs);
  srv.start();
  auto c = clientFor(srv, kShortMs);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  EXPECT_FALSE(c->SendTop(1, 0));
  EXPECT_EQ(c->Sock().ErrorCode(), sockErrTimeout);
  EXPECT_EQ(c->FullResult(), ReplyLines{"Subject: x"});
  EXPECT_TRUE(c->Sock().connected()) << "a failed command leaves the connection open";
  EXPECT_TRUE(c->sessionLost());
  // A stalled server costs one timeout, not one per command after it.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->SendTop(2, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kShortMs / 2));
}

TEST(Pop3Send, ALostReplyEndsTheSession) {
  constexpr std::size_t kKb = 1024;
  constexpr std::size_t kMb = kKb * kKb;
  const std::string mbLine(kMb, 'x');
  std::string over64Mb = "+OK\r\n";
  for (int i = 0; i < 65; ++i) over64Mb += mbLine + "\r\n";
  struct Case {
    const char* what;
    std::string command;  // "TOP 1 0" and "UIDL" read multi-line replies, "DELE 1" one line
    std::string reply;
    bool close;  // the server closes after the reply
    bool lost;
  };
  const std::vector<Case> cases = {
      {"whole -ERR", "TOP 1 0", "-ERR no\r\n", false, false},
      {"whole +OK", "TOP 1 0", multiLineReply({"a"}), false, false},
      {"a data line where a status line belongs", "DELE 1", "1 abc\r\n", false, true},
      {"+ok in lower case", "DELE 1", "+ok\r\n", false, true},
      {"closed after the status line", "TOP 1 0", "+OK\r\n", true, true},
      {"closed inside a line", "TOP 1 0", "+OK\r\nSubj", true, true},
      {"closed before the final dot", "TOP 1 0", "+OK\r\na\r\n", true, true},
      {"status line of 64 KB", "DELE 1", "+OK" + std::string(64 * kKb - 3, 'x') + "\r\n", false, false},
      {"status line over 64 KB", "DELE 1", "+OK" + std::string(64 * kKb - 2, 'x') + "\r\n", false, true},
      {"data line over 16 MB", "TOP 1 0", "+OK\r\n" + std::string(16 * kMb + 1, 'x') + "\r\n.\r\n", false, true},
      {"TOP reply over 64 MB", "TOP 1 0", over64Mb + ".\r\n", false, true},
      {"listing of 65 MB is within its own limit", "UIDL", over64Mb + ".\r\n", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakePop3Server srv;
    srv.line("+OK").reply(k.command, k.reply);
    if (k.close) srv.close();
    srv.start();
    auto c = clientFor(srv);
    ASSERT_TRUE(c->OpenConnection());
    ASSERT_EQ(c->ReadReply(false), 1);
    const bool ok = k.command == "UIDL" ? c->SendUidl(0) : k.command == "DELE 1" ? c->SendDele(1) : c->SendTop(1, 0);
    EXPECT_EQ(c->sessionLost(), k.lost);
    EXPECT_EQ(ok, !k.lost && k.reply[0] == '+');
    // Once lost nothing more is sent, and the refusal does not wait for the timeout.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->SendDele(2));
    EXPECT_FALSE(c->SendQuit());
    if (k.lost) {
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kShortMs));
    }
    ReplyLines want = {k.command};
    if (!k.lost && !k.close) want.insert(want.end(), {"DELE 2", "QUIT"});
    EXPECT_EQ(finished(srv, *c), want);
  }
}

// The listings asked for with CAPA are read by SendUidl(0) and sendList alone: a command in
// between gets its own reply, and a listing dropped on the way is then asked for again.
TEST(Pop3Send, TheListingsSentAheadAreReadOnlyByTheirOwnCommands) {
  struct Case {
    const char* name;
    bool withList;
    std::vector<std::string> calls;      // "TOP", "UIDL", "LIST" in the client's order
    std::vector<std::string> sentAgain;  // commands the server then sees, after the first write
  };
  const std::vector<Case> cases = {
      {"the listing first", false, {"UIDL"}, {}},
      {"a command before the listing", false, {"TOP", "UIDL"}, {"TOP 1 0", "UIDL"}},
      {"both listings in turn", true, {"UIDL", "LIST"}, {}},
      {"LIST first drops UIDL's", true, {"LIST", "UIDL"}, {"UIDL"}},
      {"a command before both", true, {"TOP", "UIDL", "LIST"}, {"TOP 1 0", "UIDL", "LIST"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakePop3Server srv;
    srv.line("+OK hi").expect("CAPA").expect("UIDL");
    if (k.withList) srv.expect("LIST");
    srv.send(multiLineReply({"UIDL", "TOP", "PIPELINING"})).send(multiLineReply({"1 aa"}));
    if (k.withList) srv.send(multiLineReply({"1 120"}));
    for (const std::string& command : k.sentAgain) {
      srv.reply(command, multiLineReply({command == "UIDL" ? "1 bb" : command == "LIST" ? "1 99" : "Subject: s"}));
    }
    srv.reply("QUIT", "+OK bye\r\n");
    srv.start();
    auto c = clientFor(srv, kShortMs);
    ASSERT_TRUE(c->OpenConnection());
    ASSERT_EQ(c->ReadReply(false), 1);
    ASSERT_TRUE(c->sendCapaWithUidl(k.withList));
    EXPECT_EQ(c->CapabilityList(), (ReplyLines{"UIDL", "TOP", "PIPELINING"}));
    const bool again = !k.sentAgain.empty();
    for (const std::string& call : k.calls) {
      if (call == "TOP") {
        ASSERT_TRUE(c->SendTop(1, 0));
        EXPECT_EQ(c->FullResult(), ReplyLines{"Subject: s"});
      } else if (call == "UIDL") {
        ASSERT_TRUE(c->SendUidl(0));
        EXPECT_EQ(c->FullResult(), ReplyLines{again ? "1 bb" : "1 aa"});
      } else {
        ASSERT_TRUE(c->sendList());
        EXPECT_EQ(c->FullResult(), ReplyLines{k.calls.front() == "TOP" ? "1 99" : "1 120"});
      }
    }
    EXPECT_TRUE(c->SendQuit());
    EXPECT_TRUE(srv.waitDone(kWaitMs));
    EXPECT_TRUE(srv.failures().empty()) << ::testing::PrintToString(srv.failures());
  }
}

TEST(Pop3Send, CommandTextsAndReplyForms) {
  FakePop3Server srv;
  // A single-line command read as multi-line would swallow the next reply (or time out).
  srv.line("+OK hi")
      .reply("UIDL", multiLineReply({"1 aa", "2 bb"}))
      .reply("UIDL 5", "+OK 5 ee\r\n")
      .reply("UIDL -1", "-ERR no\r\n")
      .reply("TOP 3 125", multiLineReply({"Subject: s", "", "body"}))
      .reply("DELE 2", "+OK marked\r\n")
      .reply("DELE 2", "-ERR already\r\n")
      .reply("CAPA", multiLineReply({"STLSX", "stls", "TOP", "UIDL"}))
      .reply("QUIT", "-ERR not now\r\n");
  srv.start();
  auto c = clientFor(srv, kShortMs);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  ASSERT_TRUE(c->SendUidl(0));
  EXPECT_EQ(c->FullResult(), (ReplyLines{"1 aa", "2 bb"}));
  ASSERT_TRUE(c->SendUidl(5));
  EXPECT_EQ(c->FullResult(), ReplyLines{"5 ee"});
  EXPECT_FALSE(c->SendUidl(-1));
  EXPECT_EQ(c->ResultString(), "-ERR no");
  ASSERT_TRUE(c->SendTop(3, 125));
  EXPECT_EQ(c->FullResult(), (ReplyLines{"Subject: s", "", "body"}));
  EXPECT_TRUE(c->SendDele(2));
  EXPECT_FALSE(c->SendDele(2));
  ASSERT_TRUE(c->SendCapa());
  // Prefix test, ASCII case ignored, first match as received.
  EXPECT_EQ(c->LookupCapability("stls"), "STLSX");
  EXPECT_EQ(c->LookupCapability("Uidl"), "UIDL");
  EXPECT_EQ(c->LookupCapability("SASL"), "");
  EXPECT_EQ(c->CapabilityList(), (ReplyLines{"STLSX", "stls", "TOP", "UIDL"}));
  EXPECT_FALSE(c->SendQuit());
  EXPECT_FALSE(c->Sock().connected()) << "QUIT disconnects whatever the reply";
  EXPECT_TRUE(srv.waitDone(kWaitMs));
  EXPECT_TRUE(srv.failures().empty());
  EXPECT_EQ(srv.rawReceived(), "UIDL\r\nUIDL 5\r\nUIDL -1\r\nTOP 3 125\r\nDELE 2\r\nDELE 2\r\nCAPA\r\nQUIT\r\n");
}

TEST(Pop3Send, TakenRepliesKeepTheirLines) {
  // A reply handed on keeps its lines while the client reads the next into the storage it
  // got back; a listing taken whole is cut to its size.
  ReplyLines listing;
  for (int i = 1; i <= 2000; ++i) listing.push_back(std::to_string(i) + " uid-" + std::to_string(i));
  FakePop3Server srv;
  srv.line("+OK hi")
      .reply("TOP 1 5", multiLineReply({"Subject: one", ".dot", ""}))
      .reply("TOP 2 5", multiLineReply({"Subject: two"}))
      .reply("UIDL", multiLineReply(listing));
  srv.start();
  auto c = clientFor(srv, kShortMs);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  PackedLines mine(ReplyLines{"left from before", "x"});
  ASSERT_TRUE(c->SendTop(1, 5));
  c->takeFullResult(mine);
  EXPECT_TRUE(c->FullResult().empty());
  EXPECT_EQ(mine, (ReplyLines{"Subject: one", ".dot", ""}));
  ASSERT_TRUE(c->SendTop(2, 5));
  EXPECT_EQ(c->FullResult(), ReplyLines{"Subject: two"});
  EXPECT_EQ(mine, (ReplyLines{"Subject: one", ".dot", ""}));
  ASSERT_TRUE(c->SendUidl(0));
  const PackedLines taken = c->takeFullResult();
  EXPECT_EQ(taken, listing);
  EXPECT_TRUE(c->FullResult().empty());
  EXPECT_LE(taken.capacityBytes(), taken.text().size() + taken.size() * sizeof(std::size_t));
  c->SendQuit();
}

TEST(Pop3Send, EachReplyHoldsExactlyItsOwnLines) {
  // Line storage passes from reply to reply; nothing of a longer earlier reply may show.
  ReplyLines listing;
  for (int i = 1; i <= 3000; ++i) listing.push_back(std::to_string(i) + " uid-of-message-" + std::to_string(i));
  const std::string longLine(10000, 'q');
  FakePop3Server srv;
  srv.line("+OK hi")
      .reply("UIDL", multiLineReply(listing))
      .reply("TOP 1 5", multiLineReply({"Subject: a", ".x"}))
      .reply("TOP 2 5", multiLineReply({longLine, "", ".", "end"}))
      .reply("TOP 3 5", multiLineReply({"s"}))
      .reply("TOP 4 5", multiLineReply({}))
      .reply("DELE 5", "+OK gone\r\n")
      .reply("TOP 6 5", "-ERR no\r\n")
      .reply("UIDL", multiLineReply(listing));
  srv.start();
  auto c = clientFor(srv, kShortMs);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  ASSERT_TRUE(c->SendUidl(0));
  EXPECT_EQ(c->FullResult(), listing);
  ASSERT_TRUE(c->SendTop(1, 5));
  EXPECT_EQ(c->FullResult(), (ReplyLines{"Subject: a", ".x"}));
  ASSERT_TRUE(c->SendTop(2, 5));
  EXPECT_EQ(c->FullResult(), (ReplyLines{longLine, "", ".", "end"}));
  ASSERT_TRUE(c->SendTop(3, 5));
  EXPECT_EQ(c->FullResult(), ReplyLines{"s"});
  ASSERT_TRUE(c->SendTop(4, 5));
  EXPECT_TRUE(c->FullResult().empty());
  ASSERT_TRUE(c->SendDele(5));
  EXPECT_EQ(c->FullResult(), ReplyLines{"gone"});
  EXPECT_FALSE(c->SendTop(6, 5));
  EXPECT_TRUE(c->FullResult().empty());
  ASSERT_TRUE(c->SendUidl(0));
  EXPECT_EQ(c->FullResult(), listing);
  finished(srv, *c);
}

// A mail cannot end its reply early: a server dot-stuffs only what starts after a line end,
// so a lone CR before "." (which a server passes on as it is) must not end a line, or the
// mail's own text after it would be taken for the next command's reply.
TEST(Pop3Send, ALoneCrInAMailEndsNoLine) {
  FakePop3Server srv;
  srv.line("+OK hi")
      .reply("TOP 1 5", "+OK\r\nSubject: a\r\n\r\nx\r.\r\n+OK\r\nSubject: forged\r\n\r.\r\n.\r\n")
      .reply("TOP 2 5", multiLineReply({"Subject: real"}));
  srv.start();
  auto c = clientFor(srv);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  ASSERT_TRUE(c->SendTop(1, 5));
  EXPECT_EQ(c->FullResult(), (ReplyLines{"Subject: a", "", "x\r.", "+OK", "Subject: forged", "\r."}));
  ASSERT_TRUE(c->SendTop(2, 5));
  EXPECT_EQ(c->FullResult(), ReplyLines{"Subject: real"});
  finished(srv, *c);
}

TEST(Pop3Send, PipelinedTopsAreReadInOrder) {
  FakePop3Server srv;
  // All three commands must arrive before the first reply goes out.
  srv.line("+OK").expect("TOP 1 5").expect("TOP 2 5").expect("TOP 3 5").send(
      multiLineReply({"Subject: one", ".dot"}) + "-ERR no such message\r\n" + multiLineReply({"Subject: three"}));
  srv.start();
  auto c = clientFor(srv, kShortMs);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  ASSERT_TRUE(c->queueTops(std::vector<int32_t>{1, 2, 3}, 5));
  EXPECT_EQ(c->ResultString(), "+OK") << "sending leaves the last reply alone";
  ASSERT_TRUE(c->readTopReply());
  EXPECT_EQ(c->FullResult(), (ReplyLines{"Subject: one", ".dot"}));
  EXPECT_FALSE(c->readTopReply());
  EXPECT_EQ(c->ResultString(), "-ERR no such message");
  EXPECT_TRUE(c->FullResult().empty());
  ASSERT_TRUE(c->readTopReply());
  EXPECT_EQ(c->FullResult(), ReplyLines{"Subject: three"});
  EXPECT_FALSE(c->readTopReply()) << "no reply is left";
  EXPECT_EQ(c->Sock().ErrorCode(), sockErrTimeout);
  EXPECT_TRUE(srv.failures().empty());

  c->Sock().Disconnect();
  EXPECT_FALSE(c->queueTops(std::vector<int32_t>{4}, 5));
}

TEST(Pop3Send, FailedCapaEmptiesTheCapabilities) {
  FakePop3Server srv;
  srv.line("+OK").reply("CAPA", multiLineReply({"STLS"})).reply("CAPA", "-ERR no\r\n");
  srv.start();
  auto c = clientFor(srv);
  ASSERT_TRUE(c->OpenConnection());
  ASSERT_EQ(c->ReadReply(false), 1);
  ASSERT_TRUE(c->SendCapa());
  EXPECT_EQ(c->LookupCapability("stls"), "STLS");
  EXPECT_FALSE(c->SendCapa());
  EXPECT_EQ(c->LookupCapability("stls"), "");
}

TEST(Pop3Send, TimeStampOfTheGreeting) {
  struct Case {
    std::string greeting;
    std::string stamp;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {kRfcGreeting, kRfcStamp},
      {"+OK ready <>", "<>"},
      {"+OK no stamp here", ""},
      {"+OK <abc", ""},
      {"+OK < abc", "<abc>"},
      {"+OK <a b> tail", "<a b>"},
      {"+OK <abc > x", "<abc>"},
      {"+OK x <1.2@h> y <3.4@h>", "<1.2@h>"},
      {"+OK a>b <c", ""},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].greeting);
    FakePop3Server srv;
    srv.line(cases[i].greeting)
        .reply("CAPA", "-ERR\r\n")
        .reply("USER mrose", "+OK\r\n")
        .reply("PASS tanstaaf", "+OK\r\n");
    srv.start();
    auto c = clientFor(srv);
    c->AuthType = POP3AuthLogin;
    EXPECT_TRUE(c->OpenAndLogin());
    EXPECT_EQ(c->TimeStamp(), cases[i].stamp);
    finished(srv, *c);
  }
}

TEST(Pop3Send, LoginSequences) {
  struct Case {
    const char* what;
    TPOP3AuthType auth;
    std::string greeting;
    std::vector<std::pair<std::string, std::string>> script;  // command, reply; "" = new connection
    bool ok;
  };
  const std::string apop = std::string("APOP mrose ") + kRfcDigest;
  // clang-format off
  const std::vector<Case> cases = {
      {"APOP accepted", POP3AuthAll, kRfcGreeting, {{"CAPA", "-ERR\r\n"}, {apop, "+OK\r\n"}}, true},
      {"no time stamp: USER/PASS directly",
       POP3AuthAll,
       "+OK ready",
       {{"CAPA", multiLineReply({"USER"})}, {"USER mrose", "+OK\r\n"}, {"PASS tanstaaf", "+OK\r\n"}},
       true},
      {"APOP refused: USER/PASS on a fresh connection",
       POP3AuthAll,
       kRfcGreeting,
       {{"CAPA", "-ERR\r\n"}, {apop, "-ERR no\r\n"}, {"", kRfcGreeting}, {"USER mrose", "+OK\r\n"},
        {"PASS tanstaaf", "+OK\r\n"}},
       true},
      {"USER refused: no PASS", POP3AuthLogin, kRfcGreeting, {{"CAPA", "-ERR\r\n"}, {"USER mrose", "-ERR\r\n"}}, false},
      {"APOP only, refused",
       POP3AuthAPOP,
       kRfcGreeting,
       {{"CAPA", "-ERR\r\n"}, {apop, "-ERR no\r\n"}, {"", kRfcGreeting}},
       false},
      {"APOP only, no time stamp", POP3AuthAPOP, "+OK ready", {{"CAPA", "-ERR\r\n"}}, false},
      {"negative greeting", POP3AuthAll, "-ERR go away", {}, false},
      // A lost reply is no refusal: nothing more is tried, not even the APOP fallback.
      {"CAPA out of step: no login", POP3AuthAll, "+OK ready", {{"CAPA", "* OK imap\r\n"}}, false},
      {"APOP out of step: no fallback", POP3AuthAll, kRfcGreeting, {{"CAPA", "-ERR\r\n"}, {apop, "hello\r\n"}},
       false},
      {"USER out of step: no PASS", POP3AuthLogin, "+OK ready", {{"CAPA", "-ERR\r\n"}, {"USER mrose", "?\r\n"}},
       false},
      // UTF8 goes before the login when offered, so that raw 8-bit headers reach us unchanged.
      {"UTF8 offered: sent before USER",
       POP3AuthAll,
       "+OK ready",
       {{"CAPA", multiLineReply({"USER", "UTF8 USER"})}, {"UTF8", "+OK\r\n"}, {"USER mrose", "+OK\r\n"},
        {"PASS tanstaaf", "+OK\r\n"}},
       true},
      {"UTF8 offered: sent before APOP and again on the fresh connection",
       POP3AuthAll,
       kRfcGreeting,
       {{"CAPA", multiLineReply({"utf8"})}, {"UTF8", "+OK\r\n"}, {apop, "-ERR no\r\n"}, {"", kRfcGreeting},
        {"UTF8", "+OK\r\n"}, {"USER mrose", "+OK\r\n"}, {"PASS tanstaaf", "+OK\r\n"}},
       true},
      {"UTF8 refused: the login goes on",
       POP3AuthAll,
       "+OK ready",
       {{"CAPA", multiLineReply({"UTF8"})}, {"UTF8", "-ERR not here\r\n"}, {"USER mrose", "+OK\r\n"},
        {"PASS tanstaaf", "+OK\r\n"}},
       true},
      {"UTF8 out of step: no login", POP3AuthAll, "+OK ready", {{"CAPA", multiLineReply({"UTF8"})}, {"UTF8", "?\r\n"}},
       false},
      // Where commands may go ahead, PASS goes with USER; a refused USER still fails the login,
      // its PASS reply read and nothing sent after it.
      {"PIPELINING: USER and PASS together",
       POP3AuthAll,
       "+OK ready",
       {{"CAPA", multiLineReply({"USER", "PIPELINING"})}, {"USER mrose", "+OK\r\n"}, {"PASS tanstaaf", "+OK\r\n"}},
       true},
      {"PIPELINING: USER refused",
       POP3AuthLogin,
       "+OK ready",
       {{"CAPA", multiLineReply({"PIPELINING"})}, {"USER mrose", "-ERR who\r\n"}, {"PASS tanstaaf", "-ERR no\r\n"}},
       false},
      {"a longer capability is not UTF8",
       POP3AuthAll,
       "+OK ready",
       {{"CAPA", multiLineReply({"UTF8X"})}, {"USER mrose", "+OK\r\n"}, {"PASS tanstaaf", "+OK\r\n"}},
       true},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakePop3Server srv;
    srv.line(k.greeting);
    ReplyLines want;
    for (const auto& [cmd, reply] : k.script) {
      if (cmd.empty()) {
        srv.accept().line(reply);
        continue;
      }
      srv.reply(cmd, reply);
      want.push_back(cmd);
    }
    srv.start();
    auto c = clientFor(srv);
    c->AuthType = k.auth;
    c->AutoTLS = true;  // no STLS listed: stays plain
    EXPECT_EQ(c->OpenAndLogin(), k.ok);
    EXPECT_EQ(finished(srv, *c), want);
  }
}

// A path that deletes STLS from the CAPA reply, or makes CAPA fail, must not get the
// password: without TLS nothing secret goes unless allowPlaintext says so.
TEST(Pop3Send, NoCredentialWithoutTls) {
  const std::string apop = std::string("APOP mrose ") + kRfcDigest;
  struct Case {
    const char* what;
    std::string greeting;
    std::string capa;
    std::string capaRefusal;  // failure().detail
  };
  const Case cases[] = {
      {"STLS not listed", "+OK ready", multiLineReply({"USER", "UIDL"}), ""},
      {"CAPA refused", "+OK ready", "-ERR unknown command\r\n", "-ERR unknown command"},
      {"STLS not listed, APOP time stamp", kRfcGreeting, multiLineReply({"UIDL"}), ""},
      {"CAPA refused, APOP time stamp", kRfcGreeting, "-ERR no\r\n", "-ERR no"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const bool stamp = k.greeting == kRfcGreeting;
    for (const bool allowed : {false, true}) {
      SCOPED_TRACE(allowed ? "allowed" : "refused");
      FakePop3Server srv;
      srv.line(k.greeting).reply("CAPA", k.capa);
      ReplyLines want = {"CAPA"};
      if (allowed) {
        // Today's login: APOP first when the greeting has a time stamp, else USER/PASS.
        if (stamp) {
          srv.reply(apop, "+OK\r\n");
          want.push_back(apop);
        } else {
          srv.reply("USER mrose", "+OK\r\n").reply("PASS tanstaaf", "+OK\r\n");
          want.insert(want.end(), {"USER mrose", "PASS tanstaaf"});
        }
      }
      srv.start();
      auto c = clientFor(srv);
      c->AutoTLS = true;
      c->allowPlaintext = allowed;
      EXPECT_EQ(c->OpenAndLogin(), allowed);
      EXPECT_EQ(c->plaintextLogin(), allowed);
      EXPECT_EQ(c->failure().cause, allowed ? LoginCause::none : LoginCause::noStls);
      EXPECT_EQ(c->failure().detail, allowed ? "" : k.capaRefusal);
      c->Sock().Disconnect();
      ASSERT_TRUE(srv.waitDone(kWaitMs));
      EXPECT_EQ(srv.transcript(), want);
      const std::string raw = srv.rawReceived();
      if (!allowed) {
        for (const char* secret : {"USER", "PASS", "APOP", "AUTH", "tanstaaf"}) {
          EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
        }
      }
    }
  }
}

TEST(Pop3Send, CommandsWithLineEndsOrNulAreNotSent) {
  struct Case {
    std::string user;
    std::string pass;
    bool stamp;  // greeting with a time stamp: APOP first, then the fallback
    ReplyLines sent;
  };
  const std::vector<Case> cases = {
      {"bob\r\nDELE 1", "pw", false, {"CAPA"}},
      {"bob\nDELE 1", "pw", false, {"CAPA"}},
      {"bob", "pw\rDELE 1", false, {"CAPA", "USER bob"}},
      {"bob", std::string("pw\0DELE 1", 9), false, {"CAPA", "USER bob"}},
      // The refused APOP is not sent; USER is refused too on the fresh connection.
      {"bob\r\nDELE 1", "pw", true, {"CAPA"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& k = cases[i];
    FakePop3Server srv;
    srv.line(k.stamp ? kRfcGreeting : "+OK ready").reply("CAPA", "-ERR\r\n");
    if (k.stamp) srv.accept().line(kRfcGreeting);
    srv.reply("USER bob", "+OK\r\n");
    srv.start();
    auto c = clientFor(srv);
    c->UserName = k.user;
    c->Password = k.pass;
    EXPECT_FALSE(c->OpenAndLogin());
    EXPECT_EQ(c->ResultCode(), 0);
    EXPECT_EQ(c->ResultString(), "");
    c->Sock().Disconnect();
    ASSERT_TRUE(srv.waitDone(kWaitMs));
    EXPECT_EQ(srv.transcript(), k.sent);
    EXPECT_EQ(srv.rawReceived().find("DELE"), std::string::npos);
    EXPECT_EQ(srv.connections(), k.stamp ? 2 : 1);
  }
}

class Pop3TlsTest : public ::testing::Test {
 protected:
  static const test::TlsTestEnv& tls() { return test::TlsTestEnv::shared(); }
  void SetUp() override {
    ASSERT_TRUE(tls().ok()) << tls().error();
    tls().trustInProcess();
  }
  FakePop3Server::Options options(bool implicit) const { return tls().serverOptions(implicit); }
};

TEST_F(Pop3TlsTest, StlsUpgradeAndTheFallbackRepeatsIt) {
  const std::string apop = std::string("APOP mrose ") + kRfcDigest;
  FakePop3Server srv(options(false));
  srv.line(kRfcGreeting)
      .reply("CAPA", multiLineReply({"STLS", "UIDL"}))
      .reply("STLS", "+OK begin\r\n")
      .startTls()
      .reply("CAPA", multiLineReply({"UIDL", "TOP"}))
      .reply(apop, "-ERR no\r\n")
      .accept()
      .line(kRfcGreeting)
      .reply("CAPA", multiLineReply({"STLS"}))
      .reply("STLS", "+OK begin\r\n")
      .startTls()
      .reply("CAPA", multiLineReply({"UIDL", "TOP", "USER"}))
      .reply("USER mrose", "+OK\r\n")
      .reply("PASS tanstaaf", "+OK\r\n");
  srv.start();
  auto c = clientFor(srv);
  c->AutoTLS = true;
  ASSERT_TRUE(c->OpenAndLogin()) << c->ResultString() << " / " << c->Sock().errorText();
  EXPECT_TRUE(c->Sock().tlsActive());
  EXPECT_EQ(c->LookupCapability("USER"), "USER");
  EXPECT_EQ(finished(srv, *c),
            (ReplyLines{"CAPA", "STLS", "CAPA", apop, "CAPA", "STLS", "CAPA", "USER mrose", "PASS tanstaaf"}));
}

TEST_F(Pop3TlsTest, FailedUpgradesSendNothingMore) {
  const std::string apop = std::string("APOP mrose ") + kRfcDigest;
  struct Case {
    const char* what;
    bool stamp;
    std::vector<std::pair<std::string, std::string>> script;  // "" = new connection
    ReplyLines sent;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"STLS refused", false, {{"CAPA", multiLineReply({"STLS"})}, {"STLS", "-ERR not now\r\n"}}, {"CAPA", "STLS"}},
      {"plain line planted behind the STLS reply",
       false,
       {{"CAPA", multiLineReply({"STLS"})}, {"STLS", "+OK begin\r\n+OK planted\r\n"}},
       {"CAPA", "STLS"}},
      {"fresh connection no longer offers STLS",
       true,
       {{"CAPA", multiLineReply({"STLS"})}, {"STLS", "+OK\r\n"}, {"tls", ""}, {"CAPA", multiLineReply({})},
        {apop, "-ERR\r\n"}, {"", kRfcGreeting}, {"CAPA", multiLineReply({"USER"})}},
       {"CAPA", "STLS", "CAPA", apop, "CAPA"}},
      // A lost reply is no answer: the login goes no further.
      {"STLS reply out of step",
       false,
       {{"CAPA", multiLineReply({"STLS"})}, {"STLS", "* go ahead\r\n"}},
       {"CAPA", "STLS"}},
      {"CAPA after the upgrade cut short",
       false,
       {{"CAPA", multiLineReply({"STLS"})},
        {"STLS", "+OK\r\n"},
        {"tls", ""},
        {"CAPA", "+OK\r\nUSER\r\n"},
        {"shut", ""}},
       {"CAPA", "STLS", "CAPA"}},
  };
  // clang-format on
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakePop3Server srv(options(false));
    srv.line(k.stamp ? kRfcGreeting : "+OK ready");
    for (const auto& [cmd, reply] : k.script) {
      if (cmd == "tls") {
        srv.startTls();
      } else if (cmd == "shut") {
        srv.shutdown();
      } else if (cmd.empty()) {
        srv.accept().line(reply);
      } else {
        srv.reply(cmd, reply);
      }
    }
    srv.start();
    auto c = clientFor(srv);
    c->AutoTLS = true;
    EXPECT_FALSE(c->OpenAndLogin());
    c->Sock().Disconnect();
    ASSERT_TRUE(srv.waitDone(kWaitMs));
    EXPECT_EQ(srv.transcript(), k.sent);
  }
}

TEST_F(Pop3TlsTest, FullSslAndReconnect) {
  FakePop3Server first(options(true));
  first.line("+OK one").reply("CAPA", "-ERR\r\n").reply("USER mrose", "+OK\r\n").reply("PASS tanstaaf", "+OK\r\n");
  first.start();
  auto c = clientFor(first);
  c->FullSSL = true;
  c->AuthType = POP3AuthLogin;
  ASSERT_TRUE(c->OpenAndLogin()) << c->Sock().errorText();
  EXPECT_TRUE(c->Sock().tlsActive());

  // Logging in again first closes the old connection.
  FakePop3Server second(options(true));
  second.line("+OK two").reply("CAPA", "-ERR\r\n").reply("USER mrose", "+OK\r\n").reply("PASS tanstaaf", "+OK\r\n");
  second.start();
  c->TargetPort = std::to_string(second.port());
  ASSERT_TRUE(c->OpenAndLogin());
  ASSERT_TRUE(first.waitDone(kWaitMs));
  EXPECT_TRUE(first.clientClosed());
  EXPECT_EQ(second.connections(), 1);

  // A plain server on a TLS connection fails the connection itself.
  FakePop3Server plain;
  plain.line("+OK plain");
  plain.start();
  c->TargetPort = std::to_string(plain.port());
  EXPECT_FALSE(c->OpenConnection());
  EXPECT_NE(c->Sock().ErrorCode(), 0);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// With PIPELINING listed, USER and PASS go in one write and both replies are read; the login's
// answer is the first refusal, as it is one command at a time.
TEST(Pop3Send, PipelinedUserPassAnswersWithTheFirstRefusal) {
  struct Case {
    std::string replies;  // to USER and PASS, sent once both have arrived
    bool ok;
    std::string status;
  };
  const Case cases[] = {
      {"+OK\r\n+OK maildrop ready\r\n", true, "+OK maildrop ready"},
      {"+OK\r\n-ERR [AUTH] wrong password\r\n", false, "-ERR [AUTH] wrong password"},
      {"-ERR [AUTH] no such user\r\n+OK maildrop ready\r\n", false, "-ERR [AUTH] no such user"},
      {"-ERR [AUTH] no such user\r\n-ERR no user given\r\n", false, "-ERR [AUTH] no such user"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.replies);
    FakePop3Server srv;
    srv.line("+OK ready").reply("CAPA", multiLineReply({"USER", "PIPELINING"}));
    srv.expect("USER mrose").expect("PASS tanstaaf").send(k.replies);
    srv.start();
    auto c = clientFor(srv);
    c->AuthType = POP3AuthLogin;
    EXPECT_EQ(c->OpenAndLogin(), k.ok);
    EXPECT_EQ(c->ResultCode(), k.ok ? 1 : 0);
    EXPECT_EQ(c->ResultString(), k.status);
    EXPECT_FALSE(c->sessionLost());
    EXPECT_EQ(finished(srv, *c), (ReplyLines{"CAPA", "USER mrose", "PASS tanstaaf"}));
  }
}

}  // namespace
}  // namespace tarvex
