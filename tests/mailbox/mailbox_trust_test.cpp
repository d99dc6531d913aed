// The login's protection from the command line: no password without TLS on port 110 unless
// --allow-plaintext, the server certificate trusted through --tls-trust-file or pinned by
// --tls-fingerprint, and the reason a refused certificate prints. Scripted servers; port 110
// in a private network namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/fakeserver.h"
#include "support/privatenet.h"
#include "support/process.h"
#include "support/testca.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

// Bounds two things in each test here: how long the scripted server waits and how long waitDone()
// may take. A client that hangs therefore shows up as a failed expectation.
constexpr int32_t kServerWaitMs = 5000;
// The login argument in the PlainPortTest runs names no port, so the scripted server has to sit on
// the port the client goes to by itself.
constexpr uint16_t kPlainPort = 110;
// An APOP digest is computed over this stamp and the password. The digest scripted below belongs
// to this stamp and to "secret"; a change to either needs a new digest.
constexpr const char* kStamp = "<1896.697170952@dbc.mtview.ca.us>";
// Starts with a newline because it follows a cause line that has already ended, which leaves an
// empty line between the two. It is the beginning of the message and not the whole of it, so tests
// compare a prefix of stderr.
const std::string kLoginFailed = "\nLogin to mailbox failed. Check --login parameters.\n";
const std::string kNoStls =
    "tarvex: the server offered no STLS, so the password was not sent; --allow-plaintext allows a login without TLS\n";

// Searches the raw bytes received instead of the parsed commands. The command words stand beside
// the password so that a login begun with just the user name counts as well. The search is
// case-sensitive, and "secret" fits the tests whose password is that word.
bool holdsSecret(const std::string& raw) {
  for (const char* word : {"USER", "PASS", "APOP", "AUTH", "secret"}) {
    if (raw.find(word) != std::string::npos) return true;
  }
  return false;
}

class PlainPortTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT in SetUp() both keep the test body from running, so without
  // root nothing tries to bind port 110 on the machine's own network. The namespace is entered
  // before the server and the client exist, so both are created inside it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "port 110 in a private network needs root";
    std::string why;
    ASSERT_TRUE(enterPrivateNetNamespace(&why)) << why;
  }
};

// STLS deleted from the CAPA reply, or CAPA made to fail, as a path in the middle would:
// without --allow-plaintext nothing secret goes and the run ends with 10; with it, the login
// of before, and a warning.
TEST_F(PlainPortTest, NoPasswordWithoutStlsUnlessAllowed) {
  // One way for a server to offer no STLS. Each row runs twice, without and with
  // --allow-plaintext; cause matters to the first of the two.
  struct Case {
    const char* what;
    std::string greeting;
    std::string capa;
    std::string cause;  // the line before the exit-10 message
  };
  const std::string stamped = std::string("+OK ready ") + kStamp;
  // The second row's cause quotes the server's reply without its line end: "-ERR what\r\n" becomes
  // "(CAPA: -ERR what)".
  const std::vector<Case> cases = {
      {"STLS not listed", "+OK ready", multiLineReply({"USER", "UIDL", "TOP"}), kNoStls},
      {"CAPA refused", "+OK ready", "-ERR what\r\n",
       "tarvex: the server offered no STLS (CAPA: -ERR what), so the password was not sent; --allow-plaintext "
       "allows a login without TLS\n"},
      {"STLS not listed, APOP time stamp", stamped, multiLineReply({"UIDL", "TOP"}), kNoStls},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The greeting decides which login the script expects: APOP when it carries the time stamp,
    // USER and PASS when it does not.
    const bool apop = k.greeting == stamped;
    for (const bool allowed : {false, true}) {
      SCOPED_TRACE(allowed ? "--allow-plaintext" : "refused");
      FakePop3Server::Options o;
      o.port = kPlainPort;
      o.waitMs = kServerWaitMs;
      FakePop3Server srv(o);
      ASSERT_TRUE(srv.listenError().empty()) << srv.listenError();
      // The script is built in the order the client must speak and is complete before srv.start().
      // The greeting and the first CAPA are common to both runs.
      srv.line(k.greeting).reply("CAPA", k.capa);
      // The whole of what a refused run may send: after the CAPA reply it has to leave without
      // another command.
      std::vector<std::string> want = {"CAPA"};
      if (allowed) {
        if (apop) {
          srv.reply("APOP jane 3f18b52881e44c0cc6067f46e0ced7bc", "+OK\r\n");
        } else {
          srv.reply("USER jane", "+OK\r\n").reply("PASS secret", "+OK\r\n");
        }
        // After the login the client asks for the capabilities again and then for the UID list.
        // The empty list makes a successful login end with status 1, no match, which cannot be
        // confused with the 10 of a failed login.
        srv.reply("CAPA", multiLineReply({"UIDL", "TOP"})).reply("UIDL", multiLineReply({}));
      }
      srv.start();
      std::vector<std::string> args = {"-l", "127.0.0.1,jane,secret", "needle"};
      if (allowed) args.push_back("--allow-plaintext");
      const ProcessResult r = runTarvex(args);
      EXPECT_TRUE(srv.waitDone(kServerWaitMs));
      if (!allowed) {
        EXPECT_EQ(r.exitStatus, 10) << r.err;
        // substr() takes as many characters as the cause and kLoginFailed have together, so the
        // cause must be the very first output, while text after the message is left open. A
        // shorter stderr simply compares unequal.
        EXPECT_EQ(r.err.substr(0, k.cause.size() + kLoginFailed.size()), k.cause + kLoginFailed);
        EXPECT_EQ(srv.transcript(), want);
        EXPECT_FALSE(holdsSecret(srv.rawReceived())) << srv.rawReceived();
        continue;
      }
      // An empty mailbox: no match.
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      // Position 0 and not just a match somewhere: the warning must come before any other output
      // on stderr.
      EXPECT_EQ(r.err.find("tarvex: warning: the password went without TLS, as --allow-plaintext allows\n"), 0u)
          << r.err;
      const std::vector<std::string> sent = srv.transcript();
      // Stops the test before sent[1] could read past the end. The script starts with CAPA, so
      // index 1 is the first command of the login.
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent[1].substr(0, 4), apop ? "APOP" : "USER");
    }
  }
}

// STLS listed but refused still ends the run: --allow-plaintext is no fallback.
TEST_F(PlainPortTest, RefusedStlsIsNoReasonForPlainText) {
  FakePop3Server::Options o;
  o.port = kPlainPort;
  o.waitMs = kServerWaitMs;
  FakePop3Server srv(o);
  // USER is listed next to STLS, so the server announces a plain login too. The client still has
  // to stop at the refused STLS, and the transcript must hold nothing after it.
  srv.line("+OK ready").reply("CAPA", multiLineReply({"STLS", "USER"})).reply("STLS", "-ERR not today\r\n");
  srv.start();
  const ProcessResult r = runTarvex({"-l", "127.0.0.1,jane,secret", "--allow-plaintext", "x"});
  EXPECT_TRUE(srv.waitDone(kServerWaitMs));
  EXPECT_EQ(r.exitStatus, 10);
  EXPECT_EQ(r.err.find("tarvex: the server refused STLS: -ERR not today\n" + kLoginFailed), 0u) << r.err;
  EXPECT_EQ(srv.transcript(), (std::vector<std::string>{"CAPA", "STLS"}));
}

// In seconds, 86400 to the day, and signed, since the expired certificate gets negative offsets.
constexpr long kDay = 24 * 3600;
const std::string kRefused = "tarvex: the server's certificate was refused: ";
// Expected as issuer for certificates of both privateCa and otherCa, so the issuer line of a
// refusal does not tell the two authorities apart.
const std::string kAuthority = "CN=tarvex test authority";

// The pin of another certificate: the given one with its first digit changed.
std::string otherPin(const std::string& pin) {
  std::string wrong = pin;
  // The new digit is still hexadecimal: "3F:..." becomes "AF:..." and "A1:..." becomes "B1:...".
  // Length and colons stay, so the option is well formed and the run fails on the comparison, not
  // on parsing. The pin must not be empty.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  return wrong;
}

// What a refused certificate prints before the exit-10 message: the reason, and what the
// user needs to check the certificate by another channel and to pin it.
std::string refusalBlock(const std::string& reason, const std::string& certFile, const std::string& subject,
                         const std::string& issuer) {
  // Fingerprint and dates are taken from the certificate file the test server presents, because
  // the certificates are made anew for each test. Subject and issuer are fixed, so the caller
  // spells them out.
  const CertFacts facts = certFacts(certFile);
  return kRefused + reason + "\n  SHA-256 fingerprint: " + facts.fingerprint + "\n  subject: " + subject +
         "\n  issuer:  " + issuer + "\n  valid from " + facts.notBefore + " to " + facts.notAfter + "\n" + kLoginFailed;
}

// Server certificates that the system does not trust: from a private authority (valid,
// expired, not yet valid, for another host), another authority's, and a self-signed one.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeTestCa(privateDir.path(), {"localhost"}, {"127.0.0.1"}, privateCa));
    ASSERT_TRUE(makeTestCa(otherDir.path(), {"localhost"}, {"127.0.0.1"}, otherCa));
    const std::string& dir = privateDir.path();
    // The pair is the start and end of validity as seconds from now: {-172800, -86400} ran out a
    // day ago, and {86400, 172800} on the next line begins tomorrow.
    ASSERT_TRUE(issueServerCert(dir, "expired", &privateCa, {"localhost"}, {"127.0.0.1"}, {-2 * kDay, -kDay}, expired));
    ASSERT_TRUE(issueServerCert(dir, "future", &privateCa, {"localhost"}, {"127.0.0.1"}, {kDay, 2 * kDay}, notYet));
    ASSERT_TRUE(issueServerCert(dir, "elsewhere", &privateCa, {"mail.elsewhere.test"}, {}, {}, elsewhere));
    // A null issuer makes the certificate sign itself, so its subject and issuer are the same
    // name.
    ASSERT_TRUE(issueServerCert(dir, "self", nullptr, {"localhost"}, {"127.0.0.1"}, {}, selfSigned));
  }

  // A TLS server presenting cert/key that logs in and finds an empty mailbox; or, when
  // refused, expects nothing.
  struct Run {
    ProcessResult result;
    std::vector<std::string> sent;
  };
  // Each call has a server of its own. loginExpected picks the script, either the full login or
  // just the greeting, and is also what the received bytes are checked against. host is the name
  // the client checks the certificate for; args go between the login and the search word.
  Run run(const std::string& cert, const std::string& key, std::vector<std::string> args, bool loginExpected,
          const std::string& host = "127.0.0.1") {
    FakePop3Server::Options o;
    o.tls = true;
    o.certFile = cert;
    o.keyFile = key;
    o.waitMs = kServerWaitMs;
    FakePop3Server srv(o);
    if (loginExpected) {
      srv.login({.greeting = "+OK ready",
                 .caps = {"USER", "UIDL", "TOP"},
                 .capsAfterLogin = std::vector<std::string>{"UIDL", "TOP"},
                 .user = "jane",
                 .pass = "secret",
                 .listing = std::vector<std::string>{}});
    } else {
      srv.line("+OK ready");
    }
    srv.start();
    std::vector<std::string> all = {"-l", host + ",jane,secret," + std::to_string(srv.port())};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("needle");
    // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR for its default trust locations. Pointing the
    // directory at a path that does not exist keeps the machine's own certificates out, so the
    // result does not depend on where the test runs.
    ProcessOptions po;
    // The right authority is trusted the usual way: the options must still decide.
    po.setEnv = {{"SSL_CERT_FILE", privateCa.caCertFile}, {"SSL_CERT_DIR", "/nonexistent"}};
    Run r{runTarvex(all, po), {}};
    EXPECT_TRUE(srv.waitDone(kServerWaitMs));
    // Read after waitDone(), when the server has gone through its script; taken earlier, the list
    // could lack commands still on their way.
    r.sent = srv.transcript();
    // Works in both directions: a refused run must not have sent user name or password, and an
    // accepted one must have, which also shows that holdsSecret() would see a login on a TLS
    // connection.
    EXPECT_EQ(holdsSecret(srv.rawReceived()), loginExpected);
    return r;
  }

  TempDir privateDir{"tarvex-private-ca"};
  TempDir otherDir{"tarvex-other-ca"};
  TestCa privateCa;
  TestCa otherCa;
  ServerCert expired;
  ServerCert notYet;
  ServerCert elsewhere;
  ServerCert selfSigned;
};

// Each certificate is refused for its reason in OpenSSL's words, or accepted; either way a
// pin of it lets it through (the pin decides over chain, dates, names and trust file), and
// a pin of another refuses it before anything secret is sent.
TEST_F(TrustTest, EachRefusalSaysWhyAndThePinDecides) {
  // One certificate with the trust options of its first run. Accepted rows need subject and issuer
  // too, because the run with the wrong pin refuses them and prints both.
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string host;
    std::vector<std::string> trust;
    std::string refusal;  // "" when accepted
    std::string subject;
    std::string issuer;
  };
  const std::string privateTrust = privateCa.caCertFile;
  // With no trust option, the second row falls back on SSL_CERT_FILE, which names privateCa, so
  // otherCa is unknown. The third row is refused although the environment trusts its issuer: a
  // trust file given as an option replaces the default authorities instead of adding to them.
  const std::vector<Case> cases = {
      {"the private authority",
       privateCa.certFile,
       privateCa.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", privateTrust},
       "",
       "CN=localhost",
       kAuthority},
      {"unknown issuer",
       otherCa.certFile,
       otherCa.keyFile,
       "127.0.0.1",
       {},
       "unable to get local issuer certificate",
       "CN=localhost",
       kAuthority},
      {"another authority only",
       privateCa.certFile,
       privateCa.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", otherCa.caCertFile},
       "unable to get local issuer certificate",
       "CN=localhost",
       kAuthority},
      {"expired",
       expired.certFile,
       expired.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", privateTrust},
       "certificate has expired",
       "CN=localhost",
       kAuthority},
      {"not yet valid",
       notYet.certFile,
       notYet.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", privateTrust},
       "certificate is not yet valid",
       "CN=localhost",
       kAuthority},
      {"another host name",
       elsewhere.certFile,
       elsewhere.keyFile,
       "localhost",
       {"--tls-trust-file", privateTrust},
       "hostname mismatch",
       "CN=mail.elsewhere.test",
       kAuthority},
      {"another address",
       elsewhere.certFile,
       elsewhere.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", privateTrust},
       "IP address mismatch",
       "CN=mail.elsewhere.test",
       kAuthority},
      {"self-signed",
       selfSigned.certFile,
       selfSigned.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", otherCa.caCertFile},
       "self-signed certificate",
       "CN=localhost",
       "CN=localhost"},
      {"self-signed and trusted itself",
       selfSigned.certFile,
       selfSigned.keyFile,
       "127.0.0.1",
       {"--tls-trust-file", selfSigned.certFile},
       "",
       "CN=localhost",
       "CN=localhost"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // First of three runs for each certificate: the trust options alone, then with its own pin,
    // then with another pin. An empty refusal doubles as loginExpected.
    const Run plain = run(k.cert, k.key, k.trust, k.refusal.empty(), k.host);
    if (k.refusal.empty()) {
      EXPECT_EQ(plain.result.exitStatus, 1) << plain.result.err;
    } else {
      EXPECT_EQ(plain.result.exitStatus, 10);
      const std::string block = refusalBlock(k.refusal, k.cert, k.subject, k.issuer);
      EXPECT_EQ(plain.result.err.substr(0, block.size()), block);
      EXPECT_EQ(plain.sent, std::vector<std::string>{});
    }

    const std::string pin = certFacts(k.cert).fingerprint;
    // SHA-256 gives 32 bytes, printed as two hexadecimal digits each with 31 colons between them:
    // 64 + 31 = 95.
    ASSERT_EQ(pin.size(), 95u);
    std::vector<std::string> pinned = k.trust;
    // The pin goes last so that pinned.back() can swap it for the wrong one below while the trust
    // options stay the same.
    pinned.insert(pinned.end(), {"--tls-fingerprint", pin});
    // loginExpected is true even for the rows refused above: an expired certificate, say, has to
    // pass once its own pin is given.
    const Run right = run(k.cert, k.key, pinned, true, k.host);
    EXPECT_EQ(right.result.exitStatus, 1) << right.result.err;

    pinned.back() = otherPin(pin);
    const Run wrong = run(k.cert, k.key, pinned, false, k.host);
    EXPECT_EQ(wrong.result.exitStatus, 10);
    // The reason is the same for each row. For the expired certificate, too, the pin is named and
    // not the date.
    const std::string block = refusalBlock("not the pinned certificate", k.cert, k.subject, k.issuer);
    EXPECT_EQ(wrong.result.err.substr(0, block.size()), block);
    EXPECT_EQ(wrong.sent, std::vector<std::string>{});
  }
}

// The pin in each accepted form; --verbose names the certificate it accepted.
TEST_F(TrustTest, ThePinIsReadInEachForm) {
  const std::string pin = certFacts(selfSigned.certFile).fingerprint;
  ASSERT_EQ(pin.size(), 95u);
  std::string plainLower;
  for (const char c : pin) {
    // Turns the 95 characters into 64. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values other than EOF, which a plain char may hold.
    if (c != ':') plainLower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string& form : {pin, plainLower}) {
    SCOPED_TRACE(form);
    // Without a pin this certificate is refused as self-signed, so a completed login proves that
    // the form was understood.
    const Run pinned = run(selfSigned.certFile, selfSigned.keyFile, {"--tls-fingerprint", form, "--verbose"}, true);
    EXPECT_EQ(pinned.result.exitStatus, 1) << pinned.result.err;
    // Compared with pin and not with form: the output has the colons and capitals even when the
    // option was given as bare lower-case digits.
    EXPECT_NE(pinned.result.err.find("TLS certificate SHA-256: " + pin + "\n"), std::string::npos);
  }
}

// The same against the real server, whose certificate comes from a private authority, or
// is self-signed. Its log shows which runs logged in: only the accepted ones may have sent
// the password.
class DovecotTrustTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "bob";
  static constexpr const char* kPass = "trust pass";
  // Stands in the subject of the one message in the mailbox and is also the search word, so an
  // accepted run finds it and ends with 0.
  static constexpr const char* kWord = "lighthouse";
  // Resolves to the server but is not in its certificate.
  static constexpr const char* kOtherName = "mail.other.test";

  void SetUp() override {
    std::string why;
    if (!Dovecot::available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(makeTestCa(otherDir.path(), {"localhost"}, {"127.0.0.1"}, otherCa));
    // With "files" as the one source for hosts, the C library resolves names from /etc/hosts, so
    // the next overlay decides where kOtherName leads and no DNS server is asked.
    nss = std::make_unique<FileOverlay>("/etc/nsswitch.conf", "hosts: files\n");
    ASSERT_EQ(nss->error(), "");
    hosts = std::make_unique<FileOverlay>("/etc/hosts", "127.0.0.1 localhost " + std::string(kOtherName) + "\n");
    ASSERT_EQ(hosts->error(), "");
  }

  // Called by each test and not by SetUp(), because the tests differ in the certificate. Without
  // arguments the server presents the one from its own authority. served keeps the path of the
  // certificate in use, from which check() takes the expected fingerprint.
  void start(const std::string& certFile = "", const std::string& keyFile = "") {
    DovecotOptions o;
    o.users = {{kUser, kPass, {"From: a@example.com\r\nSubject: " + std::string(kWord) + "\r\n\r\nbody\r\n"}}};
    o.noStlsAlias = true;
    o.certFile = certFile;
    o.keyFile = keyFile;
    server = std::make_unique<Dovecot>(o);
    ASSERT_TRUE(server->ok()) << server->error();
    served = certFile.empty() ? server->ca().certFile : certFile;
  }

  struct Case {
    const char* what;
    std::string host;
    uint16_t port;
    std::vector<std::string> args;
    bool viaConfig;       // written with --write, then run with -c alone
    std::string refusal;  // "" when the login goes through and finds the message
  };

  // Needs start() first, as it uses server->ca() and served. Each row is judged by the client's
  // status and output; the server's log then has to show as many new logins as there were accepted
  // rows.
  void check(const std::vector<Case>& cases) {
    ProcessOptions po;
    // The right authority is trusted the usual way: the options must still decide.
    po.setEnv = {{"SSL_CERT_FILE", server->ca().caCertFile}, {"SSL_CERT_DIR", "/nonexistent"}};
    const std::size_t before = server->logCount("Login: ");
    std::size_t accepted = 0;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      std::vector<std::string> args = {"-l", k.host + "," + kUser + "," + kPass + "," + std::to_string(k.port)};
      args.insert(args.end(), k.args.begin(), k.args.end());
      if (k.viaConfig) {
        // Rows share this file name, and each writes and reads it before the next one replaces it.
        // args then shrinks to "-c" and the path, so login and trust settings can come from
        // nowhere but the file. The writing run gets no search word and must end with 0.
        const std::string cfg = configDir.file("trust.cfg");
        args.insert(args.end(), {"-w", cfg});
        const ProcessResult w = runTarvex(args, po);
        ASSERT_EQ(w.exitStatus, 0) << w.err;
        args = {"-c", cfg};
      }
      args.push_back(kWord);
      const ProcessResult r = runTarvex(args, po);
      if (k.refusal.empty()) {
        ++accepted;
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
        continue;
      }
      EXPECT_EQ(r.exitStatus, 10);
      // Compares up to the fingerprint line, enough to show the reason and which certificate was
      // refused; TrustTest covers the rest of the block.
      EXPECT_EQ(r.err.find(kRefused + k.refusal + "\n  SHA-256 fingerprint: " + certFacts(served).fingerprint + "\n"),
                0u)
          << r.err;
    }
    EXPECT_TRUE(server->logCountReaches("Login: ", before + accepted)) << server->logText();
    // The line above asks that the count be reached, this one that it not be exceeded. A refused
    // run that logged in all the same would show here.
    EXPECT_EQ(server->logCount("Login: "), before + accepted) << server->logText();
  }

  TempDir otherDir{"tarvex-other-ca"};
  TempDir configDir{"tarvex-trust-config"};
  TestCa otherCa;
  std::unique_ptr<FileOverlay> nss;
  std::unique_ptr<FileOverlay> hosts;
  std::unique_ptr<Dovecot> server;
  std::string served;
};

TEST_F(DovecotTrustTest, APrivateAuthority) {
  start();
  const std::string right = server->ca().caCertFile;
  const std::string pin = certFacts(served).fingerprint;
  const uint16_t tls = Dovecot::kTlsPort;
  const std::string address = Dovecot::kAddress;
  // The pin rows pair the pin with options that point the other way: the right pin with a wrong
  // name and authority passes, and a wrong pin with the right authority is refused.
  check({
      {"the authority", address, tls, {"--tls-trust-file", right}, false, ""},
      {"another authority only",
       address,
       tls,
       {"--tls-trust-file", otherCa.caCertFile},
       false,
       "unable to get local issuer certificate"},
      {"the authority, another name", kOtherName, tls, {"--tls-trust-file", right}, false, "hostname mismatch"},
      {"the pin, another name and authority",
       kOtherName,
       tls,
       {"--tls-fingerprint", pin, "--tls-trust-file", otherCa.caCertFile},
       false,
       ""},
      {"another pin",
       address,
       tls,
       {"--tls-fingerprint", otherPin(pin), "--tls-trust-file", right},
       false,
       "not the pinned certificate"},
      // Each setting kept in the file still decides.
      {"a trust file kept",
       address,
       tls,
       {"--tls-trust-file", otherCa.caCertFile},
       true,
       "unable to get local issuer certificate"},
      {"a pin kept", kOtherName, tls, {"--tls-fingerprint", pin}, true, ""},
      {"a pin kept, another one",
       address,
       tls,
       {"--tls-fingerprint", otherPin(pin)},
       true,
       "not the pinned certificate"},
      {"allow-plaintext kept", Dovecot::kNoStlsAddress, Dovecot::kPlainPort, {"--allow-plaintext"}, true, ""},
  });
}

TEST_F(DovecotTrustTest, ASelfSignedCertificate) {
  TempDir dir{"tarvex-self-signed"};
  ServerCert self;
  ASSERT_TRUE(issueServerCert(dir.path(), "self", nullptr, {"localhost"}, {"127.0.0.1", "::1"}, {}, self));
  start(self.certFile, self.keyFile);
  // The environment trusts server->ca(), which did not issue this certificate, so the first row is
  // refused. In the second the certificate is its own trust file and vouches for itself.
  check({
      {"the system's authorities", Dovecot::kAddress, Dovecot::kTlsPort, {}, false, "self-signed certificate"},
      {"trusted itself", Dovecot::kAddress, Dovecot::kTlsPort, {"--tls-trust-file", self.certFile}, false, ""},
  });
}

TEST(TrustOptions, BadValuesEndTheRunBeforeConnecting) {
  TempDir dir;
  const std::string empty = dir.file("empty.pem");
  ASSERT_TRUE(writeFileBytes(empty, "no certificate here\n"));
  // A slash and 300 letters, 301 characters; the expected message keeps the first 255, the slash
  // and 254 letters.
  const std::string longName = "/" + std::string(300, 'a');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string hex64(64, 'a');
  // A pin is 64 digits, or 95 characters with colons. The bad ones have 3 digits, 65 digits, a "g"
  // among 64 characters, and 96 characters with a single colon. The trust files are missing,
  // without a certificate, a directory, or too long a name.
  const std::vector<Case> cases = {
      {{"--tls-fingerprint", "abc"}, 27, "Incorrect --tls-fingerprint: abc"},
      {{"--tls-fingerprint", hex64 + "0"}, 27, "Incorrect --tls-fingerprint: " + hex64 + "0"},
      {{"--tls-fingerprint", std::string(63, 'a') + "g"},
       27,
       "Incorrect --tls-fingerprint: " + std::string(63, 'a') + "g"},
      {{"--tls-fingerprint", "aa:" + std::string(93, 'a')},
       27,
       "Incorrect --tls-fingerprint: aa:" + std::string(93, 'a')},
      {{"--tls-trust-file", dir.file("missing.pem")},
       28,
       "Unable to read --tls-trust-file " + dir.file("missing.pem") + "."},
      {{"--tls-trust-file", empty}, 28, "Unable to read --tls-trust-file " + empty + "."},
      {{"--tls-trust-file", dir.path()}, 28, "Unable to read --tls-trust-file " + dir.path() + "."},
      // Cut to what an option argument keeps, it would name another file.
      {{"--tls-trust-file", longName}, 28, "Unable to read --tls-trust-file " + longName.substr(0, 255) + "."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    // Nothing needs to listen on port 1, because the option has to end the run before a connection
    // is tried.
    std::vector<std::string> args = {"-l", "127.0.0.1,jane,secret,1"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back("x");
    const ProcessResult r = runTarvex(args);
    EXPECT_EQ(r.exitStatus, k.status) << r.err;
    // The whole of stderr is compared, so a connection error printed besides the message would
    // fail the test.
    EXPECT_EQ(r.err, "\n" + k.message + "\n\n");
  }
}

}  // namespace
}  // namespace tarvex::test
