// The server certificate as the user sees it, and how the TLS layer is told which server
// certificates to accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// What a user needs to check a server certificate by another channel and to pin it.
struct CertificateInfo {
  std::string fingerprint;  // SHA-256 of the DER form: upper-case hex pairs joined by ':'
  std::string subject;      // distinguished names, one line each
  std::string issuer;
  std::string notBefore;  // "Jan  1 00:00:00 2030 GMT"
  std::string notAfter;
  bool empty() const { return fingerprint.empty(); }
};

// Which server certificates the handshake accepts.
struct TlsTrust {
  // PEM certificates trusted instead of the system's authorities; "" for the system's.
  std::string trustFile;
  // The 32 bytes of a pinned certificate's SHA-256; "" for none. A pinned certificate is
  // accepted whatever its chain, dates and names, and every other is refused.
  std::string pin;
};

// The 32 bytes of a SHA-256 fingerprint written as 64 hex digits, plain or with a colon
// between every two, any letter case; nullopt for anything else.
std::optional<std::string> parseFingerprint(std::string_view text);

// The colon form of a fingerprint's bytes ("AB:01:...").
std::string fingerprintText(std::string_view bytes);

// Whether path can be read and holds at least one PEM certificate.
bool trustFileUsable(const std::string& path);

}  // namespace tarvex
