// The login's protection from the command line: no password without TLS on port 110 unless
// --allow-plaintext, the server certificate trusted through --tls-trust-file or pinned by
// --tls-fingerprint, and the reason a refused certificate prints. Scripted servers; port 110
// in a private network namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/testca.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 5000;
constexpr uint16_t kPlainPort = 110;
constexpr const char* kStamp = "<1896.697170952@dbc.mtview.ca.us>";
const std::string kLoginFailed = "\nLogin to mailbox failed. Check --login parameters.\n";
const std::string kNoStls =
    "tarvex: the server offered no STLS, so the password was not sent; --allow-plaintext allows a login without TLS\n";

bool holdsSecret(const std::string& raw) {
  for (const char* word : {"USER", "PASS", "APOP", "AUTH", "secret"}) {
    if (raw.find(word) != std::string::npos) return true;
  }
  return false;
}

class PlainPortTest : public ::testing::Test {
 protected:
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
  struct Case {
    const char* what;
    std::string greeting;
    std::string capa;
    std::string cause;  // the line before the exit-10 message
  };
  const std::string stamped = std::string("+OK ready ") + kStamp;
  const std::vector<Case> cases = {
      {"STLS not listed", "+OK ready", multiLineReply({"USER", "UIDL", "TOP"}), kNoStls},
      {"CAPA refused", "+OK ready", "-ERR what\r\n",
       "tarvex: the server offered no STLS (CAPA: -ERR what), so the password was not sent; --allow-plaintext "
       "allows a login without TLS\n"},
      {"STLS not listed, APOP time stamp", stamped, multiLineReply({"UIDL", "TOP"}), kNoStls},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const bool apop = k.greeting == stamped;
    for (const bool allowed : {false, true}) {
      SCOPED_TRACE(allowed ? "--allow-plaintext" : "refused");
      FakePop3Server::Options o;
      o.port = kPlainPort;
      o.waitMs = kServerWaitMs;
      FakePop3Server srv(o);
      ASSERT_TRUE(srv.listenError().empty()) << srv.listenError();
      srv.line(k.greeting).reply("CAPA", k.capa);
      std::vector<std::string> want = {"CAPA"};
      if (allowed) {
        if (apop) {
          srv.reply("APOP jane 3f18b52881e44c0cc6067f46e0ced7bc", "+OK\r\n");
        } else {
          srv.reply("USER jane", "+OK\r\n").reply("PASS secret", "+OK\r\n");
        }
        srv.reply("CAPA", multiLineReply({"UIDL", "TOP"})).reply("UIDL", multiLineReply({}));
      }
      srv.start();
      std::vector<std::string> args = {"-l", "127.0.0.1,jane,secret", "needle"};
      if (allowed) args.push_back("--allow-plaintext");
      const ProcessResult r = runTarvex(args);
      EXPECT_TRUE(srv.waitDone(kServerWaitMs));
      if (!allowed) {
        EXPECT_EQ(r.exitStatus, 10) << r.err;
        EXPECT_EQ(r.err.substr(0, k.cause.size() + kLoginFailed.size()), k.cause + kLoginFailed);
        EXPECT_EQ(srv.transcript(), want);
        EXPECT_FALSE(holdsSecret(srv.rawReceived())) << srv.rawReceived();
        continue;
      }
      // An empty mailbox: no match.
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_EQ(r.err.find("tarvex: warning: the password went without TLS, as --allow-plaintext allows\n"), 0u)
          << r.err;
      const std::vector<std::string> sent = srv.transcript();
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
  srv.line("+OK ready").reply("CAPA", multiLineReply({"STLS", "USER"})).reply("STLS", "-ERR not today\r\n");
  srv.start();
  const ProcessResult r = runTarvex({"-l", "127.0.0.1,jane,secret", "--allow-plaintext", "x"});
  EXPECT_TRUE(srv.waitDone(kServerWaitMs));
  EXPECT_EQ(r.exitStatus, 10);
  EXPECT_EQ(r.err.find("tarvex: the server refused STLS: -ERR not today\n" + kLoginFailed), 0u) << r.err;
  EXPECT_EQ(srv.transcript(), (std::vector<std::string>{"CAPA", "STLS"}));
}

// Servers with a certificate that the system does not trust: a private authority's, and a
// self-signed one.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeTestCa(privateDir.path(), {"localhost"}, {"127.0.0.1"}, privateCa));
    ASSERT_TRUE(makeTestCa(otherDir.path(), {"localhost"}, {"127.0.0.1"}, otherCa));
    ASSERT_TRUE(makeTestCa(elsewhereDir.path(), {"mail.elsewhere.test"}, {}, elsewhereCa));
  }

  // A TLS server presenting cert/key that logs in and finds an empty mailbox; or, when
  // refused, expects nothing.
  struct Run {
    ProcessResult result;
    std::vector<std::string> sent;
  };
  Run run(const std::string& cert, const std::string& key, std::vector<std::string> args, bool loginExpected) {
    FakePop3Server::Options o;
    o.tls = true;
    o.certFile = cert;
    o.keyFile = key;
    o.waitMs = kServerWaitMs;
    FakePop3Server srv(o);
    srv.line("+OK ready");
    if (loginExpected) {
      srv.reply("CAPA", multiLineReply({"USER", "UIDL", "TOP"}))
          .reply("USER jane", "+OK\r\n")
          .reply("PASS secret", "+OK\r\n")
          .reply("CAPA", multiLineReply({"UIDL", "TOP"}))
          .reply("UIDL", multiLineReply({}));
    }
    srv.start();
    std::vector<std::string> all = {"-l", "127.0.0.1,jane,secret," + std::to_string(srv.port())};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("needle");
    ProcessOptions po;
    // The right authority is trusted the usual way: the options must still decide.
    po.setEnv = {{"SSL_CERT_FILE", privateCa.caCertFile}, {"SSL_CERT_DIR", "/nonexistent"}};
    Run r{runTarvex(all, po), {}};
    EXPECT_TRUE(srv.waitDone(kServerWaitMs));
    r.sent = srv.transcript();
    EXPECT_EQ(holdsSecret(srv.rawReceived()), loginExpected);
    return r;
  }

  static std::string fingerprintOf(const Run& refused) {
    const std::string label = "  SHA-256 fingerprint: ";
    const std::size_t at = refused.result.err.find(label);
    if (at == std::string::npos) return "";
    return refused.result.err.substr(at + label.size(), 95);
  }

  TempDir privateDir{"tarvex-private-ca"};
  TempDir otherDir{"tarvex-other-ca"};
  TempDir elsewhereDir{"tarvex-elsewhere-ca"};
  TestCa privateCa;
  TestCa otherCa;
  TestCa elsewhereCa;
};

TEST_F(TrustTest, TrustFileDecidesInPlaceOfTheSystem) {
  struct Case {
    const char* what;
    const TestCa* served;
    std::string trustFile;
    std::string refusal;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"the private authority", &privateCa, privateCa.caCertFile, ""},
      {"another authority only", &privateCa, otherCa.caCertFile, "unable to get local issuer certificate"},
      {"the right authority, another host name", &elsewhereCa, elsewhereCa.caCertFile, "IP address mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Run r = run(k.served->certFile, k.served->keyFile, {"--tls-trust-file", k.trustFile}, k.refusal.empty());
    if (k.refusal.empty()) {
      EXPECT_EQ(r.result.exitStatus, 1) << r.result.err;
      continue;
    }
    EXPECT_EQ(r.result.exitStatus, 10);
    EXPECT_EQ(r.result.err.find("tarvex: the server's certificate was refused: " + k.refusal + "\n"), 0u)
        << r.result.err;
    EXPECT_EQ(r.sent, std::vector<std::string>{});
  }
}

TEST_F(TrustTest, ARefusedSelfSignedCertificateCanBePinned) {
  // The authority's own certificate stands in for a self-signed server certificate.
  const Run refused = run(privateCa.caCertFile, privateCa.caKeyFile, {"--tls-trust-file", otherCa.caCertFile}, false);
  EXPECT_EQ(refused.result.exitStatus, 10);
  const std::string& err = refused.result.err;
  EXPECT_EQ(err.find("tarvex: the server's certificate was refused: self-signed certificate\n"
                     "  SHA-256 fingerprint: "),
            0u)
      << err;
  EXPECT_NE(err.find("\n  subject: CN=tarvex test authority\n  issuer:  CN=tarvex test authority\n  valid from "),
            std::string::npos)
      << err;
  const std::string pin = fingerprintOf(refused);
  ASSERT_EQ(pin.size(), 95u);

  // The pin in each accepted form: that certificate passes whatever its chain and names.
  std::string plainLower;
  for (const char c : pin) {
    if (c != ':') plainLower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string& form : {pin, plainLower}) {
    SCOPED_TRACE(form);
    const Run pinned = run(privateCa.caCertFile, privateCa.caKeyFile, {"--tls-fingerprint", form, "--verbose"}, true);
    EXPECT_EQ(pinned.result.exitStatus, 1) << pinned.result.err;
    EXPECT_NE(pinned.result.err.find("TLS certificate SHA-256: " + pin + "\n"), std::string::npos);
  }
  // Another pin: refused before anything is sent, though the chain would verify.
  std::string wrong = pin;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const Run other = run(privateCa.certFile, privateCa.keyFile,
                        {"--tls-fingerprint", wrong, "--tls-trust-file", privateCa.caCertFile}, false);
  EXPECT_EQ(other.result.exitStatus, 10);
  EXPECT_EQ(other.result.err.find("tarvex: the server's certificate was refused: not the pinned certificate\n"), 0u)
      << other.result.err;
}

TEST(TrustOptions, BadValuesEndTheRunBeforeConnecting) {
  TempDir dir;
  const std::string empty = dir.file("empty.pem");
  ASSERT_TRUE(writeFileBytes(empty, "no certificate here\n"));
  const std::string longName = "/" + std::string(300, 'a');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string hex64(64, 'a');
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
    std::vector<std::string> args = {"-l", "127.0.0.1,jane,secret,1"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back("x");
    const ProcessResult r = runTarvex(args);
    EXPECT_EQ(r.exitStatus, k.status) << r.err;
    EXPECT_EQ(r.err, "\n" + k.message + "\n\n");
  }
}

}  // namespace
}  // namespace tarvex::test
