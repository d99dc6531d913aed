// The find walk with TOP commands sent ahead when the server lists PIPELINING. Against a
// scripted server: replies in one segment, a refused TOP, a stall and a lost connection inside
// the window give what the same server gives without PIPELINING. Against the real server
// through a proxy that can hide PIPELINING: the same output byte for byte, commands ahead only
// when it is listed, never more than the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/fakeserver.h"
#include "support/pop3proxy.h"
#include "support/process.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 10000;
// The fetcher's bound on commands ahead; the window reaches it only on a long walk.
constexpr std::size_t kMaxInFlight = 8192;
const std::vector<std::string> kCaps = {"TOP", "USER", "UIDL"};
const std::vector<std::string> kPipeCaps = {"TOP", "USER", "UIDL", "Pipelining"};

std::string topReply(const std::string& subject, const std::string& body) {
  return multiLineReply({"From: sender@example.com", "To: bob@example.com", "Subject: " + subject, "", body});
}

// Six messages; m3 and m5 hold "needle" in their body, m2 in its subject.
const std::vector<std::string> kListing = {"1 u1", "2 u2", "3 u3", "4 u4", "5 u5", "6 u6"};
std::vector<std::string> sixReplies() {
  return {topReply("one", "plain"),  topReply("two needle", "plain"), topReply("three", "a needle here"),
          topReply("four", "plain"), topReply("five", "needle"),      topReply("six", "plain")};
}

// How a scripted server answers the walk's TOP commands.
struct Walk {
  std::vector<std::string> replies;  // by message; "" for none (the script ends before)
  std::size_t stallBefore = 0;       // message (1-based) whose reply comes after a pause; 0: none
  std::size_t cutAt = 0;             // message whose reply is cut in half and the connection closed
  // With PIPELINING: the commands the client sends before each batch of replies. Within a
  // batch the replies go out in one segment.
  std::vector<std::vector<std::size_t>> batches;
  // Without PIPELINING: the messages read before the walk stops; 0: every one with a reply.
  std::size_t oneByOne = 0;
};

class PipelineFakeTest : public ::testing::Test {
 protected:
  static const TlsTestEnv& tls() { return TlsTestEnv::shared(); }

  // Runs tarvex against a fresh scripted server that answers walk, with PIPELINING listed
  // or not. Fills transcript with the commands after the listing.
  ProcessResult run(const Walk& walk, bool pipelining, const std::vector<std::string>& args,
                    std::vector<std::string>& transcript) {
    EXPECT_TRUE(tls().ok()) << tls().error();
    FakePop3Server server(tls().serverOptions(true, kServerWaitMs));
    EXPECT_TRUE(server.listenError().empty()) << server.listenError();
    const std::vector<std::string>& caps = pipelining ? kPipeCaps : kCaps;
    server.login({.caps = caps, .listing = kListing});
    auto answer = [&](std::size_t m) {  // false when the connection is gone after it
      const std::string& r = walk.replies[m - 1];
      if (m == walk.stallBefore) server.stall(300);
      if (m == walk.cutAt) {
        server.send(r.substr(0, r.size() / 2)).close();
        return false;
      }
      server.send(r);
      return true;
    };
    bool open = true;
    if (pipelining) {
      for (const auto& batch : walk.batches) {
        for (std::size_t m : batch) server.expect("TOP " + std::to_string(m) + " 125");
        std::size_t first = batch.front();
        for (std::size_t m = first; open && m < first + batch.size() && m <= walk.replies.size(); ++m) {
          if (!walk.replies[m - 1].empty()) open = answer(m);
        }
        if (!open) break;
      }
    } else {
      const std::size_t last = walk.oneByOne != 0 ? walk.oneByOne : walk.replies.size();
      for (std::size_t m = 1; open && m <= last && !walk.replies[m - 1].empty(); ++m) {
        server.expect("TOP " + std::to_string(m) + " 125");
        open = answer(m);
      }
    }
    if (open) server.reply("QUIT", "+OK\r\n");
    server.start();
    std::vector<std::string> all = {"-l", "127.0.0.1,u,p," + std::to_string(server.port())};
    all.insert(all.end(), args.begin(), args.end());
    ProcessResult r = runTarvex(all, tls().tarvexOptions());
    EXPECT_TRUE(server.waitDone(kServerWaitMs));
    EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    const std::vector<std::string> t = server.transcript();
    const std::size_t loginAndList = 5;
    transcript.assign(t.begin() + static_cast<std::ptrdiff_t>(std::min(loginAndList, t.size())), t.end());
    return r;
  }
};

// Standard error with the port of the verbose parameter dump left out: each run has its own server.
std::string portless(const std::string& err) {
  const std::size_t at = err.find("  port:");
  if (at == std::string::npos) return err;
  return err.substr(0, at) + err.substr(err.find('\n', at));
}

std::vector<std::string> tops(const std::vector<std::size_t>& messages) {
  std::vector<std::string> out;
  for (std::size_t m : messages) out.push_back("TOP " + std::to_string(m) + " 125");
  return out;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PipelineFakeTest, FaultsInsideTheWindowGiveWhatTheyGiveOneAtATime) {
  std::vector<std::string> refused = sixReplies();
  refused[2] = "-ERR no such message\r\n";  // m3: judged on no lines, so "needle" is not found
  std::vector<std::string> cut = sixReplies();
  cut[1] = topReply("two", "plain");  // m2 no longer matches by its subject
  struct Case {
    std::string name;
    Walk walk;
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::vector<std::string> pipelined;  // commands after the listing with PIPELINING
  };
  // A walk of every message sends all six at once; one that stops at its first match starts
  // with four.
  const std::vector<std::size_t> allSix = {1, 2, 3, 4, 5, 6};
  const std::vector<std::size_t> firstFour = {1, 2, 3, 4};
  const std::vector<std::size_t> lastTwo = {5, 6};
  // clang-format off
  const std::vector<Case> cases = {
      {"all in one segment", {sixReplies(), 0, 0, {allSix}}, {"-r", "all", "needle"}, 0, "u2\nu3\nu5\n",
       plus(tops(allSix), {"QUIT"})},
      {"first match at m2: the rest in flight is read, nothing more sent",
       {sixReplies(), 0, 0, {firstFour, lastTwo}, 2}, {"needle"}, 0, "u2\n", plus(tops(allSix), {"QUIT"})},
      {"first match at m1: three commands ahead only", {sixReplies(), 0, 0, {firstFour}, 1}, {"one"}, 0, "u1\n",
       plus(tops(firstFour), {"QUIT"})},
      {"refused TOP", {refused, 0, 0, {allSix}}, {"-r", "all", "needle"}, 0, "u2\nu5\n",
       plus(tops(allSix), {"QUIT"})},
      {"stall inside the window", {sixReplies(), 3, 0, {allSix}}, {"-r", "all", "needle"}, 0,
       "u2\nu3\nu5\n", plus(tops(allSix), {"QUIT"})},
      // The cut reply is not judged: the matches before it stay printed and the run ends with 23.
      {"connection lost inside the window", {cut, 0, 2, {allSix}}, {"-r", "all", "-f", "sender"}, 23,
       "u1\n", {}},
      {"connection lost, nothing matched yet", {cut, 0, 2, {allSix}}, {"-r", "all", "needle"}, 23, "", {}},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const bool verbose : {false, true}) {
      std::vector<std::string> args = c.args;
      if (verbose) args.insert(args.begin(), "--verbose");
      const std::string what = "case " + std::to_string(i) + " (" + c.name + ")" + (verbose ? " verbose" : "");
      std::vector<std::string> oneAtATime, ahead;
      const ProcessResult single = run(c.walk, false, args, oneAtATime);
      const ProcessResult piped = run(c.walk, true, args, ahead);
      EXPECT_EQ(single.exitStatus, c.exit) << what << "\n" << single.err;
      EXPECT_EQ(single.out, c.out) << what;
      EXPECT_EQ(piped.exitStatus, single.exitStatus) << what << "\n" << piped.err;
      EXPECT_EQ(piped.out, single.out) << what;
      EXPECT_EQ(portless(piped.err), portless(single.err)) << what;
      // A lost connection leaves what reaches the server to chance; the rest is exact.
      if (!c.pipelined.empty()) {
        EXPECT_EQ(ahead, c.pipelined) << what;
      }
    }
  }
}

// ---- against the real server ------------------------------------------------------------

const char* const kUser = "pipe";
const char* const kPass = "pipe pass";
constexpr int kRounds = 12;  // of the fixture messages, so that the window reaches its bound

std::vector<std::string> mailbox() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TARVEX_TEST_DATA) + "/mail")) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (int r = 0; r < kRounds; ++r) {
    for (const auto& f : files) texts.push_back(readFileBytes(f));
  }
  texts.push_back("From: last@example.com\r\nTo: bob@example.com\r\nSubject: the end\r\n\r\nsentinelword\r\n");
  return texts;
}

// The largest number of TOP commands the proxy saw sent before the replies to the earlier
// ones had come back.
std::size_t topsInFlight(const std::vector<std::string>& events) {
  TopsInFlight count;
  for (const std::string& e : events) count.add(e);
  return count.most();
}

TEST(PipelineDovecotTest, SameOutputWithPipeliningUsedOrHidden) {
  std::string why;
  if (!Dovecot::available(&why)) GTEST_SKIP() << why;
  DovecotOptions opts;
  opts.users = {{kUser, kPass, mailbox()}};
  Dovecot server(opts);
  ASSERT_TRUE(server.ok()) << server.error();
  Pop3Proxy::Options po;
  po.upstreamPort = Dovecot::kTlsPort;
  po.certFile = server.ca().chainFile;
  po.keyFile = server.ca().keyFile;
  po.upstreamCaFile = server.ca().caCertFile;
  po.recordLines = true;
  Pop3Proxy proxy(po);
  ASSERT_TRUE(proxy.error().empty()) << proxy.error();

  const std::vector<std::vector<std::string>> searches = {
      {"e"},                      // the first message
      {"-r", "all", "e"},         // nearly every one
      {"photo"},                  // an early match
      {"sentinelword"},           // the last message
      {"-r", "all", "pancakes"},  // one in every round
      {"-r", "all", "-f", "alice", "-s", "contract", "contract"},
      {"-r", "all", "zebra"},  // none: exit status 1
  };
  const std::string login = std::string("127.0.0.1,") + kUser + "," + kPass + "," + std::to_string(proxy.port());
  ProcessOptions env;
  env.setEnv = {{"SSL_CERT_FILE", server.ca().caCertFile}, {"TZ", "UTC"}};
  std::size_t mostAhead = 0;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    for (const bool verbose : {false, true}) {
      std::vector<std::string> args = {"-l", login};
      if (verbose) args.push_back("--verbose");
      args.insert(args.end(), searches[i].begin(), searches[i].end());
      const std::string what = "search " + std::to_string(i) + (verbose ? " verbose" : "");

      proxy.setDropPipelining(false);
      proxy.clearEvents();
      const ProcessResult piped = runTarvex(args, env);
      const std::size_t ahead = topsInFlight(proxy.events());

      proxy.setDropPipelining(true);
      proxy.clearEvents();
      const ProcessResult single = runTarvex(args, env);
      const std::size_t alone = topsInFlight(proxy.events());

      EXPECT_EQ(single.exitStatus, searches[i] == searches.back() ? 1 : 0) << what << "\n" << single.err;
      EXPECT_FALSE(single.out.empty() && single.exitStatus == 0) << what;
      EXPECT_EQ(piped.exitStatus, single.exitStatus) << what << "\n" << piped.err;
      EXPECT_EQ(piped.out, single.out) << what;
      EXPECT_EQ(piped.err, single.err) << what;
      EXPECT_EQ(alone, 1u) << what << ": a server without PIPELINING saw a command before the last reply";
      EXPECT_LE(ahead, kMaxInFlight) << what;
      mostAhead = std::max(mostAhead, ahead);
    }
  }
  // Whether a given short walk shows commands in flight depends on how fast the client
  // writes against how fast the server answers (slow under emulation), so only the whole
  // set must; the scripted-server tests check sending ahead exactly.
  EXPECT_GT(mostAhead, 1u) << "nothing was ever sent ahead to the real server";
}

}  // namespace
}  // namespace tarvex::test
