#include "transport/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "strtools/ascii.h"

namespace tarvex {

namespace {

constexpr std::size_t kFingerprintBytes = 32;

}  // namespace

std::optional<std::string> parseFingerprint(std::string_view text) {
  // Either every pair is followed by a colon but the last, or none is.
  const bool colons = text.size() == 3 * kFingerprintBytes - 1;
  if (!colons && text.size() != 2 * kFingerprintBytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(kFingerprintBytes);
  for (std::size_t i = 0; i < kFingerprintBytes; ++i) {
    const std::size_t at = i * (colons ? 3 : 2);
    if (colons && i > 0 && text[at - 1] != ':') return std::nullopt;
    const int high = asciiHexValue(text[at]);
    const int low = asciiHexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string fingerprintText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ':';
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0x0f];
  }
  return out;
}

bool trustFileUsable(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!in) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  ERR_clear_error();
  return cert != nullptr;
}

}  // namespace tarvex
