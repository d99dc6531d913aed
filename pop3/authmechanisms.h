// The login mechanisms, one row each: the word --auth and the configuration file use, the
// client's TPOP3AuthType, and for a SASL one how its exchange goes. The option's values, the
// dump, the client's dispatch and the SASL exchange all read this table. Header only, so the
// run parameters can name a mechanism without the POP3 client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "strtools/ascii.h"

namespace tarvex {

enum TPOP3AuthType : uint8_t {
  POP3AuthAll = 0,    // APOP when the greeting has a time stamp, else USER/PASS
  POP3AuthLogin = 1,  // USER/PASS only
  POP3AuthAPOP = 2,   // APOP only
  // SASL (AUTH): only over TLS and only when the server lists the mechanism.
  POP3AuthPlain = 3,        // PLAIN with the password
  POP3AuthXOAuth2 = 4,      // XOAUTH2 with an OAuth access token as the password
  POP3AuthOAuthBearer = 5,  // OAUTHBEARER likewise
};

// The SASL mechanisms a login may use (RFC 5034): PLAIN (RFC 4616), XOAUTH2 and
// OAUTHBEARER (RFC 7628).
enum class SaslMechanism : uint8_t { plain, xoauth2, oauthbearer };

struct AuthMechanismRow {
  TPOP3AuthType type;
  std::string_view name;  // the --auth value, ASCII case ignored
  std::optional<SaslMechanism> sasl;
  std::string_view saslName;  // as servers list it on their SASL capability line
  // Whether the initial response may go with the AUTH command when the line fits.
  bool responseWithCommand;
  // The line that answers a challenge after the response, which always reports a failure.
  std::string_view failureAnswer;
};

// In the order the option lists them.
// clang-format off
inline constexpr AuthMechanismRow kAuthMechanisms[] = {
    {POP3AuthAll, "default", std::nullopt, "", false, ""},
    {POP3AuthLogin, "user", std::nullopt, "", false, ""},
    {POP3AuthAPOP, "apop", std::nullopt, "", false, ""},
    // "*" cancels the exchange.
    {POP3AuthPlain, "plain", SaslMechanism::plain, "PLAIN", true, "*"},
    // Always two steps, as one provider closes the connection otherwise; an empty line
    // answers the failure report.
    {POP3AuthXOAuth2, "xoauth2", SaslMechanism::xoauth2, "XOAUTH2", false, ""},
    // A single 0x01 answers the failure report (RFC 7628), here in base64.
    {POP3AuthOAuthBearer, "oauthbearer", SaslMechanism::oauthbearer, "OAUTHBEARER", true, "AQ=="},
};
// clang-format on

// The row of type; a value outside the enumeration reads as POP3AuthAll.
constexpr const AuthMechanismRow& authMechanism(TPOP3AuthType type) {
  for (const AuthMechanismRow& row : kAuthMechanisms) {
    if (row.type == type) return row;
  }
  return kAuthMechanisms[0];
}

// The row of a SASL mechanism.
constexpr const AuthMechanismRow& authMechanism(SaslMechanism mechanism) {
  for (const AuthMechanismRow& row : kAuthMechanisms) {
    if (row.sasl == mechanism) return row;
  }
  return kAuthMechanisms[0];
}

// "default", "user", "apop", "plain", "xoauth2", "oauthbearer"; and back, ignoring ASCII case.
constexpr std::string_view authMechanismName(TPOP3AuthType type) { return authMechanism(type).name; }
constexpr std::optional<TPOP3AuthType> authMechanismFromName(std::string_view name) {
  for (const AuthMechanismRow& row : kAuthMechanisms) {
    if (equalsNoCase(row.name, name)) return row.type;
  }
  return std::nullopt;
}

// The mechanism's name as servers list it on their SASL capability line.
constexpr std::string_view saslName(SaslMechanism mechanism) { return authMechanism(mechanism).saslName; }

}  // namespace tarvex
