// tarvex logging in with SASL to a real POP3 server: the private Dovecot with PLAIN against
// its passwords and XOAUTH2 and OAUTHBEARER against OAuth access tokens, which it checks with
// a token introspection endpoint of the test. The tokens come from --passwordeval, as from a
// token helper; the secrets must never show in what tarvex prints.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "strtools/strtools.h"
#include "support/dovecot.h"
#include "support/dovecotuids.h"
#include "support/pop3proxy.h"
#include "support/process.h"

namespace tarvex::test {
namespace {

const std::string kUser = "bob";
const std::string kPass = "bob pass 7";
// A second mailbox whose own token must not open bob's.
const std::string kOtherUser = "carol";
// PLAIN with this one no longer fits the one-line command of 255 octets.
const std::string kLongPassUser = "dave";
const std::string kLongPass(300, 'p');

// A token of size bytes from the characters access tokens use, "+", "/" and "=" among them
// (the server's form encoding rewrites those), different for each seed.
std::string makeToken(std::size_t size, char seed) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/=";
  std::string t;
  t.reserve(size);
  for (std::size_t i = 0; i < size; ++i) t += kChars[(i * 7 + static_cast<std::size_t>(seed) + i / 13) % kChars.size()];
  return t;
}

const std::string kShortToken = "ya29.short-Token_~";  // one-line OAUTHBEARER
const std::string kToken2k = makeToken(2100, 'a');
const std::string kToken4k = makeToken(4500, 'b');
// The server takes a SASL response of at most 8 KiB: this token's fits, the next one's not.
const std::string kToken6k = makeToken(6000, 'c');
const std::string kToken9k = makeToken(9000, 'g');
const std::string kCarolsToken = makeToken(40, 'd');
const std::string kFailingToken = makeToken(40, 'e');  // the endpoint answers 401
const std::string kUnknownToken = makeToken(2100, 'f');

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The first client messages, written out here rather than taken from the encoder under test.
const std::string kCtrlA = "\x01";
std::string xoauth2Payload(const std::string& user, const std::string& token) {
  return "user=" + user + kCtrlA + "auth=Bearer " + token + kCtrlA + kCtrlA;
}
std::string oauthbearerPayload(const std::string& user, const std::string& port, const std::string& token) {
  return "n,a=" + user + "," + kCtrlA + "host=" + Dovecot::kAddress + kCtrlA + "port=" + port + kCtrlA +
         "auth=Bearer " + token + kCtrlA + kCtrlA;
}
std::string plainPayload(const std::string& user, const std::string& pass) {
  return std::string(1, '\0') + user + std::string(1, '\0') + pass;
}

// What must never be printed for a login with secret: itself, its base64 and the base64 of
// every first message it could travel in.
std::vector<std::string> secretForms(const std::string& user, const std::string& port, const std::string& secret) {
  return {secret, base64(secret), base64(xoauth2Payload(user, secret)), base64(oauthbearerPayload(user, port, secret)),
          base64(plainPayload(user, secret))};
}

std::string leakIn(const ProcessResult& r, const std::vector<std::string>& forms) {
  for (const std::string& f : forms) {
    if (r.out.find(f) != std::string::npos) return "standard output holds " + f.substr(0, 40) + "...";
    if (r.err.find(f) != std::string::npos) return "standard error holds " + f.substr(0, 40) + "...";
  }
  return "";
}

class DovecotSaslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Dovecot::available(&why)) GTEST_SKIP() << why;
    DovecotOptions opts;
    opts.users = {{kUser,
                   kPass,
                   {"From: ann@example.org\nSubject: Quarterly figures\n\nhello\n",
                    "From: cy@example.org\nSubject: Lunch\n\nnoon\n"}},
                  {kOtherUser, "carol's pass", {"From: x@example.org\nSubject: figures too\n\nx\n"}},
                  {kLongPassUser, kLongPass, {"From: y@example.org\nSubject: long figures\n\ny\n"}}};
    opts.noStlsAlias = true;
    opts.tokenLogins = true;
    opts.tokens = {{kShortToken, kUser}, {kToken2k, kUser},          {kToken4k, kUser},          {kToken6k, kUser},
                   {kToken9k, kUser},    {kCarolsToken, kOtherUser}, {kFailingToken, kUser, 401}};
    server = std::make_unique<Dovecot>(opts);
    ASSERT_TRUE(server->ok()) << server->error();
    ASSERT_EQ(server->messageCount(kUser), 2u);
    firstUid = firstUidOf(kUser, kPass);
    ASSERT_FALSE(firstUid.empty()) << server->logText();
  }

  // The UID of the user's first message, read over USER/PASS.
  std::string firstUidOf(const std::string& user, const std::string& pass) const {
    const std::vector<std::string> uids = dovecotUids(*server, user, pass);
    return uids.empty() ? std::string() : uids.front();
  }

  // A --passwordeval command that prints secret as its first line, from a file.
  std::string commandPrinting(const std::string& secret) {
    const std::string file = dir.file("secret-" + std::to_string(++files));
    EXPECT_TRUE(writeFileBytes(file, secret + "\n"));
    return "cat '" + file + "'";
  }

  ProcessResult tarvex(const std::vector<std::string>& args, ProcessOptions o = {}) const {
    o.setEnv.emplace_back("SSL_CERT_FILE", server->ca().caCertFile);
    return runTarvex(args, o);
  }

  // A proxy in front of the TLS port that ends TLS on both sides and records every line.
  Pop3Proxy::Options proxyOptions() const {
    Pop3Proxy::Options po;
    po.upstreamPort = Dovecot::kTlsPort;
    po.certFile = server->ca().chainFile;
    po.keyFile = server->ca().keyFile;
    po.upstreamCaFile = server->ca().caCertFile;
    po.recordLines = true;
    return po;
  }

  // --login for the user with the password item left to --passwordeval.
  static std::string loginFor(const std::string& user, uint16_t port, const std::string& host = Dovecot::kAddress) {
    return host + "," + user + ",," + std::to_string(port);
  }

  std::unique_ptr<Dovecot> server;
  std::string firstUid;
  TempDir dir;
  int files = 0;
};

TEST_F(DovecotSaslTest, TokenMechanismsLogInAndSearchOverBothKindsOfTls) {
  struct Case {
    const char* auth;
    const char* method;  // as the server logs it
    const std::string* token;
  };
  const Case cases[] = {
      {"xoauth2", "XOAUTH2", &kShortToken},
      {"xoauth2", "XOAUTH2", &kToken2k},
      {"XOAuth2", "XOAUTH2", &kToken4k},
      {"xoauth2", "XOAUTH2", &kToken6k},
      {"oauthbearer", "OAUTHBEARER", &kShortToken},
      {"oauthbearer", "OAUTHBEARER", &kToken2k},
      {"OAUTHBEARER", "OAUTHBEARER", &kToken4k},
      {"oauthbearer", "OAUTHBEARER", &kToken6k},
  };
  for (const Case& c : cases) {
    for (const uint16_t port : {Dovecot::kTlsPort, Dovecot::kPlainPort}) {
      const std::string& token = *c.token;
      SCOPED_TRACE(std::string(c.auth) + " token of " + std::to_string(token.size()) + " bytes, port " +
                   std::to_string(port));
      const std::size_t before = server->tokenEndpoint()->asked().size();
      const std::size_t loginsBefore = server->logCount("Login: ");
      // The short token straight from printf, as a one-line helper would give it; the others
      // from a file, so that the command line holding the token is no excuse for a leak.
      const bool verbose = &token != &kShortToken;
      std::vector<std::string> args = {"-l",
                                       loginFor(kUser, port),
                                       "--auth",
                                       c.auth,
                                       "--passwordeval",
                                       verbose ? commandPrinting(token) : "printf %s '" + token + "'",
                                       "-s",
                                       "figures"};
      if (verbose) args.push_back("--verbose");
      const ProcessResult r = tarvex(args);
      EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
      if (verbose) {
        EXPECT_EQ(leakIn(r, secretForms(kUser, std::to_string(port), token)), "");
        EXPECT_NE(r.err.find("  auth:                    " + str_lowercase(c.auth) + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.ends_with("\n" + firstUid + "\n") || r.out == firstUid + "\n") << r.out;
      } else {
        EXPECT_EQ(r.out, firstUid + "\n");
        EXPECT_EQ(r.err, "");
      }
      // The token reached the endpoint exactly, through the mechanism's encoding and the
      // server's form encoding; and once: no second try with anything else.
      const std::vector<std::string> asked = server->tokenEndpoint()->asked();
      ASSERT_EQ(asked.size(), before + 1);
      EXPECT_TRUE(asked.back() == token) << "the endpoint got " << asked.back().size() << " bytes";
      const std::string login = server->loginAfter(loginsBefore);
      EXPECT_NE(login.find("user=<bob>, method=" + std::string(c.method) + ","), std::string::npos) << login;
      EXPECT_NE(login.find(", TLS"), std::string::npos) << login;
    }
  }
  EXPECT_EQ(server->tokenEndpoint()->failures(), std::vector<std::string>{});
}

TEST_F(DovecotSaslTest, RefusedTokensExitTenWithTheServersWords) {
  struct Case {
    const char* auth;
    const std::string* token;
    std::vector<std::string> err;  // lines --verbose must show
    bool checked = true;           // the endpoint was asked about the token
  };
  const std::string refused = "  Server: -ERR [AUTH] Authentication failed.\n";
  const std::string xoauth2Report =
      "  Server's failure report: {\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}\n";
  const std::string bearerReport = "  Server's failure report: {\"status\":\"invalid_token\"}\n";
  const Case cases[] = {
      // The endpoint says the token is not active.
      {"xoauth2", &kUnknownToken, {refused, xoauth2Report}},
      {"oauthbearer", &kUnknownToken, {refused, bearerReport}},
      // Active, but for another user.
      {"xoauth2", &kCarolsToken, {refused, xoauth2Report}},
      {"oauthbearer", &kCarolsToken, {refused, bearerReport}},
      // The endpoint fails: the server cannot tell, and says so.
      {"xoauth2", &kFailingToken, {"  Server: -ERR [SYS/TEMP] Temporary authentication failure."}},
      {"oauthbearer", &kFailingToken, {"  Server: -ERR [SYS/TEMP] Temporary authentication failure."}},
      // A response over the server's 8 KiB: it closes the connection without a word, and
      // the token is never checked.
      {"xoauth2", &kToken9k, {}, false},
      {"oauthbearer", &kToken9k, {}, false},
  };
  const std::size_t logins = server->logCount("Login: user=<bob>");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " with token " + c.token->substr(0, 12));
    const ProcessResult r = tarvex({"-l", loginFor(kUser, Dovecot::kTlsPort), "--auth", c.auth, "--passwordeval",
                                    commandPrinting(*c.token), "--verbose", "-s", "figures"});
    EXPECT_EQ(r.exitStatus, 10) << r.err;
    for (const std::string& line : c.err) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Login to mailbox failed."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(firstUid), std::string::npos) << r.out;
    EXPECT_EQ(leakIn(r, secretForms(kUser, std::to_string(Dovecot::kTlsPort), *c.token)), "");
    const std::vector<std::string> asked = server->tokenEndpoint()->asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), *c.token) > 0, c.checked);
  }
  EXPECT_EQ(server->logCount("Login: user=<bob>"), logins) << server->logText();
  EXPECT_TRUE(server->logHas("Authentication response too large")) << server->logText();
}

TEST_F(DovecotSaslTest, PlainLogsInWithThePassword) {
  struct Case {
    std::string user;
    std::string pass;
    uint16_t port;
    bool fromCommand;  // the password from --passwordeval, its --login item empty
  };
  const Case cases[] = {
      {kUser, kPass, Dovecot::kTlsPort, false},
      {kUser, kPass, Dovecot::kPlainPort, false},
      {kUser, kPass, Dovecot::kTlsPort, true},
      {kLongPassUser, kLongPass, Dovecot::kTlsPort, true},  // response after the "+"
      {kLongPassUser, kLongPass, Dovecot::kPlainPort, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " on port " + std::to_string(c.port) + (c.fromCommand ? " from a command" : ""));
    std::vector<std::string> args = {"--auth", "plain", "--verbose", "-s", "figures"};
    if (c.fromCommand) {
      args.insert(args.end(), {"-l", loginFor(c.user, c.port), "--passwordeval", commandPrinting(c.pass)});
    } else {
      args.insert(args.end(), {"-l", std::string(Dovecot::kAddress) + "," + c.user + ",'" + c.pass + "'," +
                                         std::to_string(c.port)});
    }
    const std::size_t loginsBefore = server->logCount("Login: ");
    const ProcessResult r = tarvex(args);
    EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
    const std::string login = server->loginAfter(loginsBefore);
    const std::string uid = c.user == kUser ? firstUid : firstUidOf(c.user, c.pass);
    EXPECT_TRUE(r.out.ends_with(uid + "\n")) << r.out;
    EXPECT_EQ(leakIn(r, secretForms(c.user, std::to_string(c.port), c.pass)), "");
    EXPECT_NE(login.find("user=<" + c.user + ">, method=PLAIN,"), std::string::npos) << login;
    EXPECT_NE(login.find(", TLS"), std::string::npos) << login;
  }

  const ProcessResult wrong = tarvex(
      {"--auth", "plain", "--verbose", "-l", std::string(Dovecot::kAddress) + "," + kUser + ",wrong pass,995", "x"});
  EXPECT_EQ(wrong.exitStatus, 10) << wrong.err;
  EXPECT_NE(wrong.err.find("  Server: -ERR [AUTH] Authentication failed.\n"), std::string::npos) << wrong.err;
  EXPECT_EQ(leakIn(wrong, secretForms(kUser, "995", "wrong pass")), "");
  // The tokens' passdb never saw a password.
  EXPECT_EQ(server->tokenEndpoint()->asked(), std::vector<std::string>{});
}

TEST_F(DovecotSaslTest, NoSaslWithoutTls) {
  // The plain listener of this address offers no STLS, but lists every mechanism.
  const std::string kNoStlsSession = "lip=" + std::string(Dovecot::kNoStlsAddress) + ",";
  for (const char* auth : {"plain", "xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    const std::size_t before = server->logCount(kNoStlsSession);
    const ProcessResult r = tarvex({"-l", loginFor(kUser, Dovecot::kPlainPort, Dovecot::kNoStlsAddress), "--auth", auth,
                                    "--passwordeval", commandPrinting(kToken2k), "--verbose", "x"});
    EXPECT_EQ(r.exitStatus, 10) << r.err;
    EXPECT_NE(r.err.find("  SASL logins are made only over TLS; this connection has none.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(leakIn(r, secretForms(kUser, "110", kToken2k)), "");
    EXPECT_TRUE(server->logCountReaches(kNoStlsSession, before + 1)) << server->logText();
  }
  // The server saw each session end without a single login attempt.
  std::istringstream log(server->logText());
  for (std::string line; std::getline(log, line);) {
    if (line.find(kNoStlsSession) == std::string::npos) continue;
    EXPECT_NE(line.find("(no auth attempts"), std::string::npos) << line;
    EXPECT_EQ(line.find("method="), std::string::npos) << line;
  }
  EXPECT_EQ(server->tokenEndpoint()->asked(), std::vector<std::string>{});
}

// Between tarvex and the server a proxy that ends TLS on both sides records every line: the
// exchange of each mechanism, as the real server took it.
TEST_F(DovecotSaslTest, WireExchangeOfEachMechanism) {
  Pop3Proxy proxy(proxyOptions());
  ASSERT_EQ(proxy.error(), "");
  const std::string port = std::to_string(proxy.port());
  const std::string loggedIn = "S:+OK Logged in.";
  const std::string refused = "S:-ERR [AUTH] Authentication failed.";
  const std::string xoauth2Failure = "S:+ " + base64("{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"mail\"}");
  const std::string bearerFailure = "S:+ " + base64("{\"status\":\"invalid_token\"}");

  struct Case {
    const char* auth;
    std::string user;
    std::string secret;
    std::vector<std::string> exchange;  // from the AUTH line to the server's verdict
    int exit;
  };
  const std::string xoGood = base64(xoauth2Payload(kUser, kToken4k));
  const std::string xoBad = base64(xoauth2Payload(kUser, kUnknownToken));
  const std::string obShort = base64(oauthbearerPayload(kUser, port, kShortToken));
  const std::string obLong = base64(oauthbearerPayload(kUser, port, kToken2k));
  const std::string obBad = base64(oauthbearerPayload(kUser, port, kUnknownToken));
  const std::string plShort = base64(plainPayload(kUser, kPass));
  const std::string plLong = base64(plainPayload(kLongPassUser, kLongPass));
  const Case cases[] = {
      // XOAUTH2 always in two steps, however short.
      {"xoauth2",
       kUser,
       kShortToken,
       {"C:AUTH XOAUTH2", "S:+ ", "C:" + base64(xoauth2Payload(kUser, kShortToken)), loggedIn},
       0},
      {"xoauth2", kUser, kToken4k, {"C:AUTH XOAUTH2", "S:+ ", "C:" + xoGood, loggedIn}, 0},
      // The failure report is answered by an empty line.
      {"xoauth2", kUser, kUnknownToken, {"C:AUTH XOAUTH2", "S:+ ", "C:" + xoBad, xoauth2Failure, "C:", refused}, 10},
      // OAUTHBEARER sends its response at once while the line fits.
      {"oauthbearer", kUser, kShortToken, {"C:AUTH OAUTHBEARER " + obShort, loggedIn}, 0},
      {"oauthbearer", kUser, kToken2k, {"C:AUTH OAUTHBEARER", "S:+ ", "C:" + obLong, loggedIn}, 0},
      // Its failure report is answered with "AQ==" (a lone ^A).
      {"oauthbearer",
       kUser,
       kUnknownToken,
       {"C:AUTH OAUTHBEARER", "S:+ ", "C:" + obBad, bearerFailure, "C:AQ==", refused},
       10},
      {"plain", kUser, kPass, {"C:AUTH PLAIN " + plShort, loggedIn}, 0},
      {"plain", kLongPassUser, kLongPass, {"C:AUTH PLAIN", "S:+ ", "C:" + plLong, loggedIn}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " with a secret of " + std::to_string(c.secret.size()) + " bytes");
    proxy.clearEvents();
    const ProcessResult r = tarvex({"-l", std::string(Dovecot::kAddress) + "," + c.user + ",," + port, "--auth", c.auth,
                                    "--passwordeval", commandPrinting(c.secret), "figures"});
    EXPECT_EQ(r.exitStatus, c.exit) << r.err;
    const std::vector<std::string> events = proxy.events();
    std::vector<std::string> exchange;
    bool in = false;
    for (const std::string& e : events) {
      in = in || e.starts_with("C:AUTH");
      if (!in) continue;
      exchange.push_back(e);
      if (e.starts_with("S:+OK") || e.starts_with("S:-ERR")) break;
    }
    EXPECT_EQ(exchange, c.exchange);
    // Before it, nothing held the secret.
    for (const std::string& e : events) {
      if (e.starts_with("C:AUTH")) break;
      EXPECT_EQ(e.find(c.secret), std::string::npos) << e;
    }
  }
}

TEST_F(DovecotSaslTest, BadMechanismOrFailingCommandNeverConnects) {
  // In front of the server a proxy counts the connections.
  Pop3Proxy proxy(proxyOptions());
  ASSERT_EQ(proxy.error(), "");
  const std::string login = loginFor(kUser, proxy.port());
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{"--auth", "kerberos", "--passwordeval", commandPrinting(kToken2k)}, 25, "Incorrect --auth: kerberos"},
      {{"--auth", "xoauth2", "--passwordeval", "exit 3"}, 24, "Unable to get the password from --passwordeval."},
      {{"--auth", "xoauth2", "--passwordeval", "true"}, 24, "Unable to get the password from --passwordeval."},
      {{"--auth", "oauthbearer", "--passwordeval", "printf '\\r\\n%s\\n' " + kShortToken},
       24,
       "Unable to get the password from --passwordeval."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    std::vector<std::string> args = {"-l", login, "--verbose", "figures"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = tarvex(args);
    EXPECT_EQ(r.exitStatus, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(proxy.connections(), 0);
  }
  // The same login with a working command does connect.
  const ProcessResult r =
      tarvex({"-l", login, "--auth", "xoauth2", "--passwordeval", commandPrinting(kToken2k), "figures"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, firstUid + "\n");
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(DovecotSaslTest, ConfigFileKeepsTheMechanismAndTheCommand) {
  const std::string cfg = dir.file("oauth.cfg");
  const std::string command = commandPrinting(kToken4k);
  ProcessResult r = tarvex(
      {"-l", loginFor(kUser, Dovecot::kTlsPort), "--auth", "oauthbearer", "--passwordeval", command, "--write", cfg});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(readFileBytes(cfg).find(kToken4k), std::string::npos);  // the command, not its output

  std::size_t logins = server->logCount("Login: ");
  r = tarvex({"-c", cfg, "-s", "figures"});
  EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
  EXPECT_EQ(r.out, firstUid + "\n");
  const std::string fromFile = server->loginAfter(logins);
  EXPECT_NE(fromFile.find("method=OAUTHBEARER,"), std::string::npos) << fromFile;
  EXPECT_EQ(server->tokenEndpoint()->asked().back(), kToken4k);

  // Given beside --config, both override the file's.
  logins = server->logCount("Login: ");
  r = tarvex({"-c", cfg, "--auth", "plain", "--passwordeval", commandPrinting(kPass), "-s", "figures"});
  EXPECT_EQ(r.exitStatus, 0) << r.err << "\n" << server->logText();
  EXPECT_EQ(r.out, firstUid + "\n");
  const std::string overridden = server->loginAfter(logins);
  EXPECT_NE(overridden.find("method=PLAIN,"), std::string::npos) << overridden;
}

}  // namespace
}  // namespace tarvex::test
