// Servers that send without end: each run must end in bounded time with the exit code of
// its step, and its peak memory must stay within what the reply limits allow. The limits:
// a status line of 64 KB, a reply line of 16 MB, a multi-line reply of 64 MB, a listing of
// 256 MB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fakeserver.h"
#include "support/measurable.h"
#include "support/process.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 10000;
constexpr long kMb = 1024;  // in the kilobytes of PeakKb
constexpr std::size_t kMbBytes = 1024 * 1024;
// More than any limit lets through: a flood that reached its end was never cut off.
constexpr std::size_t kEndless = 600 * kMbBytes;

bool measurable() { return peakMemoryMeasurable(); }

const std::vector<std::string> kCaps = {"TOP", "UIDL", "USER"};

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls().ok()) << tls().error();
    server_ = std::make_unique<FakePop3Server>(tls().serverOptions(true, kServerWaitMs));
    ASSERT_TRUE(server_->listenError().empty()) << server_->listenError();
  }
  static const TlsTestEnv& tls() { return TlsTestEnv::shared(); }

  FakePop3Server& login() { return server_->login({.greeting = "+OK ready", .caps = kCaps}); }

  ProcessResult run(const std::vector<std::string>& more) {
    server_->start();
    std::vector<std::string> args = {"-l", "127.0.0.1,u,p," + std::to_string(server_->port())};
    args.insert(args.end(), more.begin(), more.end());
    ProcessOptions opts = tls().tarvexOptions();
    opts.timeLimit = std::chrono::milliseconds(60000);
    ProcessResult r = runTarvex(args, opts);
    EXPECT_TRUE(server_->waitDone(kServerWaitMs));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << "a crash, not an exit: " << r.err;
    return r;
  }

  // Peak of a short find over a one-message mailbox: the fixed cost of a run.
  long baselineKb() {
    static long kb = 0;
    if (kb != 0) return kb;
    FakePop3Server s(tls().serverOptions(true, kServerWaitMs));
    s.login({.greeting = "+OK ready", .caps = kCaps, .listing = std::vector<std::string>{"1 a"}})
        .reply("TOP 1 125", multiLineReply({"Subject: s", "", "body"}))
        .reply("QUIT", "+OK\r\n");
    s.start();
    const ProcessResult r =
        runTarvex({"-l", "127.0.0.1,u,p," + std::to_string(s.port()), "body"}, tls().tarvexOptions());
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    kb = r.peakKb;
    return kb;
  }

  void expectPeakWithin(const ProcessResult& r, long extraKb) {
    if (!measurable()) return;
    const long base = baselineKb();
    EXPECT_LE(r.peakKb, base + extraKb) << "peak " << r.peakKb << " KB over a fixed cost of " << base << " KB";
  }

  std::unique_ptr<FakePop3Server> server_;
};

TEST_F(HostileServerTest, EndlessGreetingLineEndsTheLoginAtOnce) {
  server_->send("+OK ").flood("x", kEndless);
  const ProcessResult r = run({"word"});
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  expectPeakWithin(r, 4 * kMb);
  EXPECT_LT(r.wallSeconds, 10);
}

TEST_F(HostileServerTest, EndlessCapaBeforeLoginEndsTheLogin) {
  server_->line("+OK ready").expect("CAPA").send("+OK\r\n").flood("X-SOMETHING-LONG-ENOUGH\r\n", kEndless);
  const ProcessResult r = run({"word"});
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  EXPECT_EQ(server_->transcript(), std::vector<std::string>{"CAPA"}) << "no credential after a lost reply";
  expectPeakWithin(r, 2 * 64 * kMb);
}

TEST_F(HostileServerTest, EndlessListingEndsWithCode12) {
  login().expect("UIDL").send("+OK\r\n").flood("123456 uid-0123456789\r\n", kEndless);
  const ProcessResult r = run({"word"});
  EXPECT_EQ(r.exitStatus, 12) << r.err;
  expectPeakWithin(r, 256 * kMb);
}

TEST_F(HostileServerTest, EndlessTopLineOrReplyEndsTheWalkWith23) {
  struct Case {
    const char* what;
    std::string piece;
    long extraKb;
  };
  const std::vector<Case> cases = {
      {"one line without end", "y", 3 * 16 * kMb},
      {"lines of a kilobyte", std::string(1022, 'y') + "\r\n", 2 * 64 * kMb},
      {"empty lines", "\r\n", 2 * 64 * kMb},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    login()
        .reply("UIDL", multiLineReply({"1 a", "2 b"}))
        .expect("TOP 1 125")
        .send("+OK\r\nSubject: s\r\n\r\n")
        .flood(k.piece, kEndless);
    const ProcessResult r = run({"-r", "all", "s"});
    EXPECT_EQ(r.exitStatus, 23) << r.err;
    EXPECT_EQ(r.out, "");
    expectPeakWithin(r, k.extraKb);
  }
}

// Not hostile, only large: the cost of holding a reply must grow with its size, not a
// multiple of it.
TEST_F(HostileServerTest, ATopReplyCostsAtMostTwiceItsSize) {
  constexpr std::size_t kLines = 32 * 1024;
  std::string reply = "+OK\r\nSubject: s\r\n\r\n";
  const std::string line = std::string(1022, 'y') + "\r\n";
  for (std::size_t i = 0; i < kLines; ++i) reply += line;
  reply += ".\r\n";
  login().reply("UIDL", multiLineReply({"1 a"})).reply("TOP 1 125", reply);
  const ProcessResult r = run({"nowhere"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  // Twice: the reply's lines and the decoded text of the part searched, or the lines while
  // their buffer grows; a few megabytes more for buffers that grow with a long line.
  expectPeakWithin(r, static_cast<long>(2 * reply.size() / 1024) + 4 * kMb);
}

TEST_F(HostileServerTest, AListingCostsItsTextAndAFewBytesPerMessage) {
  constexpr std::size_t kMessages = 1000 * 1000;
  constexpr std::size_t kPerMessage = 40;
  std::string listing = "+OK\r\n";
  char line[64];
  for (std::size_t i = 1; i <= kMessages; ++i) {
    listing.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zu uid-%014zu\r\n", i, i)));
  }
  listing += ".\r\n";
  const std::size_t text = listing.size() - 2 * (kMessages + 2);  // without line ends
  login().reply("UIDL", listing);
  // A UID that is not listed: the run ends after the listing.
  const ProcessResult r = run({"-v", "absent"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  expectPeakWithin(r, static_cast<long>((text + kPerMessage * kMessages) / 1024));
}

}  // namespace
}  // namespace tarvex::test
