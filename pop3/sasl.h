// The client side of the SASL mechanisms a POP3 login may use (their rows in
// pop3/authmechanisms.h). Pure encoders: what to send first and what to answer to each
// server challenge; the protocol client only sends the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pop3/authmechanisms.h"

namespace tarvex {

struct SaslCredentials {
  std::string_view user;
  std::string_view secret;  // the password (PLAIN) or the OAuth access token
  std::string_view host;    // OAUTHBEARER names the server it talks to
  std::string_view port;
};

// A command with its initial response may be at most this long, CR LF included; the
// response lines after a challenge have no limit.
inline constexpr std::size_t kMaxAuthCommand = 255;

// The unencoded first client message: "\0user\0secret" (PLAIN),
// "user=U\1auth=Bearer T\1\1" (XOAUTH2) or "n,a=U,\1host=H\1port=P\1auth=Bearer T\1\1"
// (OAUTHBEARER, with the user name escaped by gs2Escape).
std::string saslPayload(SaslMechanism mechanism, const SaslCredentials& credentials);

// A user name as a gs2 header holds it: "," written "=2C" and "=" written "=3D" (RFC 5801).
std::string gs2Escape(std::string_view name);

std::string base64Encode(std::string_view bytes);
// nullopt for text outside the base64 alphabet or with misplaced padding.
std::optional<std::string> base64Decode(std::string_view text);

// One client's walk through an exchange. First send command(); then, for each server line
// that begins with "+", send answer(challenge) until the server says +OK or -ERR.
class SaslExchange {
 public:
  SaslExchange(SaslMechanism mechanism, const SaslCredentials& credentials);

  // "AUTH MECH base64" when the mechanism may send its response at once and the line fits in
  // kMaxAuthCommand; else "AUTH MECH", the response following the server's first "+".
  const std::string& command() const { return command_; }
  // The line for a challenge (the base64 text after "+ "): the response while it is still
  // due; after it, the mechanism's failureAnswer; then "*" (unless that was it); nullopt once
  // even that was sent, as a server that goes on is out of step.
  std::optional<std::string> answer(std::string_view challenge);
  // Whether the response has been sent (with the command or since).
  bool responseSent() const { return responseSent_; }

 private:
  SaslMechanism mechanism_;
  std::string response_;  // base64 of the payload
  std::string command_;
  bool responseSent_ = false;
  int failureAnswers_ = 0;
};

}  // namespace tarvex
