// The mailbox actions against a scripted server, for replies a real server will not give:
// refused or odd capabilities, broken listings, refused TOP and DELE. The server speaks TLS
// from the first byte on an OS-chosen loopback port, as any port but 110 requires.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/testca.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

// The same ten seconds serve as the scripted server's own wait and as the limit for WaitDone, so a
// session that never finishes ends as a failed expectation.
constexpr int32_t kServerWaitMs = 10000;
// TOP and UIDL are what the capability check looks for; the other lines are padding it must
// tolerate. PIPELINING is left out on purpose: without it tarvex reads the reply to one TOP before
// sending the next, and the scripts below pair each TOP with its reply in that order.
const std::vector<std::string> kGoodCaps = {"TOP", "USER", "UIDL", "SASL PLAIN"};

// A small message as TOP would return it.
std::vector<std::string> message(const std::string& from, const std::string& to, const std::string& subject,
                                 const std::vector<std::string>& body) {
  // The empty string is the blank line that separates headers from body, so it stays even when the
  // body is empty. There is no Date header, which is why views of such a message show the fallback
  // date.
  std::vector<std::string> lines = {"From: " + from, "To: " + to, "Subject: " + subject, ""};
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

// err without the verbose lines that name the TLS suite (which depends on the CPU) and the
// certificate's fingerprint (a fresh certificate each run) right after the opening line; a
// note in front when they are missing.
std::string withoutCipherLine(std::string err) {
  const std::string opening = "Opening mailbox...\n";
  const std::size_t at = err.find(opening + "TLS cipher suite: TLS_");
  if (at == std::string::npos) return "(no cipher suite line) " + err;
  const std::size_t line = at + opening.size();
  err.erase(line, err.find('\n', line) + 1 - line);
  const std::string fingerprint = "TLS certificate SHA-256: ";
  if (err.compare(line, fingerprint.size(), fingerprint) != 0) return "(no fingerprint line) " + err;
  err.erase(line, err.find('\n', line) + 1 - line);
  return err;
}

class FakeMailboxTest : public ::testing::Test {
 protected:
  static const TlsTestEnv& tls() { return TlsTestEnv::shared(); }

  // A fatal failure here keeps gtest from running the test body, so no test goes on without
  // certificates or a listening server.
  void SetUp() override {
    ASSERT_TRUE(tls().ok()) << tls().error();
    newServer();
  }

  // A server of its own for each case of a table: its own script, transcript and port.
  void newServer() {
    server = std::make_unique<FakePop3Server>(tls().serverOptions(true, kServerWaitMs));
    ASSERT_TRUE(server->listenError().empty()) << server->listenError();
  }

  // Greeting, CAPA, USER/PASS and the second CAPA with the given capability lines.
  FakePop3Server& login(const std::vector<std::string>& caps = kGoodCaps) { return server->login({.caps = caps}); }
  FakePop3Server& loginAndList(const std::vector<std::string>& listing) {
    return server->login({.caps = kGoodCaps, .listing = listing});
  }

  std::vector<std::string> loginArgs() const { return {"-l", "127.0.0.1,u,p," + std::to_string(server->port())}; }

  ProcessOptions env() const { return tls().tarvexOptions(); }

  // Starts the script, runs tarvex with the login and args, and waits for the server.
  ProcessResult run(std::vector<std::string> args) {
    server->start();
    std::vector<std::string> all = loginArgs();
    all.insert(all.end(), args.begin(), args.end());
    ProcessResult r = runTarvex(all, env());
    EXPECT_TRUE(server->waitDone(kServerWaitMs));
    EXPECT_TRUE(server->failures().empty()) << ::testing::PrintToString(server->failures());
    return r;
  }

  // The commands sent after the login's second CAPA.
  std::vector<std::string> afterLogin() const {
    std::vector<std::string> t = server->transcript();
    const std::size_t loginCommands = 4;
    if (t.size() <= loginCommands) return {};
    return {t.begin() + loginCommands, t.end()};
  }

  std::unique_ptr<FakePop3Server> server;
};

TEST_F(FakeMailboxTest, CapaRefusedEndsWithCode11) {
  // A server without CAPA: the login goes on (no STLS needed here), the check fails.
  server->line("+OK fake ready")
      .reply("CAPA", "-ERR unknown command\r\n")
      .reply("USER u", "+OK\r\n")
      .reply("PASS p", "+OK\r\n")
      .reply("CAPA", "-ERR unknown command\r\n");
  const ProcessResult r = run({"word"});
  EXPECT_EQ(r.exitStatus, 11) << r.err;
  EXPECT_NE(r.err.find("POP3 Server must support the CAPA and UIDL commands."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(afterLogin(), std::vector<std::string>{}) << "nothing, not even QUIT, after the failed check";
}

TEST_F(FakeMailboxTest, PlainTextServerOnAnotherPortFailsTheHandshake) {
  // Any port but 110 means TLS from the first byte; a plain greeting is no TLS handshake.
  FakePop3Server::Options o;
  o.waitMs = kServerWaitMs;
  server = std::make_unique<FakePop3Server>(o);
  server->line("+OK plain ready");
  const ProcessResult r = run({"word"});
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  // Only the TLS client hello went out: no command, and so no password, in plain text.
  EXPECT_EQ(server->rawReceived().find("CAPA"), std::string::npos);
  EXPECT_EQ(server->rawReceived().find("USER"), std::string::npos);
}

TEST_F(FakeMailboxTest, CapabilityLinesAreWholeAndCaseBlind) {
  struct Case {
    std::vector<std::string> caps;
    int exit;
  };
  // An accepted set reaches UIDL; the empty listing then ends the find with 1.
  // clang-format off
  const std::vector<Case> cases = {
      {{"UIDL", "TOP"}, 1},
      {{"uidl", "top"}, 1},
      {{"Uidl", "tOp", "PIPELINING"}, 1},
      {{"USER", "TOP"}, 11},
      {{"UIDL "}, 11},
      {{"UIDL x", "TOP"}, 11},
      {{"UIDL"}, 15},
      {{"UIDL", "TOP 1"}, 15},
      {{"UIDL", "TOP "}, 15},
      {{"UIDL", "TOPX"}, 15},
      {{"TOP"}, 11},  // UIDL is checked first
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    newServer();
    login(cases[i].caps);
    if (cases[i].exit == 1) server->reply("UIDL", multiLineReply({}));
    const ProcessResult r = run({"word"});
    EXPECT_EQ(r.exitStatus, cases[i].exit) << "case " << i << "\n" << r.err;
    const std::string want = cases[i].exit == 15   ? "POP2 server must support TOP command."
                             : cases[i].exit == 11 ? "POP3 Server must support the CAPA and UIDL commands."
                                                   : "No matching message found. ";
    EXPECT_NE(r.err.find(want), std::string::npos) << "case " << i << "\n" << r.err;
  }
}

TEST_F(FakeMailboxTest, UidlRefusedOrCutOffEndsWithCode12) {
  login().reply("UIDL", "-ERR not now\r\n");
  ProcessResult r = run({"word"});
  EXPECT_EQ(r.exitStatus, 12) << r.err;
  EXPECT_NE(r.err.find("UIDL command to POP server failed."), std::string::npos) << r.err;

  newServer();
  login().expect("UIDL").send("+OK\r\n1 aaa\r\n").close();
  r = run({"word"});
  EXPECT_EQ(r.exitStatus, 12) << r.err;
}

// A line that is not two fields, or whose number str_to_int does not read as a positive
// number (a TOP of it would name no listed message), is refused before any TOP.
TEST_F(FakeMailboxTest, BadListingLineEndsWithCode20AndTheLine) {
  const std::vector<std::string> bad = {"1",    "1  abc", "1 abc ", "1 abc def", " 1 abc",         "",
                                        " abc", "0 abc",  "-2 abc", "x abc",     "99999999999 abc"};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    newServer();
    loginAndList({"1 good", bad[i], "3 later"});
    const ProcessResult r = run({"word"});
    EXPECT_EQ(r.exitStatus, 20) << "case " << i << "\n" << r.err;
    EXPECT_NE(r.err.find("\nPOP UIDL command returned something unexpected: " + bad[i] + "\n"), std::string::npos)
        << "case " << i << "\n"
        << r.err;
    EXPECT_EQ(afterLogin(), std::vector<std::string>{"UIDL"}) << "case " << i << ": no TOP before the listing is whole";
  }
}

// The number is read once with str_to_int's rules: TOP sends what they make of it, while
// the verbose trace shows it as listed.
TEST_F(FakeMailboxTest, ListedNumberIsSentAsReadAndTracedAsListed) {
  loginAndList({"$1F uid-a"})
      .reply("TOP 31 125", multiLineReply(message("a@b", "c@d", "word", {})))
      .reply("QUIT", "+OK\r\n");
  const ProcessResult r = run({"word", "--verbose"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "uid-a\n");
  EXPECT_NE(r.err.find("\nProcessing msg $1F (uid-a): \n"), std::string::npos) << r.err;
}

// A record holds for the size LIST gave: a UID the server gives to another message is read
// again, and a refused LIST leaves the search to the server, recording nothing.
TEST_F(FakeMailboxTest, IndexRecordHoldsOnlyForTheListedSize) {
  TempDir dir;
  const std::string index = dir.file("i.db");
  struct Step {
    const char* name;
    std::string listReply;  // the LIST reply
    std::string subject;    // of the TOP reply, when one is expected
    std::string search;
    std::string out;
  };
  const std::vector<Step> steps = {
      {"first seen", multiLineReply({"1 100"}), "old word", "word", "a\n"},
      {"known", multiLineReply({"1 100"}), "", "old", "a\n"},
      {"the UID now names another message", multiLineReply({"1 200"}), "new text", "word", ""},
      {"that one is known now", multiLineReply({"1 200"}), "", "new", "a\n"},
      {"LIST refused", "-ERR not now\r\n", "other", "other", "a\n"},
      {"still the record of before", multiLineReply({"1 200"}), "", "new", "a\n"},
  };
  // Records are the mailbox's at its host and port: every step's server takes the first's port.
  const uint16_t port = server->port();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    server.reset();
    FakePop3Server::Options o = tls().serverOptions(true, kServerWaitMs);
    o.port = port;
    server = std::make_unique<FakePop3Server>(o);
    ASSERT_TRUE(server->listenError().empty()) << server->listenError();
    loginAndList({"1 a"}).reply("LIST", step.listReply);
    std::vector<std::string> want = {"UIDL", "LIST"};
    if (!step.subject.empty()) {
      server->reply("TOP 1 125", multiLineReply(message("x@y", "z@w", step.subject, {})));
      want.push_back("TOP 1 125");
    }
    if (!step.out.empty()) {
      server->reply("QUIT", "+OK\r\n");
      want.push_back("QUIT");
    }
    const ProcessResult r = run({step.search, "--cache", index});
    EXPECT_EQ(r.out, step.out) << r.err;
    EXPECT_EQ(r.exitStatus, step.out.empty() ? 1 : 0) << r.err;
    EXPECT_EQ(afterLogin(), want);
  }
}

// LIST in another order than UIDL still gives each message its own size: the second run
// knows both messages and sends no TOP.
TEST_F(FakeMailboxTest, ListSizesAreMatchedByNumber) {
  TempDir dir;
  const std::string index = dir.file("i.db");
  const uint16_t port = server->port();
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second run" : "first run");
    server.reset();
    FakePop3Server::Options o = tls().serverOptions(true, kServerWaitMs);
    o.port = port;
    server = std::make_unique<FakePop3Server>(o);
    ASSERT_TRUE(server->listenError().empty()) << server->listenError();
    loginAndList({"1 a", "2 b"}).reply("LIST", multiLineReply({"2 200", "1 100"}));
    if (!second) {
      server->reply("TOP 1 125", multiLineReply(message("x@y", "z@w", "one", {})))
          .reply("TOP 2 125", multiLineReply(message("x@y", "z@w", "two word", {})));
    }
    server->reply("QUIT", "+OK\r\n");
    const ProcessResult r = run({"word", "--cache", index, "-r", "all"});
    EXPECT_EQ(r.out, "b\n") << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
}

TEST_F(FakeMailboxTest, EmptyMailboxMatchesNothingForEveryAction) {
  const std::vector<std::vector<std::string>> runs = {{"word"}, {""}, {"-v", "uid1"}, {"-d", "uid1"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    newServer();
    loginAndList({});
    const ProcessResult r = run(runs[i]);
    EXPECT_EQ(r.exitStatus, 1) << "case " << i << "\n" << r.err;
    EXPECT_EQ(r.out, "") << "case " << i;
    EXPECT_EQ(afterLogin(), std::vector<std::string>{"UIDL"}) << "case " << i << ": no QUIT after a failed search";
  }
}

TEST_F(FakeMailboxTest, RefusedTopJudgesTheMessageOnNoLines) {
  // With no criteria the empty message matches; a search string needs a subject or body.
  loginAndList({"1 a", "2 b"}).reply("TOP 1 125", "-ERR gone\r\n").reply("QUIT", "+OK\r\n");
  ProcessResult r = run({});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "a\n");

  newServer();
  loginAndList({"1 a", "2 b"})
      .reply("TOP 1 125", "-ERR gone\r\n")
      .reply("TOP 2 125", multiLineReply(message("x@example.com", "y@example.com", "apples", {"pears"})))
      .reply("QUIT", "+OK\r\n");
  r = run({"pears"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "b\n");

  // A reply cut off by the connection is no refusal: it is not judged, the run ends with 23.
  newServer();
  loginAndList({"1 a"}).expect("TOP 1 125").send("+OK\r\nSubject: apples\r\n\r\nbody\r\n").close();
  r = run({"-r", "all", "apples"});
  EXPECT_EQ(r.exitStatus, 23) << r.err;
  EXPECT_NE(r.err.find("Connection to POP server lost."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(FakeMailboxTest, CaseFoldingTouchesAsciiLettersOnly) {
  // Long enough that the folding runs over whole words as well as the tail; the bytes around
  // A..Z ('@' and '[') and Latin-1 capitals must come through unchanged.
  const std::string subject = "Re: \xC0\xC9\xDE Quarterly @[Report] ABCXYZ tail";
  struct Case {
    std::string search;
    bool match;
  };
  const std::vector<Case> cases = {
      {"quarterly", true},          {"QUARTERLY @[REPORT]", true}, {"abcxyz", true},        {"`{report", false},
      {"@[report]", true},          {"\xC0\xC9\xDE", true},        {"\xE0\xE9\xFE", false}, {"TAIL", true},
      {"re: \xC0\xC9\xDE q", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    newServer();
    loginAndList({"1 a"}).reply("TOP 1 125", multiLineReply({"Subject: " + subject, "", "body"}));
    if (cases[i].match) server->reply("QUIT", "+OK\r\n");
    const ProcessResult r = run({"-s", cases[i].search});
    EXPECT_EQ(r.exitStatus, cases[i].match ? 0 : 1) << "case " << i << "\n" << r.err;
  }
}

TEST_F(FakeMailboxTest, FirstStopsAtTheFirstMatchAllWalksEverything) {
  const auto m1 = multiLineReply(message("x@example.com", "y@example.com", "one", {"nothing"}));
  const auto m2 = multiLineReply(message("x@example.com", "y@example.com", "two", {"a Needle here"}));
  const auto m3 = multiLineReply(message("x@example.com", "y@example.com", "NEEDLE in subject", {}));
  loginAndList({"1 u1", "2 u2", "3 u3"}).reply("TOP 1 125", m1).reply("TOP 2 125", m2).reply("QUIT", "+OK\r\n");
  ProcessResult r = run({"needle"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "u2\n");
  EXPECT_EQ(afterLogin(), (std::vector<std::string>{"UIDL", "TOP 1 125", "TOP 2 125", "QUIT"}));

  newServer();
  loginAndList({"1 u1", "2 u2", "3 u3"})
      .reply("TOP 1 125", m1)
      .reply("TOP 2 125", m2)
      .reply("TOP 3 125", m3)
      .reply("QUIT", "+OK\r\n");
  r = run({"--range", "all", "needle"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "u2\nu3\n");
}

TEST_F(FakeMailboxTest, MaxSizeSetsTheTopLineCount) {
  struct Case {
    std::string maxSize;
    std::string top;
  };
  const std::vector<Case> cases = {
      {"0", "TOP 1 0"}, {"1", "TOP 1 12"}, {"7", "TOP 1 87"}, {"-1", "TOP 1 -12"}, {"2147483", "TOP 1 26843537"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    newServer();
    loginAndList({"1 a"}).reply(cases[i].top, multiLineReply({"Subject: s", ""})).reply("QUIT", "+OK\r\n");
    const ProcessResult r = run({"-m", cases[i].maxSize});
    EXPECT_EQ(r.exitStatus, 0) << "case " << i << "\n" << r.err;
    EXPECT_EQ(r.out, "a\n") << "case " << i;
  }
}

TEST_F(FakeMailboxTest, MaxSizeBeyond32BitsEndsBeforeAnyConnection) {
  for (const std::string size : {"2147484", "-2147484", "2000000000"}) {
    newServer();
    server->line("+OK fake ready");
    server->start();
    std::vector<std::string> args = loginArgs();
    args.insert(args.end(), {"-m", size, "word"});
    const ProcessResult r = runTarvex(args, env());
    EXPECT_EQ(r.exitStatus, 14) << size << "\n" << r.err;
    EXPECT_NE(r.err.find("Unable to parse --maxsize subparm: " + size + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(server->connections(), 0) << size;
  }
}

TEST_F(FakeMailboxTest, DeleteSendsTopDeleQuitInOrder) {
  loginAndList({"1 a", "7 target", "9 b"})
      .reply("TOP 7 125", multiLineReply(message("x@example.com", "y@example.com", "bye", {"text"})))
      .reply("DELE 7", "+OK marked\r\n")
      .reply("QUIT", "+OK\r\n");
  const ProcessResult r = run({"-d", "target"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(afterLogin(), (std::vector<std::string>{"UIDL", "TOP 7 125", "DELE 7", "QUIT"}));
}

TEST_F(FakeMailboxTest, RefusedDeleEndsWith17AndSendsNoQuit) {
  loginAndList({"1 target"})
      .reply("TOP 1 125", "-ERR no top today\r\n")  // a refused TOP does not stop the DELE
      .reply("DELE 1", "-ERR locked\r\n");
  const ProcessResult r = run({"-d", "target"});
  EXPECT_EQ(r.exitStatus, 17) << r.err;
  EXPECT_NE(r.err.find("Unable to delete message from POP server."), std::string::npos) << r.err;
  EXPECT_EQ(afterLogin(), (std::vector<std::string>{"UIDL", "TOP 1 125", "DELE 1"}));
}

TEST_F(FakeMailboxTest, AReplyEndedEarlyPutsTheStreamOutOfStepNotOnTheNextMessage) {
  // An unstuffed "." ends TOP 1 early; its remaining lines would be read as the replies to
  // later commands, and a later message judged on them. The first such line is no status.
  loginAndList({"1 u1", "2 u2", "3 u3"})
      .reply("TOP 1 125", "+OK\r\nSubject: one\r\n\r\nbody\r\n.\r\nthe needle of one\r\n.\r\n")
      .expect("TOP 2 125")
      .send(multiLineReply(message("x@example.com", "y@example.com", "two", {"plain"})));
  const ProcessResult r = run({"-r", "all", "needle"});
  EXPECT_EQ(r.exitStatus, 23) << r.err;
  EXPECT_EQ(r.out, "") << "no UID of a message that does not hold the string";
  EXPECT_EQ(afterLogin(), (std::vector<std::string>{"UIDL", "TOP 1 125", "TOP 2 125"}));
}

TEST_F(FakeMailboxTest, ADeleteSucceedsOnlyWhenQuitCommitsIt) {
  // The server removes a marked message only once it has answered QUIT with +OK.
  const std::string top = multiLineReply(message("x@example.com", "y@example.com", "bye", {"text"}));
  struct Case {
    const char* what;
    std::string deleReply;  // "" : the connection closes instead
    std::string quitReply;  // "" : the connection closes instead; unused when DELE's is lost
    int exit;
    std::vector<std::string> sent;
  };
  const std::vector<std::string> withQuit = {"UIDL", "TOP 1 125", "DELE 1", "QUIT"};
  const std::vector<std::string> noQuit = {"UIDL", "TOP 1 125", "DELE 1"};
  const std::vector<Case> cases = {
      {"committed", "+OK\r\n", "+OK bye\r\n", 0, withQuit},
      {"QUIT refused", "+OK\r\n", "-ERR some deleted messages not removed\r\n", 17, withQuit},
      {"QUIT reply lost", "+OK\r\n", "", 17, withQuit},
      {"QUIT reply cut", "+OK\r\n", "+O", 17, withQuit},
      {"QUIT reply out of step", "+OK\r\n", "bye\r\n", 17, withQuit},
      // A multi-line reply to DELE leaves a data line where QUIT's status line belongs.
      {"DELE answered with data lines", "+OK\r\n1 x\r\n.\r\n", "+OK\r\n", 17, withQuit},
      {"DELE refused", "-ERR locked\r\n", "", 17, noQuit},
      {"DELE reply lost", "", "", 23, noQuit},
      {"DELE reply out of step", "1 x\r\n", "", 23, noQuit},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    newServer();
    loginAndList({"1 target"}).reply("TOP 1 125", top).expect("DELE 1");
    if (k.deleReply.empty()) {
      server->close();
    } else {
      server->send(k.deleReply);
      if (k.sent.size() == withQuit.size()) {
        server->expect("QUIT");
        if (!k.quitReply.empty()) server->send(k.quitReply);
        server->close();
      }
    }
    const ProcessResult r = run({"-d", "target"});
    EXPECT_EQ(r.exitStatus, k.exit) << k.what << "\n" << r.err;
    if (k.exit == 17) {
      EXPECT_NE(r.err.find("Unable to delete message from POP server."), std::string::npos) << k.what << r.err;
    }
    if (k.exit == 23) {
      EXPECT_NE(r.err.find("Connection to POP server lost."), std::string::npos) << k.what << r.err;
    }
    EXPECT_EQ(afterLogin(), k.sent) << k.what;
  }
}

TEST_F(FakeMailboxTest, QuitAfterFindOrViewIsLostOnlyWhenItsReplyIs) {
  const std::string top = multiLineReply(message("x@example.com", "y@example.com", "hello", {"text"}));
  struct Case {
    std::vector<std::string> args;
    std::string quitReply;  // "" : the connection closes instead
    int exit;
    std::string out;
  };
  const std::string view = "From: x@example.com\nTo: y@example.com\nSubject: hello\nDate: 30-12-99\n\ntext\n";
  const std::vector<Case> cases = {
      {{"hello"}, "-ERR whatever\r\n", 0, "a\n"},
      {{"hello"}, "", 23, "a\n"},
      {{"-v", "a"}, "-ERR whatever\r\n", 0, view},
      {{"-v", "a"}, "", 23, view},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    newServer();
    loginAndList({"1 a"}).reply("TOP 1 125", top).expect("QUIT");
    if (!cases[i].quitReply.empty()) server->send(cases[i].quitReply);
    server->close();
    const ProcessResult r = run(cases[i].args);
    EXPECT_EQ(r.exitStatus, cases[i].exit) << "case " << i << "\n" << r.err;
    EXPECT_EQ(r.out, cases[i].out) << "case " << i;
  }
}

TEST_F(FakeMailboxTest, UidLookupIsExact) {
  for (const std::string uid : {"Target", "TARGET", "targe", "targets"}) {
    newServer();
    loginAndList({"1 target"});
    const ProcessResult r = run({"-v", uid});
    EXPECT_EQ(r.exitStatus, 1) << "'" << uid << "'\n" << r.err;
    EXPECT_EQ(afterLogin(), std::vector<std::string>{"UIDL"}) << "'" << uid << "'";
  }
}

TEST_F(FakeMailboxTest, VerboseFindWritesEveryProgressLineInOrder) {
  loginAndList({"1 u1", "2 u2", "3 u3"})
      .reply("TOP 1 125", multiLineReply({"From: Ann <ann@example.com>", "To: bob@example.com, carl@example.com",
                                          "Subject: hi", "", "nothing to see"}))
      .reply("TOP 2 125", multiLineReply({"Subject: picture", "Content-Type: image/png", "", "iVBOR"}))
      .reply("TOP 3 125", multiLineReply({"From: Dan", "Subject: other", "", "the word"}))
      .reply("QUIT", "+OK\r\n");
  const ProcessResult r = run({"--verbose", "word"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "u3\n");
  const std::string want =
      "Opening mailbox...\n"
      "Getting list of messages on server...\n"
      "Searching messages for match...\n"
      "Processing msg 1 (u1): \n"
      "  from:       Ann <ann@example.com>\n"
      "  to:         bob@example.com\n"
      "  subject:    hi\n"
      "Processing msg 2 (u2): \n"
      "  from:       \n"
      "  to:         \n"
      "  subject:    picture\n"
      "  This msg has no Mime message part.\n"
      "Processing msg 3 (u3): \n"
      "  from:       Dan\n"
      "  to:         \n"
      "  subject:    other\n"
      "  MATCH FOUND.\n";
  const std::size_t at = r.err.find("Opening mailbox...");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(withoutCipherLine(r.err.substr(at)), want);
}

TEST_F(FakeMailboxTest, VerboseDeleteShowsTheMessageBeforeDele) {
  loginAndList({"4 x9"})
      .reply("TOP 4 125", multiLineReply({"From: Ann", "To: Bob, Carl", "Subject: old", "", "body"}))
      .reply("DELE 4", "+OK\r\n")
      .reply("QUIT", "+OK\r\n");
  const ProcessResult r = run({"--verbose", "-d", "x9"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string want =
      "Opening mailbox...\n"
      "Getting list of messages on server...\n"
      "Searching messages for matching uid.\n"
      "  uid:        x9\n"
      "  from:       Ann\n"
      "  to:         Bob\n"
      "  subject:    old\n"
      "\n";
  const std::size_t at = r.err.find("Opening mailbox...");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(withoutCipherLine(r.err.substr(at)), want);
}

TEST_F(FakeMailboxTest, ViewOfAMessageWithoutTextPartPrintsNothing) {
  loginAndList({"1 pdf"})
      .reply("TOP 1 125",
             multiLineReply({"From: Ann", "Subject: contract", "Content-Type: application/pdf", "", "JVBERi0xLjQK"}))
      .reply("QUIT", "+OK\r\n");
  const ProcessResult r = run({"--verbose", "-v", "pdf"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string tail =
      "  subject:    contract\n"
      "\n"
      "  This msg has no Mime message part.\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

TEST_F(FakeMailboxTest, ViewAfterARefusedTopShowsNothingAndEndsWithNoMatch) {
  // Ended as a UID that is not listed ends it: without QUIT, as nothing waits to be committed.
  loginAndList({"1 gone"}).reply("TOP 1 125", "-ERR no such message\r\n");
  const ProcessResult r = run({"-v", "gone"});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(FakeMailboxTest, EachMatchReachesThePipeWhileTheWalkGoesOn) {
  constexpr int32_t kStallMs = 2500;
  loginAndList({"1 first", "2 second"})
      .reply("TOP 1 125", multiLineReply({"Subject: match", ""}))
      .expect("TOP 2 125")
      .stall(kStallMs)
      .send(multiLineReply({"Subject: match", ""}))
      .reply("QUIT", "+OK\r\n");
  server->start();

  std::vector<std::string> args = loginArgs();
  args.insert(args.end(), {"-r", "all", "match"});
  RunningProcess child(targetCommand(TARVEX_BINARY, args), env());
  ASSERT_TRUE(child.started());

  const auto start = std::chrono::steady_clock::now();
  const bool early = child.readUntil("first\n", std::chrono::milliseconds(kStallMs));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(early) << "first UID not seen before the stalled reply; got '" << child.out() << "'";
  EXPECT_LT(waited, std::chrono::milliseconds(kStallMs)) << "the first UID waited for the second message";
  EXPECT_TRUE(child.readUntil("second\n", std::chrono::milliseconds(kServerWaitMs))) << child.out();
  const ProcessResult r = child.finish();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "first\nsecond\n");
  EXPECT_TRUE(server->waitDone(kServerWaitMs));
}

}  // namespace
}  // namespace tarvex::test
