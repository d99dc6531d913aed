#include "transport/cipherorder.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#if defined(__arm__) || defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <charconv>
#include <cstdint>
#include <string>

namespace tarvex {

namespace {

constexpr std::string_view kIa32CapKey = "OPENSSL_ia32cap=0x";
// AES-NI in OpenSSL's vector: CPUID leaf 1, ECX bit 25, held as bit 25 of the second word.
constexpr uint64_t kIa32CapAesNi = uint64_t{1} << 57;
// The kernel's HWCAP2_AES on 32-bit ARM and HWCAP_AES on 64-bit ARM.
[[maybe_unused]] constexpr unsigned long kArm32Hwcap2Aes = 1UL << 0;
[[maybe_unused]] constexpr unsigned long kArm64HwcapAes = 1UL << 3;

// The suites of one protocol family in ctx's list, as names joined by ':', the preferred
// ones first and each group in the order the list had.
std::string reordered(STACK_OF(SSL_CIPHER) * all, bool tls13) {
  std::string first;
  std::string rest;
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    // TLS 1.3 suites leave the key exchange to the handshake.
    if ((SSL_CIPHER_get_kx_nid(c) == NID_kx_any) != tls13) continue;
    const bool chacha =
        SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305 && (tls13 || SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe);
    std::string& to = chacha ? first : rest;
    if (!to.empty()) to += ':';
    to += SSL_CIPHER_get_name(c);
  }
  if (first.empty()) return rest;
  if (!rest.empty()) first += ':';
  return first + rest;
}

}  // namespace

bool aesInCpuSettings(std::string_view settings) {
  const std::size_t at = settings.find(kIa32CapKey);
  if (at == std::string_view::npos) return true;
  const std::string_view digits = settings.substr(at + kIa32CapKey.size());
  uint64_t caps = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), caps, 16).ec != std::errc{}) return true;
  return (caps & kIa32CapAesNi) != 0;
}

bool cpuHasAes() {
#if defined(__aarch64__)
  return (getauxval(AT_HWCAP) & kArm64HwcapAes) != 0;
#elif defined(__arm__)
  return (getauxval(AT_HWCAP2) & kArm32Hwcap2Aes) != 0;
#elif defined(__x86_64__) || defined(__i386__)
  const char* settings = OPENSSL_info(OPENSSL_INFO_CPU_SETTINGS);
  return settings == nullptr || aesInCpuSettings(settings);
#else
  return true;
#endif
}

bool preferChaCha20(SSL_CTX* ctx) {
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  if (all == nullptr) return false;
  // Both lists are read before either is set: setting one rebuilds the stack.
  const std::string tls13 = reordered(all, true);
  const std::string tls12 = reordered(all, false);
  return (tls13.empty() || SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1) &&
         (tls12.empty() || SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1);
}

}  // namespace tarvex
