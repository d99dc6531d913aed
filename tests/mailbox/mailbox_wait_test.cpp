// --wait against a scripted server whose later connections see new mail: what each round
// reads (transcripts), what it prints, and how broken rounds end the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

// Limits the server's waiting as well as waitDone(). It has to exceed the longest pause between
// two scripted logins, about 3 s in LoginDelayKeepsLoginsApart, since the server waits for the
// next connection all that time.
constexpr int32_t kServerWaitMs = 15000;
const std::vector<std::string> kCaps = {"TOP", "USER", "UIDL"};

// The word "verify" can match through the subject alone: addresses and body are fixed and do not
// contain it. The empty string is the line that ends the headers.
std::string message(const std::string& subject) {
  return multiLineReply({"From: shop@example.com", "To: me@example.com", "Subject: " + subject, "", "Hello."});
}

// One connection of the script: what it lists and which messages it is asked for.
struct Round {
  std::vector<std::string> subjects;  // message i has UID "uid-<i+1>"
  std::vector<int> tops;              // message numbers the round must ask for, in order
  // Kept apart from the capabilities after the login because LOGIN-DELAY may be announced in
  // either place, and the tests use both.
  std::vector<std::string> capsBeforeLogin = kCaps;
  std::vector<std::string> capsAfterLogin = kCaps;
  // A reply that starts with "-ERR" ends the round at the login, and tops is then not used.
  std::string passReply = "+OK\r\n";
  bool cutAtLastTop = false;  // the connection breaks instead of the last TOP reply
};

class WaitTest : public ::testing::Test {
 protected:
  static const TlsTestEnv& tls() { return TlsTestEnv::shared(); }

  // Makes a new listening server with an empty script. LoginDelayKeepsLoginsApart calls it a
  // second time to run the client against a fresh one.
  void SetUp() override {
    ASSERT_TRUE(tls().ok()) << tls().error();
    server = std::make_unique<FakePop3Server>(tls().serverOptions(true, kServerWaitMs));
    ASSERT_TRUE(server->listenError().empty()) << server->listenError();
  }

  // The rounds in order, each on a connection of its own; then tarvex with the login and args.
  ProcessResult run(const std::vector<Round>& rounds, std::vector<std::string> args,
                    ProcessOptions options = tls().tarvexOptions()) {
    // The script must be complete before the server starts. The port is known by then, as the
    // server has been listening since SetUp().
    script(rounds);
    server->start();
    args.insert(args.begin(), {"-l", "127.0.0.1,u,p," + std::to_string(server->port())});
    const auto start = std::chrono::steady_clock::now();
    // The clock covers the client's run alone, without the scripting before it or waitDone() after
    // it.
    ProcessResult r = runTarvex(args, options);
    elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(server->waitDone(kServerWaitMs));
    EXPECT_TRUE(server->failures().empty()) << ::testing::PrintToString(server->failures());
    return r;
  }

  // Turns the rounds into the server's script. {kNew, {2}} becomes a login with the list "1
  // uid-1", "2 uid-2", then "TOP 2 125" answered with the second message, then QUIT.
  void script(const std::vector<Round>& rounds) {
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      const Round& round = rounds[r];
      // The first connection needs no accept(); each later round asks for one more.
      if (r > 0) server->accept();
      std::vector<std::string> listing;
      for (std::size_t i = 0; i < round.subjects.size(); ++i) {
        listing.push_back(std::to_string(i + 1) + " uid-" + std::to_string(i + 1));
      }
      server->login({.caps = round.capsBeforeLogin,
                     .capsAfterLogin = round.capsAfterLogin,
                     .passReply = round.passReply,
                     .listing = listing});
      if (round.passReply.starts_with("-ERR")) continue;
      for (std::size_t k = 0; k < round.tops.size(); ++k) {
        const int n = round.tops[k];
        const std::string top = "TOP " + std::to_string(n) + " 125";
        if (round.cutAtLastTop && k + 1 == round.tops.size()) {
          // The command is still expected, so the break comes after the client has asked and
          // before it has an answer, which leaves that message unjudged.
          server->expect(top).cut();
        } else {
          // Message numbers start at 1 and the vector at 0, so a number in tops must lie between 1
          // and subjects.size().
          server->reply(top, message(round.subjects[static_cast<std::size_t>(n - 1)]));
        }
      }
      // After a cut there is no connection left for a QUIT.
      if (!round.cutAtLastTop) server->reply("QUIT", "+OK\r\n");
    }
  }

  // The TOP commands of the transcript.
  std::vector<std::string> tops() const {
    // The transcript runs on across connections, so the result shows the rounds' TOP commands in
    // one sequence.
    std::vector<std::string> t = server->transcript();
    std::erase_if(t, [](const std::string& c) { return !c.starts_with("TOP "); });
    return t;
  }

  double seconds() const { return std::chrono::duration<double>(elapsed).count(); }

  std::unique_ptr<FakePop3Server> server;
  // Set by run(); a test that starts the client by itself has to do its own timing.
  std::chrono::steady_clock::duration elapsed{};
};

const std::vector<std::string> kOld = {"old news"};
// Begins with the message of kOld, which so stays uid-1 in both lists; the new arrival is uid-2.
const std::vector<std::string> kNew = {"old news", "Please verify your address"};

TEST_F(WaitTest, TheMessageArrivingBeforeTheNextLoginIsPrinted) {
  const ProcessResult r = run({{kOld, {1}}, {kNew, {2}}}, {"--wait", "30", "--every", "1", "verify"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "uid-2\n");
  EXPECT_EQ(r.err, "");
  // The second round reads only the message no round has judged.
  EXPECT_EQ(tops(), (std::vector<std::string>{"TOP 1 125", "TOP 2 125"}));
  EXPECT_EQ(server->connections(), 2);
  EXPECT_GE(seconds(), 1.0);
}

TEST_F(WaitTest, RangeAllPrintsEveryNewMatchOfTheRound) {
  const std::vector<std::string> later = {"old news", "verify A", "other", "verify B"};
  // The second round reads the three messages it has not seen and prints two: "other" is fetched
  // as message 3 but does not match.
  const ProcessResult r =
      run({{kOld, {1}}, {later, {2, 3, 4}}}, {"--wait", "30", "--every", "1", "--range", "all", "verify"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "uid-2\nuid-4\n");
  EXPECT_EQ(tops(), (std::vector<std::string>{"TOP 1 125", "TOP 2 125", "TOP 3 125", "TOP 4 125"}));
}

TEST_F(WaitTest, NoMatchEndsWithOneOnceTheTimeHasPassed) {
  // Logins at 0, 1 and 2 s; the fourth would start a little after the 3 s, so it does not.
  const ProcessResult r =
      run({{kOld, {1}}, {kOld, {}}, {{"old news", "nothing"}, {2}}}, {"--wait", "3", "--every", "1", "verify"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // This is the whole of stderr: without --verbose and without a terminal, the waiting itself
  // leaves no output.
  EXPECT_EQ(r.err, "\nNo matching message found. \n\n");
  EXPECT_EQ(server->connections(), 3);
  EXPECT_GE(seconds(), 2.0);
  // The run ends when no further round fits and does not sleep out the rest of the 3 s.
  EXPECT_LT(seconds(), 3.0);
}

TEST_F(WaitTest, LoginDelayKeepsLoginsApart) {
  std::vector<std::string> caps = kCaps;
  caps.push_back("LOGIN-DELAY 3");
  Round first{kOld, {1}};
  first.capsAfterLogin = caps;
  Round second{kNew, {2}};
  second.capsAfterLogin = caps;
  // --every asks for 1 s and the server for 3 s; the longer one has to win.
  const ProcessResult r = run({first, second}, {"--wait", "10", "--every", "1", "--verbose", "verify"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "uid-2\n");
  EXPECT_NE(r.err.find("The server asks for LOGIN-DELAY 3: logging in again 3 s after the last login.\n"),
            std::string::npos)
      << r.err;
  EXPECT_GE(seconds(), 3.0);
  // A delay that leaves no time for another round ends the run after the first.
  SetUp();
  // The next login would be due after 3 s and the wait ends after 2 s, so one round is scripted
  // and the run must not wait for the rest.
  const ProcessResult shortWait = run({first}, {"--wait", "2", "--every", "1", "verify"});
  EXPECT_EQ(shortWait.exitStatus, 1) << shortWait.err;
  EXPECT_LT(seconds(), 2.0);
}

TEST_F(WaitTest, BrokenRoundsAreTriedAgain) {
  // TOP 1 is answered and TOP 2 is cut. Message 1 counts as judged and message 2 does not, hence
  // the {2} of the third round.
  Round lost{kNew, {1, 2}};
  lost.cutAtLastTop = true;
  Round busy{kNew, {}};
  busy.passReply = "-ERR [IN-USE] Mailbox locked by another session\r\n";
  // The first round breaks, the second meets a locked mailbox; the third reads what the first
  // did not finish.
  const ProcessResult r = run({lost, busy, {kNew, {2}}}, {"--wait", "30", "--every", "1", "--verbose", "verify"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "uid-2\n");
  // One line for each round tried again, and nothing else of the failures.
  EXPECT_NE(r.err.find("\nRound 1 broke (the connection was lost); trying again at the next round.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nRound 2 broke (the server refused the login: -ERR [IN-USE] Mailbox locked by another "
                       "session); trying again at the next round.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Server: -ERR"), std::string::npos) << r.err;
  EXPECT_EQ(tops(), (std::vector<std::string>{"TOP 1 125", "TOP 2 125", "TOP 2 125"}));
}

TEST_F(WaitTest, ALoginRefusedForBeingTooSoonWaitsTheDelayOfTheCapabilities) {
  Round early{kNew, {}};
  // Announced before the login, because a refused login leaves no later CAPA reply to learn the
  // delay from.
  early.capsBeforeLogin.push_back("LOGIN-DELAY 2");
  early.passReply = "-ERR [LOGIN-DELAY] Logged in too recently\r\n";
  const ProcessResult r = run({early, {kNew, {1, 2}}}, {"--wait", "30", "--every", "1", "verify"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "uid-2\n");
  EXPECT_GE(seconds(), 2.0);
}

TEST_F(WaitTest, ARefusedLoginEndsTheRunAtOnce) {
  Round refused{kNew, {}};
  // The code in brackets makes the difference: [IN-USE] in BrokenRoundsAreTriedAgain leads to
  // another round, [AUTH] ends the run.
  refused.passReply = "-ERR [AUTH] Invalid credentials\r\n";
  const ProcessResult r = run({{kOld, {1}}, refused}, {"--wait", "60", "--every", "1", "verify"});
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  // Explained as a run without --wait explains it.
  EXPECT_EQ(r.err,
            "tarvex: the server refused the login: -ERR [AUTH] Invalid credentials\n\nLogin to mailbox failed. Check "
            "--login parameters.\nAlso use --verbose to verify parameters were parsed properly.\n\n");
  EXPECT_EQ(server->connections(), 2);
  EXPECT_LT(seconds(), 5.0);
}

TEST_F(WaitTest, AMatchPrintedBeforeTheConnectionBreaksEndsTheRun) {
  Round lost{{"verify A", "other"}, {1, 2}};
  lost.cutAtLastTop = true;
  const ProcessResult r = run({lost}, {"--wait", "30", "--every", "1", "--range", "all", "verify"});
  // As a search without --wait ends: the match stays printed, the broken walk gives its code.
  EXPECT_EQ(r.exitStatus, 23) << r.err;
  EXPECT_EQ(r.out, "uid-1\n");
  EXPECT_EQ(server->connections(), 1);
  EXPECT_LT(seconds(), 5.0);
}

TEST_F(WaitTest, ALastRoundBrokenWhenTheTimePassesGivesItsCode) {
  // Rounds start at 0 and 1 s, and a third would come too late for the 2 s. The broken second
  // round therefore decides the result: 23, not the 1 of a search without a match.
  Round lost{kNew, {2}};
  lost.cutAtLastTop = true;
  const ProcessResult r = run({{kOld, {1}}, lost}, {"--wait", "2", "--every", "1", "verify"});
  EXPECT_EQ(r.exitStatus, 23) << r.err;
  EXPECT_EQ(r.err, "\nConnection to POP server lost.\n\n");
}

TEST_F(WaitTest, ARefusedConnectionIsTriedAgainAndExplainedAtTheEnd) {
  // A port bound but not listening refuses every connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so bind() lets the kernel choose a free one, and getsockname() then reads it
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      runTarvex({"-l", "127.0.0.1,u,p," + port, "--wait", "2", "--every", "1", "--verbose", "verify"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  const std::string cause = "127.0.0.1 refused the connection to port " + port;
  EXPECT_NE(r.err.find("\nRound 1 broke (" + cause + "); trying again at the next round.\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nRound 2 broke (" + cause + ")"), std::string::npos) << r.err;
  // The cause is explained once, for the round the run ended on.
  const std::size_t at = r.err.find("tarvex: " + cause + "\n\nLogin to mailbox failed.");
  EXPECT_NE(at, std::string::npos) << r.err;
  // find() returns the first occurrence; being equal to at, it shows that the explanation did not
  // appear before the final message.
  EXPECT_EQ(r.err.find("tarvex: " + cause), at) << r.err;
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.5);
}

TEST_F(WaitTest, TheFirstRoundMatchingIsTodaysSearch) {
  const ProcessResult r = run({{kNew, {1, 2}}}, {"--wait", "30", "--format", "summary", "verify"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // The fields are separated by tabs, and the second one is empty for this message.
  EXPECT_EQ(r.out, "uid-2\t\tshop@example.com\tPlease verify your address\n");
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(WaitTest, TheWaitingLineCountsDownOnATerminalAndGoes) {
  ProcessOptions o = tls().tarvexOptions();
  // Sends stderr to a terminal, so this test reads r.terminal where others read r.err.
  o.errOnTerminal = true;
  o.setEnv.emplace_back("TERM", "xterm");
  const ProcessResult r = run({{kOld, {1}}, {kNew, {2}}}, {"--wait", "30", "--every", "2", "verify"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.terminal;
  EXPECT_EQ(r.out, "uid-2\n");
  const std::string& t = r.terminal;
  // "\r\033[K" goes back to the start of the line and erases it, so each count replaces the one
  // before. With --every 2 the line must show 2 and then 1.
  const std::size_t two = t.find("\r\033[Ktarvex: waiting, next check in 2 s");
  const std::size_t one = t.find("\r\033[Ktarvex: waiting, next check in 1 s");
  EXPECT_NE(two, std::string::npos) << ::testing::PrintToString(t);
  EXPECT_NE(one, std::string::npos) << ::testing::PrintToString(t);
  EXPECT_LT(two, one);
  EXPECT_TRUE(t.ends_with("\r\033[K")) << ::testing::PrintToString(t);
}

TEST_F(WaitTest, ASignalWhileWaitingErasesTheLineAndEndsTheRun) {
  // Scripted and started by hand, because run() returns only after the client has ended. One round
  // is enough: --every 20 puts the second login far beyond the 1.5 s sleep that comes before the
  // signal.
  script({{kOld, {1}}});
  server->start();
  ProcessOptions o = tls().tarvexOptions();
  o.errOnTerminal = true;
  o.setEnv.emplace_back("TERM", "xterm");
  RunningProcess p(targetCommand(TARVEX_BINARY, {"-l", "127.0.0.1,u,p," + std::to_string(server->port()), "--wait",
                                                 "30", "--every", "20", "verify"}),
                   o);
  ASSERT_TRUE(p.started());
  EXPECT_TRUE(server->waitDone(kServerWaitMs));
  // The first round is over; the wait has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(p.pid(), SIGTERM);
  const ProcessResult r = p.finish();
  // The process must die of the signal itself and not turn it into an exit status, yet still erase
  // its line first.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_NE(r.terminal.find("tarvex: waiting, next check in "), std::string::npos)
      << ::testing::PrintToString(r.terminal);
  EXPECT_TRUE(r.terminal.ends_with("\r\033[K")) << ::testing::PrintToString(r.terminal);
}

}  // namespace
}  // namespace tarvex::test
