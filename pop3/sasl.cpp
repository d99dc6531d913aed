#include "pop3/sasl.h"

#include <openssl/evp.h>

#include "strtools/ascii.h"

namespace tarvex {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kCancel = "*";
constexpr char kSeparator = '\1';

// "^Akey=value", the form both OAuth mechanisms use for their fields.
void appendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  out += kSeparator;
  out += key;
  out += '=';
  out += value;
}

std::string bearer(std::string_view token) {
  std::string out = "Bearer ";
  out += token;
  return out;
}

}  // namespace

std::string gs2Escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string saslPayload(SaslMechanism mechanism, const SaslCredentials& c) {
  std::string out;
  switch (mechanism) {
    case SaslMechanism::plain:
      out += '\0';
      out += c.user;
      out += '\0';
      out += c.secret;
      break;
    case SaslMechanism::xoauth2:
      out += "user=";
      out += c.user;
      appendKeyValue(out, "auth", bearer(c.secret));
      out += kSeparator;
      out += kSeparator;
      break;
    case SaslMechanism::oauthbearer:
      out += "n,a=";
      out += gs2Escape(c.user);
      out += ',';
      appendKeyValue(out, "host", c.host);
      appendKeyValue(out, "port", c.port);
      appendKeyValue(out, "auth", bearer(c.secret));
      out += kSeparator;
      out += kSeparator;
      break;
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock takes blanks and decodes padding as zero bytes: check the alphabet first.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = isAsciiAlnum(c) || c == '+' || c == '/';
    if (!alphabet) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

SaslExchange::SaslExchange(SaslMechanism mechanism, const SaslCredentials& credentials)
    : mechanism_(mechanism), response_(base64Encode(saslPayload(mechanism, credentials))) {
  command_ = "AUTH ";
  command_ += saslName(mechanism);
  if (authMechanism(mechanism).responseWithCommand &&
      command_.size() + 1 + response_.size() + kCrLf.size() <= kMaxAuthCommand) {
    command_ += ' ';
    command_ += response_;
    responseSent_ = true;
  }
}

std::optional<std::string> SaslExchange::answer(std::string_view /*challenge*/) {
  // None of these mechanisms reads the server's first challenge, and a later one is always a
  // failure report (RFC 7628: answered with a single 0x01; XOAUTH2: with an empty line).
  if (!responseSent_) {
    responseSent_ = true;
    return response_;
  }
  const std::string_view failureAnswer = authMechanism(mechanism_).failureAnswer;
  ++failureAnswers_;
  if (failureAnswers_ == 1) return std::string(failureAnswer);
  if (failureAnswers_ == 2 && failureAnswer != kCancel) return std::string(kCancel);
  return std::nullopt;
}

}  // namespace tarvex
