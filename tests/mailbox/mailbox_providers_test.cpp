// Logins shaped after what the big providers' POP3 servers say and demand: their greetings,
// capability lines, SASL exchanges and refusals. The access token or password comes from
// --passwordeval, as a user with a token helper would give it, and must never show.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pop3/sasl.h"
#include "support/fakeserver.h"
#include "support/process.h"
#include "support/testca.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 10000;
constexpr uint16_t kPlainPort = 110;
const std::string kUser = "me@example.com";

const std::string kMicrosoftGreeting =
    "+OK The Microsoft Exchange POP3 service is ready. "
    "[TQBXADIAUABSADAANgBDAEEAMAAwADEAOAAuAG4AYQBtAHAAcgBkADAANgAuAHAAcgBvAGQALgBvAHUAdABsAG8AbwBrAC4AYwBvAG0A]";
const std::vector<std::string> kMicrosoftCaps = {"TOP", "UIDL", "SASL PLAIN XOAUTH2", "USER"};
const std::vector<std::string> kMicrosoftCapsBeforeStls = {"TOP", "UIDL", "STLS"};
const std::string kMicrosoftRefusal = "-ERR Authentication failure: unknown user name or bad password.";

const std::string kGoogleGreeting = "+OK Gpop ready for requests from 192.0.2.7 a1mb44817463wmq";
const std::vector<std::string> kGoogleCaps = {"USER", "RESP-CODES", "EXPIRE 0",      "LOGIN-DELAY 300",
                                              "TOP",  "UIDL",       "X-GOOGLE-RICO", "SASL PLAIN XOAUTH2 OAUTHBEARER"};
const std::string kGoogleFailureJson = R"({"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"})";

std::string token(std::size_t size) {
  std::string t = "EwBYA+l3BAAU";
  while (t.size() < size) t += static_cast<char>('a' + t.size() % 26);
  t.resize(size);
  return t;
}

enum class Outcome { found, refused };

struct Case {
  std::string what;
  bool stlsOn110 = false;  // else TLS from the first byte
  std::string greeting;
  std::vector<std::string> capsBefore;  // before STLS when stlsOn110, else before the login
  std::vector<std::string> capsAfter;   // after STLS, and after the login
  std::string auth;                     // --auth value
  std::size_t secretSize = 0;
  // The login exchange after the capabilities: pairs of what the client sends (with
  // "<R>" standing for the base64 response) and the server's reply line(s).
  std::vector<std::pair<std::string, std::string>> exchange;
  Outcome outcome = Outcome::found;
  std::vector<std::string> errHas;  // texts standard error must hold (with --verbose)
};

SaslMechanism mechanismOf(const std::string& auth) {
  if (auth == "xoauth2") return SaslMechanism::xoauth2;
  if (auth == "oauthbearer") return SaslMechanism::oauthbearer;
  return SaslMechanism::plain;
}

class ProviderLogin : public ::testing::TestWithParam<Case> {};

TEST_P(ProviderLogin, SearchesOrRefusesWithoutShowingTheSecret) {
  const Case& k = GetParam();
  const TlsTestEnv& tls = TlsTestEnv::shared();
  ASSERT_TRUE(tls.ok()) << tls.error();
  if (k.stlsOn110) {
    std::string why;
    if (!enterPrivateNetNamespace(&why)) GTEST_SKIP() << why;
  }
  FakePop3Server::Options options = tls.serverOptions(!k.stlsOn110, kServerWaitMs);
  if (k.stlsOn110) options.port = kPlainPort;
  FakePop3Server server(options);
  ASSERT_TRUE(server.listenError().empty()) << server.listenError();

  const std::string secret = token(k.secretSize);
  const std::string port = std::to_string(server.port());
  const std::string response = base64Encode(saslPayload(mechanismOf(k.auth), {kUser, secret, "localhost", port}));

  server.line(k.greeting).reply("CAPA", multiLineReply(k.capsBefore));
  if (k.stlsOn110) {
    server.reply("STLS", "+OK Begin TLS negotiation\r\n").startTls().reply("CAPA", multiLineReply(k.capsAfter));
  }
  for (auto [sent, reply] : k.exchange) {
    if (const auto at = sent.find("<R>"); at != std::string::npos) sent.replace(at, 3, response);
    server.expect(sent);
    if (!reply.empty()) server.send(reply + "\r\n");
  }
  if (k.outcome == Outcome::found) {
    server.reply("CAPA", multiLineReply(k.capsAfter))
        .reply("UIDL", multiLineReply({"1 AAMkAGI2"}))
        .reply("TOP 1 125", multiLineReply({"From: a@b.example", "Subject: the quarterly report", "", "body"}))
        .reply("QUIT", "+OK Microsoft Exchange Server POP3 server signing off.\r\n");
  }
  server.start();

  TempDir dir;
  {
    std::ofstream f(dir.file("token"));
    f << secret << "\n";
  }
  // clang-format off
  const std::vector<std::string> args = {"-l",      "localhost," + kUser + ",," + port,
                                         "--auth",  k.auth,
                                         "--passwordeval", "cat " + dir.file("token"),
                                         "--verbose", "quarterly"};
  // clang-format on
  const ProcessResult r = runTarvex(args, tls.tarvexOptions());
  EXPECT_TRUE(server.waitDone(kServerWaitMs));
  EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());

  if (k.outcome == Outcome::found) {
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "AAMkAGI2\n");
  } else {
    EXPECT_EQ(r.exitStatus, 10) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> t = server.transcript();
    std::string last = k.exchange.empty() ? "CAPA" : k.exchange.back().first;
    if (const auto at = last.find("<R>"); at != std::string::npos) last.replace(at, 3, response);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), last) << "nothing after the refusal";
  }
  for (const std::string& text : k.errHas) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  // Neither the secret nor what carries it, with --verbose on.
  for (const std::string& hidden : {secret, response}) {
    EXPECT_EQ(r.out.find(hidden), std::string::npos);
    EXPECT_EQ(r.err.find(hidden), std::string::npos);
  }
  EXPECT_NE(r.err.find("  auth:                    " + k.auth), std::string::npos) << "the dump shows the mechanism";
}

// clang-format off
const std::vector<Case> kCases = {
    // Microsoft takes XOAUTH2 in two steps only, and closes on the one-line form; its
    // tokens run to 2 KB and beyond.
    {"MicrosoftXoauth2Token2100", false, kMicrosoftGreeting, kMicrosoftCaps, kMicrosoftCaps, "xoauth2", 2100,
     {{"AUTH XOAUTH2", "+ "}, {"<R>", "+OK User successfully authenticated."}}, Outcome::found, {}},
    {"MicrosoftXoauth2Token4500", false, kMicrosoftGreeting, kMicrosoftCaps, kMicrosoftCaps, "xoauth2", 4500,
     {{"AUTH XOAUTH2", "+ "}, {"<R>", "+OK User successfully authenticated."}}, Outcome::found, {}},
    {"MicrosoftXoauth2Refused", false, kMicrosoftGreeting, kMicrosoftCaps, kMicrosoftCaps, "xoauth2", 2100,
     {{"AUTH XOAUTH2", "+ "}, {"<R>", kMicrosoftRefusal}}, Outcome::refused, {"Server: " + kMicrosoftRefusal}},
    // On port 110 Microsoft lists SASL only once STLS is done.
    {"MicrosoftStlsOn110", true, kMicrosoftGreeting, kMicrosoftCapsBeforeStls, kMicrosoftCaps, "xoauth2", 2100,
     {{"AUTH XOAUTH2", "+ "}, {"<R>", "+OK User successfully authenticated."}}, Outcome::found, {}},
    // A mechanism the server does not list is never tried.
    {"MicrosoftHasNoOauthbearer", false, kMicrosoftGreeting, kMicrosoftCaps, kMicrosoftCaps, "oauthbearer", 2100,
     {}, Outcome::refused, {"does not list SASL OAUTHBEARER"}},
    {"GoogleXoauth2", false, kGoogleGreeting, kGoogleCaps, kGoogleCaps, "xoauth2", 1800,
     {{"AUTH XOAUTH2", "+ "}, {"<R>", "+OK Welcome."}}, Outcome::found, {}},
    // Google's failure challenge is answered with an empty line, then it refuses.
    {"GoogleXoauth2BadToken", false, kGoogleGreeting, kGoogleCaps, kGoogleCaps, "xoauth2", 1800,
     {{"AUTH XOAUTH2", "+ "},
      {"<R>", "+ eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ=="},
      {"", "-ERR [AUTH] Invalid credentials (Failure)"}},
     Outcome::refused, {kGoogleFailureJson, "Server: -ERR [AUTH] Invalid credentials (Failure)"}},
    {"GoogleOauthbearer", false, kGoogleGreeting, kGoogleCaps, kGoogleCaps, "oauthbearer", 1800,
     {{"AUTH OAUTHBEARER", "+ "}, {"<R>", "+OK Welcome."}}, Outcome::found, {}},
    // RFC 7628: the failure challenge is answered with a single 0x01.
    {"GoogleOauthbearerBadToken", false, kGoogleGreeting, kGoogleCaps, kGoogleCaps, "oauthbearer", 1800,
     {{"AUTH OAUTHBEARER", "+ "},
      {"<R>", "+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ=="},
      {"AQ==", "-ERR [AUTH] Invalid credentials (Failure)"}},
     Outcome::refused, {R"({"status":"invalid_token")"}},
    // A short app password goes with the command.
    {"GooglePlainAppPassword", false, kGoogleGreeting, kGoogleCaps, kGoogleCaps, "plain", 16,
     {{"AUTH PLAIN <R>", "+OK Welcome."}}, Outcome::found, {}},
    {"GooglePlainWantsAnAppPassword", false, kGoogleGreeting, kGoogleCaps, kGoogleCaps, "plain", 16,
     {{"AUTH PLAIN <R>", "-ERR [AUTH] Application-specific password required: https://support.google.com/"}},
     Outcome::refused, {"app password"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Providers, ProviderLogin, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.what; });

// SASL never runs without TLS: on port 110 without STLS nothing secret goes out.
TEST(ProviderLoginPlainText, SaslWithoutTlsSendsNothingSecret) {
  std::string why;
  if (!enterPrivateNetNamespace(&why)) GTEST_SKIP() << why;
  FakePop3Server::Options options;
  options.port = kPlainPort;
  options.waitMs = kServerWaitMs;
  for (const char* auth : {"plain", "xoauth2", "oauthbearer"}) {
    SCOPED_TRACE(auth);
    FakePop3Server server(options);
    ASSERT_TRUE(server.listenError().empty()) << server.listenError();
    server.line("+OK ready").reply("CAPA", multiLineReply({"TOP", "UIDL", "USER", "SASL PLAIN XOAUTH2 OAUTHBEARER"}));
    server.start();
    const ProcessResult r = runTarvex({"-l", "127.0.0.1,u,s3cret-token", "--auth", auth, "--verbose", "word"}, {});
    EXPECT_TRUE(server.waitDone(kServerWaitMs));
    EXPECT_EQ(r.exitStatus, 10) << r.err;
    EXPECT_NE(r.err.find("only over TLS"), std::string::npos) << r.err;
    EXPECT_EQ(server.rawReceived(), "CAPA\r\n");
    EXPECT_EQ(r.err.find("s3cret-token"), std::string::npos);
  }
}

// Gmail's refusals of USER/PASS tell the user what to do.
TEST(ProviderLoginHints, GoogleRefusalsSayWhatToDo) {
  const TlsTestEnv& tls = TlsTestEnv::shared();
  ASSERT_TRUE(tls.ok()) << tls.error();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-ERR [AUTH] Application-specific password required: https://support.google.com/accounts/answer/185833",
       "app password"},
      {"-ERR [SYS/PERM] Your account is not enabled for POP access.", "switch it on"},
  };
  for (const auto& [refusal, hint] : cases) {
    SCOPED_TRACE(refusal);
    FakePop3Server server(tls.serverOptions(true, kServerWaitMs));
    server.login({.greeting = kGoogleGreeting,
                  .caps = kGoogleCaps,
                  .user = "me",
                  .userReply = "+OK send PASS\r\n",
                  .pass = "pw",
                  .passReply = refusal + "\r\n"});
    server.start();
    const ProcessResult r =
        runTarvex({"-l", "localhost,me,pw," + std::to_string(server.port()), "x"}, tls.tarvexOptions());
    EXPECT_TRUE(server.waitDone(kServerWaitMs));
    EXPECT_EQ(r.exitStatus, 10) << r.err;
    EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    // The server's words name the cause, with or without --verbose.
    EXPECT_NE(r.err.find("tarvex: the server refused the login: " + refusal + "\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// --pipelining on sends ahead to a server that does not list PIPELINING. One that then takes
// a command at a time and drops the rest breaks the session: exit 23, with what was judged
// before the break printed and nothing made up after it.
TEST(ProviderPipelining, DroppedCommandsEndTheRunNotTheResult) {
  const TlsTestEnv& tls = TlsTestEnv::shared();
  ASSERT_TRUE(tls.ok()) << tls.error();
  FakePop3Server server(tls.serverOptions(true, 1500));
  ASSERT_TRUE(server.listenError().empty()) << server.listenError();
  const std::string top = multiLineReply({"Subject: the word", "", "body"});
  server
      .login({.greeting = kGoogleGreeting,
              .caps = kGoogleCaps,
              .user = "me",
              .userReply = "+OK send PASS\r\n",
              .pass = "pw",
              .passReply = "+OK Welcome.\r\n",
              .listing = std::vector<std::string>{"1 GmailId1", "2 GmailId2", "3 GmailId3"}})
      .expect("TOP 1 125")
      .discard(300)
      .send(top);
  server.start();
  const ProcessResult r = runTarvex(
      {"-l", "localhost,me,pw," + std::to_string(server.port()), "--pipelining", "on", "--range", "all", "word"},
      tls.tarvexOptions());
  EXPECT_TRUE(server.waitDone(kServerWaitMs));
  EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
  EXPECT_EQ(r.exitStatus, 23) << r.err;
  EXPECT_EQ(r.out, "GmailId1\n");
  const std::string raw = server.rawReceived();
  EXPECT_NE(raw.find("USER me\r\nPASS pw\r\n"), std::string::npos) << "the login in one go";
  EXPECT_NE(raw.find("CAPA\r\nUIDL\r\n"), std::string::npos) << "the listing asked for with the capabilities";
  EXPECT_NE(raw.find("TOP 1 125\r\nTOP 2 125\r\n"), std::string::npos) << "TOP commands sent ahead";
}

}  // namespace
}  // namespace tarvex::test
