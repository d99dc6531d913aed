// tarvex end to end against a real POP3 server: a private Dovecot in the test's own network
// namespace, seeded with the fixture messages of mail/ in name order. The UIDs come from the
// server's own listing, read with the POP3 client directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/dovecot.h"
#include "support/dovecotuids.h"
#include "support/process.h"

namespace tarvex::test {
namespace {

const char* const kUser = "bob";
const char* const kPass = "fixture pass";

// Fixture numbers as in the file names (1-based).
enum : std::size_t {
  kPlain = 1,
  kAlternative,
  kRecipients,
  kLatin1,
  kImage,
  kLong,
  kNoDate,
  kSecondText,
  kHtmlOnly,
  kPdfOnly,
  kFixtureCount = kPdfOnly
};

std::vector<std::string> fixtureMessages() { return readFilesInOrder(std::string(TARVEX_TEST_DATA) + "/mail"); }

class DovecotMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Dovecot::available(&why)) GTEST_SKIP() << why;
    DovecotOptions opts;
    opts.users = {{kUser, kPass, fixtureMessages()}};
    opts.noStlsAlias = true;
    server = std::make_unique<Dovecot>(opts);
    ASSERT_TRUE(server->ok()) << server->error();
    ASSERT_EQ(server->messageCount(kUser), kFixtureCount);
    uids = listUids();
    ASSERT_EQ(uids.size(), kFixtureCount) << server->logText();
  }

  std::vector<std::string> listUids() const { return dovecotUids(*server, kUser, kPass); }

  std::string uid(std::size_t fixture) const { return uids.at(fixture - 1); }

  // The UIDs of the fixtures, one per line.
  std::string uidLines(const std::vector<std::size_t>& fixtures) const {
    std::string out;
    for (std::size_t f : fixtures) out += uid(f) + "\n";
    return out;
  }

  ProcessResult tarvex(std::vector<std::string> args, uint16_t port = Dovecot::kTlsPort,
                       const std::string& host = Dovecot::kAddress) const {
    std::vector<std::string> all = {"-l", host + "," + kUser + "," + kPass + "," + std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions o;
    o.setEnv = {{"SSL_CERT_FILE", server->ca().caCertFile}, {"TZ", "UTC"}};
    return runTarvex(all, o);
  }

  std::unique_ptr<Dovecot> server;
  std::vector<std::string> uids;
};

TEST_F(DovecotMailboxTest, FindsByEachCriterionAndTheirCombination) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::size_t> found;  // empty: exit status 1
  };
  const std::vector<Case> cases = {
      {{}, {kPlain}},
      {{"-r", "all"},
       {kPlain, kAlternative, kRecipients, kLatin1, kImage, kLong, kNoDate, kSecondText, kHtmlOnly, kPdfOnly}},
      {{"-f", "ALICE"}, {kPlain}},
      {{"-r", "all", "-f", "alice@EXAMPLE"}, {kPlain, kPdfOnly}},
      {{"-r", "all", "-t", "second@example.com"}, {kRecipients}},
      {{"-r", "all", "-t", "THIRD"}, {kRecipients}},
      {{"-r", "all", "-t", "erin"}, {}},  // only in Cc
      {{"-r", "all", "-s", "figures"}, {kPlain}},
      {{"-r", "all", "Revenue GREW"}, {kPlain}},
      {{"-r", "all", "pancakes"}, {kAlternative}},
      {{"-r", "all", "waffles"}, {}},              // the second alternative is never read
      {{"-r", "all", "photo"}, {kImage}},          // subject only: the message has no text part
      {{"-r", "all", "marzipan"}, {kLong}},        // body line 100 of 500
      {{"-r", "all", "liquorice"}, {}},            // body line 200: beyond the 125 lines read
      {{"-r", "all", "-m", "1", "marzipan"}, {}},  // 12 lines only
      {{"-r", "all", "-m", "0", "revenue"}, {}},
      {{"-r", "all", "-m", "0", "figures"}, {kPlain}},
      {{"-r", "all", "split"}, {kNoDate}},
      {{"-r", "all", "split word"}, {}},  // never across a line end
      {{"-r", "all", "split\nword"}, {}},
      {{"-r", "all", "treasure"}, {}},  // only in the second text part
      {{"-r", "all", "<B>big sale</b>"}, {kHtmlOnly}},
      {{"-r", "all", "caf\xC3\xA9"}, {kLatin1}},  // Latin-1 quoted-printable, read as UTF-8
      {{"-r", "all", "CAF\xC3\x89"}, {}},         // non-ASCII letters keep their case
      {{"-r", "all",
        "gr\xC3\xBC\xC3\x9F"
        "e FROM"},
       {kLatin1}},  // encoded-word subject
      {{"-r", "all", "-f", "m\xC3\xBCller"}, {kLatin1}},
      {{"-r", "all", "-f", "alice", "-s", "contract"}, {kPdfOnly}},
      {{"-f", "alice", "-t", "bob", "-s", "quarterly", "eleven"}, {kPlain}},
      {{"-r", "all", "-f", "alice", "-t", "bob", "-s", "quarterly", "nothing"}, {}},
      {{"-r", "all", "-f", "carol", "-s", "figures"}, {}},
      {{"-r", "all", "zebra"}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ProcessResult r = tarvex(cases[i].args);
    EXPECT_EQ(r.exitStatus, cases[i].found.empty() ? 1 : 0) << "case " << i << "\n" << r.err;
    EXPECT_EQ(r.out, uidLines(cases[i].found)) << "case " << i;
  }
}

TEST_F(DovecotMailboxTest, ViewPrintsTheHeaderBlockAndTheFirstTextPart) {
  struct Case {
    std::size_t fixture;
    std::string out;
  };
  std::string longBody;
  for (int i = 1; i <= 125; ++i) {
    longBody += i == 100 ? "line 100 carries the word marzipan\n" : "line " + std::to_string(i) + "\n";
  }
  const std::vector<Case> cases = {
      {kPlain,
       "From: Alice Baker <alice@example.org>\n"
       "To: Bob Stone <bob@example.com>\n"
       "Subject: Quarterly figures\n"
       "Date: 5-3-14 13:45:07\n"
       "Xmailer: Fixture Mailer 2.1\n"
       "MessageID: q1.figures@example.org\n"
       "Organization: Baker & Co\n"
       "\n"
       "Dear Bob,\n"
       "the revenue grew by eleven percent.\n"
       "Regards, Alice\n"},
      {kAlternative,
       "From: carol@example.net\n"
       "To: bob@example.com\n"
       "Subject: Menu choices\n"
       "Date: 1-1-09\n"
       "\n"
       "plain version: pancakes\n"},
      {kRecipients,
       "From: Dave Kent <dave@example.org>\n"
       "To: first@example.com,\n"
       "\"Last, First\" <second@example.com>,\n"
       "third@example.com\n"
       "CC: Erin <erin@example.org>\n"
       "Subject: Three recipients\n"
       "Date: 15-6-24 08:09:10\n"
       "ReplyTo: replies@example.org\n"
       "MessageID: three@example.org\n"
       "\n"
       "Greetings to all three of you.\n"},
      {kLatin1,
       "From: J\xC3\xB6rg M\xC3\xBCller <joerg@example.de>\n"
       "To: bob@example.com\n"
       "Subject: Gr\xC3\xBC\xC3\x9F"
       "e from Munich\n"
       "Date: 2-2-15 10:00:00\n"
       "\n"
       "Der Kaffee im Caf\xC3\xA9 war gut.\n"},
      {kLong,
       "From: Grace <grace@example.com>\n"
       "To: bob@example.com\n"
       "Subject: Long letter\n"
       "Date: 9-10-15 06:05:04\n"
       "\n" +
           longBody},
      {kNoDate,
       "From: Henry <henry@example.com>\n"
       "To: bob@example.com\n"
       "Subject: No date here\n"
       "Date: 30-12-99\n"
       "\n"
       "The split\n"
       "word never matches across lines.\n"},
      {kHtmlOnly,
       "From: News <news@example.com>\n"
       "To: bob@example.com\n"
       "Subject: Newsletter\n"
       "Date: 3-1-22 09:00:00\n"
       "\n"
       "<html><body><b>Big sale</b> this week</body></html>\n"},
      {kImage, ""},
      {kPdfOnly, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ProcessResult r = tarvex({"-v", uid(cases[i].fixture)});
    EXPECT_EQ(r.exitStatus, 0) << "case " << i << "\n" << r.err;
    EXPECT_EQ(r.out, cases[i].out) << "case " << i;
    EXPECT_EQ(r.err, "") << "case " << i;
  }
  std::string upper = uid(kPlain);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper != uid(kPlain)) {  // a UID that differs in letter case only is another UID
    const ProcessResult r = tarvex({"-v", upper});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DovecotMailboxTest, DeleteRemovesExactlyThatMessage) {
  const ProcessResult r = tarvex({"-d", uid(kRecipients)});
  ASSERT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server->messageCount(kUser), kFixtureCount - 1);
  std::vector<std::string> left = uids;
  left.erase(left.begin() + (kRecipients - 1));
  EXPECT_EQ(listUids(), left);
  const ProcessResult again = tarvex({"-v", uid(kRecipients)});
  EXPECT_EQ(again.exitStatus, 1) << again.err;
}

TEST_F(DovecotMailboxTest, PortDecidesHowTlsStarts) {
  // 110: plain text upgraded with STLS before the login.
  std::size_t logins = server->logCount("Login: ");
  ProcessResult r = tarvex({"-s", "figures"}, Dovecot::kPlainPort);
  EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
  EXPECT_EQ(r.out, uidLines({kPlain}));
  std::string login = server->loginAfter(logins);
  EXPECT_NE(login.find(", TLS"), std::string::npos) << login;

  // 110 where no STLS is offered: no login, unless --allow-plaintext allows one in plain text.
  logins = server->logCount("Login: ");
  r = tarvex({"-s", "figures"}, Dovecot::kPlainPort, Dovecot::kNoStlsAddress);
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  EXPECT_NE(r.err.find("tarvex: the server offered no STLS, so the password was not sent; --allow-plaintext"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(server->loginAfter(logins), "");
  r = tarvex({"-s", "figures", "--allow-plaintext"}, Dovecot::kPlainPort, Dovecot::kNoStlsAddress);
  EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
  EXPECT_EQ(r.out, uidLines({kPlain}));
  EXPECT_NE(r.err.find("tarvex: warning: the password went without TLS"), std::string::npos) << r.err;
  login = server->loginAfter(logins);
  EXPECT_NE(login, "");
  EXPECT_EQ(login.find(", TLS"), std::string::npos) << login;

  // 995: TLS from the first byte.
  logins = server->logCount("Login: ");
  r = tarvex({"-s", "figures"}, Dovecot::kTlsPort);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  login = server->loginAfter(logins);
  EXPECT_NE(login.find(", TLS"), std::string::npos) << login;

  // A wrong password fails the login.
  ProcessOptions o;
  o.setEnv = {{"SSL_CERT_FILE", server->ca().caCertFile}};
  r = runTarvex({"-l", std::string(Dovecot::kAddress) + "," + kUser + ",wrong,995", "x"}, o);
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  EXPECT_NE(r.err.find("Login to mailbox failed. Check --login parameters.\n"
                       "Also use --verbose to verify parameters were parsed properly.\n"),
            std::string::npos)
      << r.err;
}

TEST_F(DovecotMailboxTest, TokenMechanismTheServerDoesNotListIsNotTried) {
  // This server lists SASL PLAIN and LOGIN only.
  TempDir dir;
  const std::string tokenFile = dir.file("token");
  ASSERT_TRUE(writeFileBytes(tokenFile, "secret-token-123\n"));
  const std::size_t logins = server->logCount("Login: ");
  // A TLS session that ended before any user name was given.
  const std::string unusedSession = " secs): user=<>, rip=127.0.0.1, lip=127.0.0.1, TLS,";
  const std::size_t unused = server->logCount(unusedSession);
  for (const auto& [auth, name] : {std::pair{"xoauth2", "XOAUTH2"}, std::pair{"OAuthBearer", "OAUTHBEARER"}}) {
    const ProcessResult r = tarvex({"--auth", auth, "--passwordeval", "cat " + tokenFile, "--verbose", "x"});
    EXPECT_EQ(r.exitStatus, 10) << r.err;
    EXPECT_NE(r.err.find(std::string("  The server does not list SASL ") + name + ".\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret-token-123"), std::string::npos) << r.err;
  }
  // Both sessions ended without a login attempt.
  EXPECT_TRUE(server->logCountReaches(unusedSession, unused + 2)) << server->logText();
  EXPECT_EQ(server->logCount("Login: "), logins) << server->logText();
}

TEST_F(DovecotMailboxTest, ConfigFileRunsLikeTheLoginItWasWrittenFrom) {
  TempDir dir;
  const std::string cfg = dir.file("mbx.cfg");
  ProcessResult r = tarvex({"--write", cfg});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ProcessOptions o;
  o.setEnv = {{"SSL_CERT_FILE", server->ca().caCertFile}, {"TZ", "UTC"}};
  r = runTarvex({"-c", cfg, "-r", "all", "-f", "alice"}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, uidLines({kPlain, kPdfOnly}));
  r = runTarvex({"-c", cfg, "-v", uid(kNoDate)}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("Date: 30-12-99\n"), std::string::npos) << r.out;
  r = runTarvex({"-c", cfg, "-d", uid(kImage)}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(server->messageCount(kUser), kFixtureCount - 1);
}

}  // namespace
}  // namespace tarvex::test
