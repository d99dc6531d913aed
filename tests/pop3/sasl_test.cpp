#include "pop3/sasl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvex {
namespace {

const SaslCredentials kShort{"me@example.com", "tok", "pop.example.com", "995"};

TEST(Sasl, Payloads) {
  struct Case {
    SaslMechanism mechanism;
    SaslCredentials credentials;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {SaslMechanism::plain, kShort, std::string("\0me@example.com\0tok", 19)},
      {SaslMechanism::xoauth2, kShort, "user=me@example.com\1auth=Bearer tok\1\1"},
      {SaslMechanism::oauthbearer, kShort, "n,a=me@example.com,\1host=pop.example.com\1port=995\1auth=Bearer tok\1\1"},
      // The gs2 header cannot hold "," or "=" as they are (RFC 5801).
      {SaslMechanism::oauthbearer, {"a,b=c", "t", "h", "110"}, "n,a=a=2Cb=3Dc,\1host=h\1port=110\1auth=Bearer t\1\1"},
      // XOAUTH2 has no such escaping.
      {SaslMechanism::xoauth2, {"a,b=c", "t", "h", "110"}, "user=a,b=c\1auth=Bearer t\1\1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(saslPayload(cases[i].mechanism, cases[i].credentials), cases[i].payload) << "case " << i;
  }
}

TEST(Sasl, Base64RoundTripAndStrictDecoding) {
  for (const std::string& bytes :
       {std::string(), std::string("\1"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10zz", 5)}) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(base64Encode("\1"), "AQ==");
  EXPECT_EQ(base64Decode("eyJzdGF0dXMiOiI0MDAifQ=="), "{\"status\":\"400\"}");
  for (const char* bad : {"AQ=", "A Q==", "AQ=A", "A===", "AQ==\r", "!!!!"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

// The whole walk of each mechanism: the command, then the line sent for each challenge.
TEST(Sasl, ExchangesFromCommandToCancel) {
  const std::string longToken(2100, 'T');
  const SaslCredentials longCreds{"me@example.com", longToken, "outlook.office365.com", "995"};
  struct Case {
    const char* what;
    SaslMechanism mechanism;
    SaslCredentials credentials;
    bool initialResponse;                             // the response went with the command
    std::vector<std::optional<std::string>> answers;  // to successive challenges; the response is "R"
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"PLAIN fits: one line; a challenge after it is cancelled", SaslMechanism::plain, kShort, true,
       {"*", std::nullopt}},
      {"PLAIN too long: two steps", SaslMechanism::plain, longCreds, false, {"R", "*", std::nullopt}},
      {"XOAUTH2 always two steps, even when it would fit", SaslMechanism::xoauth2, kShort, false,
       {"R", "", "*", std::nullopt}},
      {"XOAUTH2 with a long token", SaslMechanism::xoauth2, longCreds, false, {"R", "", "*", std::nullopt}},
      {"OAUTHBEARER fits: one line; the failure challenge gets 0x01", SaslMechanism::oauthbearer, kShort, true,
       {"AQ==", "*", std::nullopt}},
      {"OAUTHBEARER too long: two steps", SaslMechanism::oauthbearer, longCreds, false,
       {"R", "AQ==", "*", std::nullopt}},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SaslExchange x(k.mechanism, k.credentials);
    const std::string response = base64Encode(saslPayload(k.mechanism, k.credentials));
    const std::string bare = "AUTH " + std::string(saslName(k.mechanism));
    EXPECT_EQ(x.command(), k.initialResponse ? bare + " " + response : bare);
    EXPECT_LE(x.command().size() + 2, kMaxAuthCommand);
    EXPECT_EQ(x.responseSent(), k.initialResponse);
    for (std::size_t i = 0; i < k.answers.size(); ++i) {
      std::optional<std::string> want = k.answers[i];
      if (want == "R") want = response;
      EXPECT_EQ(x.answer(i == 0 ? "" : "eyJzdGF0dXMiOiI0MDEifQ=="), want) << "challenge " << i;
    }
  }
}

TEST(Sasl, InitialResponseStopsAt255Octets) {
  // "AUTH PLAIN " (11) + base64 + CR LF: 240 base64 characters (180 bytes) fit, 244 do not.
  const std::string user = "u";
  for (const std::size_t secret : {177u, 178u}) {
    const std::string s(secret, 's');
    SaslExchange x(SaslMechanism::plain, {user, s, "h", "1"});
    const bool fits = 11 + base64Encode(saslPayload(SaslMechanism::plain, {user, s, "h", "1"})).size() + 2 <= 255;
    EXPECT_EQ(x.responseSent(), fits) << secret;
    EXPECT_EQ(secret == 177u, fits);
  }
}

}  // namespace
}  // namespace tarvex
