// The order in which the TLS client offers its cipher suites. Without AES instructions AES-GCM
// runs in software at a fraction of ChaCha20-Poly1305's speed, so such a CPU offers ChaCha20
// first; servers that follow the client's order then choose it. With AES instructions the
// library's own order stays. Internal to the transport.
#pragma once

#include <string_view>

#include <openssl/ssl.h>

namespace tarvex {

// Whether the capability vector in OpenSSL's CPU settings text (OPENSSL_info with
// OPENSSL_INFO_CPU_SETTINGS on x86: "OPENSSL_ia32cap=0x<caps>:0x<more>") shows AES-NI, bit 57
// of <caps>. A text without the vector tells nothing, and counts as AES present.
bool aesInCpuSettings(std::string_view settings);

// Whether this CPU has AES instructions: on x86 as OpenSSL itself sees it, so its
// OPENSSL_ia32cap mask counts; on ARM as the kernel reports it. True on other CPUs.
bool cpuHasAes();

// Moves ChaCha20-Poly1305 to the front of ctx's suites, every other suite keeping its place
// in the order: TLS_CHACHA20_POLY1305_SHA256 among TLS 1.3's, and the ECDHE ChaCha20 suites
// among TLS 1.2's. False when the library refused the new lists.
bool preferChaCha20(SSL_CTX* ctx);

}  // namespace tarvex
