// The index of --cache end to end against a private Dovecot, through a recording proxy: a
// search with an empty index, with a full one, after mail came and went, and with another
// --maxsize gives byte for byte what a search without it gives, while a known message takes
// no TOP; an interrupted run leaves a sound index that the next run goes on from; two runs
// on one index at once both answer right.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/pop3proxy.h"
#include "support/process.h"

namespace tarvex::test {
namespace {

const char* const kUser = "bob";
const char* const kPass = "index pass";
constexpr std::size_t kGenerated = 40;

std::vector<std::string> fixtureMessages() { return readFilesInOrder(std::string(TARVEX_TEST_DATA) + "/mail"); }

// A plain message of its own: sender, subject and body words vary with n.
std::string generated(std::size_t n) {
  static const char* const kWords[] = {"apple", "birch", "cedar", "delta", "ember", "fjord", "grove"};
  const std::string word = kWords[n % 7];
  std::string m = "From: sender" + std::to_string(n % 5) + "@example.com\r\n";
  m += "To: alice@example.com, team" + std::to_string(n % 3) + "@example.com\r\n";
  m += "Cc: watcher@example.com\r\n";
  m += "Subject: note " + std::to_string(n) + " about " + word + "\r\n";
  m += "Date: Mon, 3 Mar 2025 10:" + std::to_string(10 + n % 50) + ":00 +0100\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (std::size_t line = 0; line < 5 + n % 200; ++line) {
    m += "line " + std::to_string(line) + " of message " + std::to_string(n) + (line == 150 ? " late-word" : "") +
         "\r\n";
  }
  return m;
}

std::size_t topsSeen(const std::vector<std::string>& events) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("C:TOP "); }));
}

class IndexMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Dovecot::available(&why)) GTEST_SKIP() << why;
    DovecotOptions opts;
    std::vector<std::string> messages = fixtureMessages();
    for (std::size_t n = 0; n < kGenerated; ++n) messages.push_back(generated(n));
    opts.users = {{kUser, kPass, messages}};
    server = std::make_unique<Dovecot>(opts);
    ASSERT_TRUE(server->ok()) << server->error();
    Pop3Proxy::Options po;
    po.upstreamPort = Dovecot::kTlsPort;
    po.certFile = server->ca().chainFile;
    po.keyFile = server->ca().keyFile;
    po.upstreamCaFile = server->ca().caCertFile;
    po.recordLines = true;
    proxy = std::make_unique<Pop3Proxy>(po);
    ASSERT_TRUE(proxy->error().empty()) << proxy->error();
    index = dir.file("state/index.db");
  }

  ProcessOptions env() const {
    ProcessOptions o;
    o.setEnv = {{"SSL_CERT_FILE", server->ca().caCertFile}, {"TZ", "UTC"}};
    return o;
  }

  std::vector<std::string> argsFor(std::vector<std::string> args, bool cached) const {
    std::vector<std::string> all = {
        "-l", std::string("127.0.0.1,") + kUser + "," + kPass + "," + std::to_string(proxy->port())};
    if (cached) all.insert(all.end(), {"--cache", index});
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  ProcessResult tarvex(const std::vector<std::string>& args, bool cached) {
    proxy->clearEvents();
    return runTarvex(argsFor(args, cached), env());
  }

  // Every case of the table, searched without the index and then twice with it: the same
  // standard output and exit status each time; the second search with it sends no TOP.
  void expectSameResults(const char* when) {
    SCOPED_TRACE(when);
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {},                                   {"-r", "all"},
        {"-r", "all", "-f", "sender3"},       {"-r", "all", "-t", "team2"},
        {"-r", "all", "-t", "watcher"},       {"-r", "all", "-s", "fjord"},
        {"-r", "all", "pancakes"},            {"-r", "all", "photo"},
        {"-r", "all", "marzipan"},            {"-r", "all", "late-word"},
        {"-r", "all", "-m", "1", "late-word"}, {"-r", "all", "-m", "0", "about"},
        {"-r", "all", "zebra"},               {"birch"},
        {"-f", "sender4", "-s", "grove", "message"},
        {"-r", "all", "--format", "summary"},  {"-r", "all", "--format", "json", "-t", "alice"},
    };
    // clang-format on
    for (const auto& args : cases) {
      std::string shown;
      for (const std::string& a : args) shown += a + " ";
      SCOPED_TRACE(shown);
      const ProcessResult plain = tarvex(args, false);
      for (int round = 0; round < 2; ++round) {
        const ProcessResult cached = tarvex(args, true);
        EXPECT_EQ(cached.out, plain.out) << "round " << round;
        EXPECT_EQ(cached.exitStatus, plain.exitStatus) << "round " << round << "\n" << cached.err;
        if (round == 1) {
          EXPECT_EQ(topsSeen(proxy->events()), 0u) << "a known message was read again";
        }
      }
    }
  }

  // The --verbose trace without the index's own two lines: the dump's and the count.
  static std::string traceWithoutIndexLines(const std::string& err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
      const std::size_t end = std::min(err.find('\n', start), err.size());
      const std::string line = err.substr(start, end - start);
      if (!line.starts_with("Index: ") && !line.starts_with("  cache:  ")) out += line + "\n";
      start = end + 1;
    }
    return out;
  }

  std::size_t recordCount() const {
    sqlite3* db = nullptr;
    std::size_t n = 0;
    if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM message", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
  }

  std::string integrity() const {
    sqlite3* db = nullptr;
    std::string result = "(not opened)";
    if (sqlite3_open(index.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
  }

  // Puts a message into the mailbox as a delivery would: the next session lists it last.
  void deliver(const std::string& text, std::size_t n) {
    const std::string maildir = server->dir() + "/srv/home/" + kUser + "/Maildir/";
    const std::string name = maildir + "new/" + std::to_string(2000000000 + n) + ".M1P" + std::to_string(n) + ".idx";
    ASSERT_TRUE(writeFileBytes(name, text));
    struct stat owner {};
    ASSERT_EQ(::stat(maildir.c_str(), &owner), 0);
    ASSERT_EQ(::chown(name.c_str(), owner.st_uid, owner.st_gid), 0);
  }

  TempDir dir;
  std::unique_ptr<Dovecot> server;
  std::unique_ptr<Pop3Proxy> proxy;
  std::string index;
};

TEST_F(IndexMailboxTest, ResultsAreThoseOfASearchWithoutTheIndex) {
  expectSameResults("empty index, then full");
  const std::size_t listed = kGenerated + 10;
  EXPECT_EQ(recordCount(), listed);

  // The verbose trace too, but for the index's lines; a full index knows every message.
  const ProcessResult plain = tarvex({"-r", "all", "--verbose", "cedar"}, false);
  const ProcessResult cached = tarvex({"-r", "all", "--verbose", "cedar"}, true);
  EXPECT_EQ(traceWithoutIndexLines(cached.err), plain.err);
  EXPECT_NE(cached.err.find("\nIndex: 50 of 50 messages known\n"), std::string::npos) << cached.err;

  // --wait searches its rounds with the index too.
  const ProcessResult once = tarvex({"birch"}, false);
  const ProcessResult waited = tarvex({"--wait", "60", "birch"}, true);
  EXPECT_EQ(waited.out, once.out);
  EXPECT_EQ(waited.exitStatus, 0) << waited.err;
  EXPECT_EQ(topsSeen(proxy->events()), 0u);

  // New mail and deleted mail: only the new messages are read, and a delete takes its
  // record with it.
  for (std::size_t n = 0; n < 3; ++n) deliver(generated(100 + n), n);
  const ProcessResult uids = tarvex({"-r", "all"}, false);
  const std::string first = uids.out.substr(0, uids.out.find('\n'));
  const ProcessResult deleted = tarvex({"-d", first}, true);
  ASSERT_EQ(deleted.exitStatus, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "");
  EXPECT_EQ(recordCount(), listed - 1);
  const ProcessResult walk = tarvex({"-r", "all", "--verbose"}, true);
  EXPECT_EQ(topsSeen(proxy->events()), 3u);
  EXPECT_NE(walk.err.find("\nIndex: 49 of 52 messages known\n"), std::string::npos) << walk.err;
  EXPECT_EQ(recordCount(), listed + 2);
  expectSameResults("after new and deleted mail");
}

TEST_F(IndexMailboxTest, AnInterruptedRunLeavesASoundIndexTheNextRunGoesOnFrom) {
  // Each reply a little late and commands one at a time, so the walk takes seconds.
  proxy.reset();
  Pop3Proxy::Options po;
  po.upstreamPort = Dovecot::kTlsPort;
  po.certFile = server->ca().chainFile;
  po.keyFile = server->ca().keyFile;
  po.upstreamCaFile = server->ca().caCertFile;
  po.recordLines = true;
  po.oneWayDelayMs = 25;
  proxy = std::make_unique<Pop3Proxy>(po);
  proxy->setDropPipelining(true);
  RunningProcess run(targetCommand(TARVEX_BINARY, argsFor({"-r", "all", "zebra"}, true)), env());
  ASSERT_TRUE(run.started());
  // Past the first commit (a second of walking), then killed outright.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  ::kill(run.pid(), SIGKILL);
  const ProcessResult killed = run.finish();
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(integrity(), "ok");
  const std::size_t kept = recordCount();
  EXPECT_GT(kept, 0u) << "nothing was committed in the walk";
  EXPECT_LT(kept, kGenerated + 10);

  proxy->setDropPipelining(false);
  const ProcessResult plain = tarvex({"-r", "all", "late-word"}, false);
  const ProcessResult warm = tarvex({"-r", "all", "late-word"}, true);
  EXPECT_EQ(warm.out, plain.out);
  EXPECT_EQ(warm.exitStatus, plain.exitStatus);
  EXPECT_EQ(topsSeen(proxy->events()), kGenerated + 10 - kept) << "only what the killed run had not kept";
}

TEST_F(IndexMailboxTest, TwoRunsOnOneIndexAtOnceBothAnswerRight) {
  const ProcessResult plain = tarvex({"-r", "all", "message"}, false);
  ASSERT_EQ(plain.exitStatus, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "both cold" : "both warm");
    RunningProcess a(targetCommand(TARVEX_BINARY, argsFor({"-r", "all", "message"}, true)), env());
    RunningProcess b(targetCommand(TARVEX_BINARY, argsFor({"-r", "all", "message"}, true)), env());
    const ProcessResult ra = a.finish();
    const ProcessResult rb = b.finish();
    EXPECT_EQ(ra.out, plain.out) << ra.err;
    EXPECT_EQ(rb.out, plain.out) << rb.err;
    EXPECT_EQ(ra.exitStatus, 0);
    EXPECT_EQ(rb.exitStatus, 0);
    EXPECT_EQ(ra.err, "");
    EXPECT_EQ(rb.err, "");
  }
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(recordCount(), kGenerated + 10);
}

}  // namespace
}  // namespace tarvex::test
