// The TOP fetcher in process against the scripted server: with commands sent ahead it leaves
// in the client, message by message, exactly what a walk of one SendTop per message leaves,
// faults inside the window included; without pipelining it sends one command at a time.
#include "mailbox/topfetcher.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/fakeserver.h"

namespace tarvex {
namespace {

using test::FakePop3Server;
using test::multiLineReply;

constexpr int32_t kWaitMs = 5000;
constexpr int32_t kLines = 125;
const std::vector<int32_t> kNumbers = {1, 2, 3, 4, 5, 6};

// Every listing index of count messages, in order.
std::vector<std::size_t> everyIndex(std::size_t count) {
  std::vector<std::size_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = i;
  return out;
}

const std::vector<std::size_t> kAll = everyIndex(kNumbers.size());

std::string topReply(const std::string& subject) {
  return multiLineReply({"Subject: " + subject, "", "body of " + subject, ".starts with a dot"});
}

std::vector<std::string> sixReplies() {
  std::vector<std::string> r;
  for (const char* s : {"one", "two", "three", "four", "five", "six"}) r.push_back(topReply(s));
  return r;
}

// How the server answers: replies by message, and the fault it plays.
struct Script {
  std::vector<std::string> replies;
  std::size_t stallBefore = 0;  // message (1-based) whose reply comes after a pause
  std::size_t cutAt = 0;        // message whose reply is cut in half, the connection closed
};

// What the client holds after each fetch.
struct Seen {
  int32_t code;
  std::string status;
  TStringList lines;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.code << " " << ::testing::PrintToString(s.status) << " " << ::testing::PrintToString(s.lines);
}

std::vector<std::string> tops(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t m = from; m <= to; ++m) out.push_back("TOP " + std::to_string(m) + " " + std::to_string(kLines));
  return out;
}

// A scripted server and a client connected to it, greeting read.
class Session {
 public:
  // Scripts the server for a walk of the six messages: sent ahead, the first four commands
  // come before any reply and (unless firstWindowOnly) the last two after the first batch;
  // one at a time, each command before its reply. QUIT ends the script.
  void start(const Script& s, bool pipelined, bool firstWindowOnly = false) {
    server_.line("+OK ready");
    bool open = true;
    auto answer = [&](std::size_t m) {
      const std::string& r = s.replies[m - 1];
      if (m == s.stallBefore) server_.stall(300);
      if (m == s.cutAt) {
        server_.send(r.substr(0, r.size() / 2)).close();
        open = false;
        return;
      }
      server_.send(r);
    };
    std::vector<std::pair<std::size_t, std::size_t>> batches;
    if (pipelined) {
      batches = {{1, 4}};
      if (!firstWindowOnly) batches.emplace_back(5, 6);
    } else {
      for (std::size_t m = 1; m <= kNumbers.size(); ++m) batches.emplace_back(m, m);
    }
    for (const auto& [from, to] : batches) {
      for (const std::string& t : tops(from, to)) server_.expect(t);
      for (std::size_t m = from; open && m <= to; ++m) answer(m);
      if (!open) break;
    }
    if (open) server_.reply("QUIT", "+OK bye\r\n");
    server_.start();
    client_.TargetPort = std::to_string(server_.port());
    client_.Timeout = kWaitMs;
    ASSERT_TRUE(client_.OpenConnection()) << client_.Sock().errorText();
    ASSERT_EQ(client_.ReadReply(false), 1);
  }

  // The walk: fetch, then refillAfter, for each message; what the client held after each fetch.
  std::vector<Seen> walk(bool pipelined) {
    TopFetcher f(client_, kNumbers, kAll, kLines, pipelined, FirstWindow::small);
    std::vector<Seen> out;
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
      f.fetch(i);
      out.push_back({client_.ResultCode(), client_.ResultString(), client_.FullResult().toStringList()});
      f.refillAfter(i);
    }
    if (client_.Sock().ErrorCode() == 0) client_.SendQuit();
    return out;
  }

  // The commands the server has read so far.
  std::vector<std::string> commands() const { return server_.transcript(); }

  std::vector<std::string> finish() {
    client_.Sock().Disconnect();
    EXPECT_TRUE(server_.waitDone(kWaitMs));
    EXPECT_TRUE(server_.failures().empty()) << ::testing::PrintToString(server_.failures());
    return server_.transcript();
  }

  FakePop3Server server_;
  TPOP3Send client_;
};

std::vector<Seen> walkOf(const Script& s, bool pipelined, std::vector<std::string>& transcript) {
  Session session;
  session.start(s, pipelined);
  std::vector<Seen> out = session.walk(pipelined);
  transcript = session.finish();
  return out;
}

TEST(TopFetcher, SentAheadOrOneAtATimeTheClientHoldsTheSameReplies) {
  std::vector<std::string> refused = sixReplies();
  refused[2] = "-ERR no such message\r\n";
  struct Case {
    const char* name;
    Script script;
    std::vector<int32_t> codes;  // ResultCode after each fetch
    bool exactTranscript;        // a lost connection leaves what reaches the server to chance
  };
  const std::vector<Case> cases = {
      {"all replies", {sixReplies()}, {1, 1, 1, 1, 1, 1}, true},
      {"refused TOP", {refused}, {1, 1, 0, 1, 1, 1}, true},
      {"stall inside the window", {sixReplies(), 3}, {1, 1, 1, 1, 1, 1}, true},
      {"connection lost in a reply", {sixReplies(), 0, 2}, {1, 0, 0, 0, 0, 0}, false},
      {"connection lost in the last reply of a batch", {sixReplies(), 0, 4}, {1, 1, 1, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> aloneSent, aheadSent;
    const std::vector<Seen> alone = walkOf(c.script, false, aloneSent);
    const std::vector<Seen> ahead = walkOf(c.script, true, aheadSent);
    std::vector<int32_t> codes;
    for (const Seen& s : alone) codes.push_back(s.code);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(ahead, alone);
    if (c.exactTranscript) {
      std::vector<std::string> want = {"TOP 1 125", "TOP 2 125", "TOP 3 125", "TOP 4 125",
                                       "TOP 5 125", "TOP 6 125", "QUIT"};
      EXPECT_EQ(aloneSent, want);
      EXPECT_EQ(aheadSent, want);
    }
  }
  // The lines of a good reply, dot-unstuffed.
  std::vector<std::string> sent;
  const std::vector<Seen> got = walkOf({sixReplies()}, true, sent);
  EXPECT_EQ(got[0], (Seen{1, "+OK", {"Subject: one", "", "body of one", ".starts with a dot"}}));
}

TEST(TopFetcher, OneAtATimeSendsTheNextCommandOnlyAfterTheReply) {
  Session s;
  s.start({sixReplies()}, false);
  TopFetcher f(s.client_, kNumbers, kAll, kLines, false, FirstWindow::small);
  f.fetch(0);
  f.refillAfter(0);
  EXPECT_EQ(s.commands(), tops(1, 1));
  f.fetch(1);
  EXPECT_EQ(s.commands(), tops(1, 2));
}

TEST(TopFetcher, AheadTheFirstWindowIsSmallAndAFirstMatchReadsOnlyWhatIsInFlight) {
  Session s;
  s.start({sixReplies()}, true, true);
  TopFetcher f(s.client_, kNumbers, kAll, kLines, true, FirstWindow::small);
  f.fetch(0);
  EXPECT_EQ(s.commands(), tops(1, 4));
  EXPECT_EQ(s.client_.FullResult().front(), "Subject: one");
  // A match at the first message: the three replies in flight are read and dropped, so
  // QUIT reads its own reply, and nothing more went out.
  f.discardAfter(0);
  EXPECT_TRUE(s.client_.SendQuit());
  EXPECT_EQ(s.client_.ResultString(), "+OK bye");
  std::vector<std::string> want = tops(1, 4);
  want.push_back("QUIT");
  EXPECT_EQ(s.finish(), want);
}

// The commands a walk of count messages sends before it reads its first reply: the server
// answers the first TOP, ends its side and records the rest of what the client wrote.
std::vector<std::string> firstWrite(FirstWindow first, int32_t lines, std::size_t count) {
  std::vector<int32_t> numbers;
  for (std::size_t m = 1; m <= count; ++m) numbers.push_back(static_cast<int32_t>(m));
  const std::vector<std::size_t> indices = everyIndex(count);
  FakePop3Server server;
  server.line("+OK ready").expect("TOP 1 " + std::to_string(lines)).send(topReply("one")).shutdown();
  server.start();
  TPOP3Send client;
  client.TargetPort = std::to_string(server.port());
  client.Timeout = kWaitMs;
  EXPECT_TRUE(client.OpenConnection());
  EXPECT_EQ(client.ReadReply(false), 1);
  TopFetcher f(client, numbers, indices, lines, true, first);
  f.fetch(0);
  EXPECT_EQ(client.FullResult().front(), "Subject: one");
  client.Sock().Disconnect();
  EXPECT_TRUE(server.waitDone(kWaitMs));
  EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
  return server.transcript();
}

TEST(TopFetcher, AWalkOfEveryMessageOpensItsWindowAtOnceToTheBound) {
  constexpr std::size_t kCount = 600;
  // The fetcher holds what is asked ahead to 16 MiB of replies; before the first reply it
  // takes a reply for the header and the TOP line count at typical line lengths.
  constexpr std::size_t kBytesAhead = 16 * 1024 * 1024;
  constexpr int32_t kLongLines = 20000;
  const std::size_t mostForLong = kBytesAhead / (static_cast<std::size_t>(kLongLines) * 80);

  std::vector<std::string> all;
  for (std::size_t m = 1; m <= kCount; ++m) all.push_back("TOP " + std::to_string(m) + " 125");
  EXPECT_EQ(firstWrite(FirstWindow::full, kLines, kCount), all);
  // The small start stays for a walk that stops at its first match.
  std::vector<std::string> four(all.begin(), all.begin() + 4);
  EXPECT_EQ(firstWrite(FirstWindow::small, kLines, kCount), four);
  // Long replies: the full window is held to what memory allows, but never under the small one.
  const std::size_t longAhead = firstWrite(FirstWindow::full, kLongLines, kCount).size();
  EXPECT_LE(longAhead, mostForLong);
  EXPECT_GT(longAhead, 4u);
  EXPECT_EQ(firstWrite(FirstWindow::full, std::numeric_limits<int32_t>::max() / 100, kCount).size(), 4u);
}

TEST(TopFetcher, ALongWalkSentAheadLeavesEveryReplyInTurn) {
  // Long enough for the window to pass any small bound and refill in batches of every size,
  // from either start.
  // The server answers each command as it reads it, which any client passes, so what is
  // checked is the order: no command lost, repeated or out of turn at a refill.
  constexpr std::size_t kMessages = 3000;
  for (const FirstWindow first : {FirstWindow::small, FirstWindow::full}) {
    SCOPED_TRACE(first == FirstWindow::small ? "small first window" : "full first window");
    std::vector<int32_t> numbers;
    FakePop3Server server;
    server.line("+OK ready");
    for (std::size_t m = 1; m <= kMessages; ++m) {
      numbers.push_back(static_cast<int32_t>(m));
      // GCC 12 at -O3 sees an overlap in std::string's prefix insert that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      server.reply("TOP " + std::to_string(m) + " 125", topReply("m" + std::to_string(m)));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    server.reply("QUIT", "+OK bye\r\n");
    server.start();
    TPOP3Send client;
    client.TargetPort = std::to_string(server.port());
    client.Timeout = kWaitMs;
    ASSERT_TRUE(client.OpenConnection());
    ASSERT_EQ(client.ReadReply(false), 1);
    const std::vector<std::size_t> indices = everyIndex(kMessages);
    TopFetcher f(client, numbers, indices, kLines, true, first);
    for (std::size_t i = 0; i < kMessages; ++i) {
      f.fetch(i);
      ASSERT_EQ(client.ResultCode(), 1) << "message " << i + 1;
      ASSERT_EQ(client.FullResult().front(), "Subject: m" + std::to_string(i + 1));
      f.refillAfter(i);
    }
    EXPECT_TRUE(client.SendQuit());
    ASSERT_TRUE(server.waitDone(kWaitMs));
    EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    EXPECT_EQ(server.transcript().size(), kMessages + 1);
  }
}

// A later round fetches only some messages: exactly their TOPs go out, in their order,
// sent ahead or one at a time, with the numbers of the listing.
TEST(TopFetcher, OnlyTheGivenIndicesAreFetched) {
  const std::vector<int32_t> numbers = {7, 9, 12, 30, 31};
  const std::vector<std::size_t> indices = {1, 3, 4};
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "sent ahead" : "one at a time");
    FakePop3Server server;
    server.line("+OK ready");
    if (pipelined) {
      for (const int32_t m : {9, 30, 31}) server.expect("TOP " + std::to_string(m) + " 125");
      for (const char* subject : {"nine", "thirty", "thirty-one"}) server.send(topReply(subject));
    } else {
      server.reply("TOP 9 125", topReply("nine"))
          .reply("TOP 30 125", topReply("thirty"))
          .reply("TOP 31 125", topReply("thirty-one"));
    }
    server.reply("QUIT", "+OK bye\r\n");
    server.start();
    TPOP3Send client;
    client.TargetPort = std::to_string(server.port());
    client.Timeout = kWaitMs;
    ASSERT_TRUE(client.OpenConnection());
    ASSERT_EQ(client.ReadReply(false), 1);
    TopFetcher f(client, numbers, indices, kLines, pipelined, FirstWindow::small);
    std::vector<std::string> subjects;
    for (std::size_t k = 0; k < indices.size(); ++k) {
      f.fetch(k);
      subjects.push_back(client.FullResult().empty() ? "" : std::string(client.FullResult().front()));
      f.refillAfter(k);
    }
    EXPECT_EQ(subjects, (std::vector<std::string>{"Subject: nine", "Subject: thirty", "Subject: thirty-one"}));
    EXPECT_TRUE(client.SendQuit());
    ASSERT_TRUE(server.waitDone(kWaitMs));
    EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    EXPECT_EQ(server.transcript(), (std::vector<std::string>{"TOP 9 125", "TOP 30 125", "TOP 31 125", "QUIT"}));
  }
}

TEST(TopFetcher, PipeliningIsAWholeCapabilityLineInAnyCase) {
  // --pipelining on and off overrule the list either way.
  TPOP3Send overruled;
  overruled.pipelining = PipelineUse::always;
  EXPECT_TRUE(overruled.pipelines());

  struct Case {
    std::vector<std::string> caps;
    bool pipelines;
  };
  const std::vector<Case> cases = {
      {{"TOP", "UIDL", "PIPELINING"}, true},
      {{"pipelining"}, true},
      {{"TOP", "PIPELINING-X", "XPIPELINING"}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FakePop3Server server;
    server.line("+OK").reply("CAPA", multiLineReply(cases[i].caps));
    server.start();
    TPOP3Send client;
    client.TargetPort = std::to_string(server.port());
    client.Timeout = kWaitMs;
    ASSERT_TRUE(client.OpenConnection());
    client.ReadReply(false);
    ASSERT_TRUE(client.SendCapa());
    EXPECT_EQ(client.pipelines(), cases[i].pipelines) << "case " << i;
    client.pipelining = PipelineUse::never;
    EXPECT_FALSE(client.pipelines()) << "case " << i;
  }
}

}  // namespace
}  // namespace tarvex
