// The cipher order: how OpenSSL's view of the CPU is read, the reordered lists, and the suite
// a real server then chooses (tarvex run as a child, so a capability mask applies before
// OpenSSL starts).
#include "transport/cipherorder.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/process.h"

namespace tarvex {
namespace {

// OpenSSL's capability mask that hides AES-NI (and carry-less multiplication).
const char* const kNoAesMask = "~0x200000200000000";
const char* const kChaCha20 = "TLS_CHACHA20_POLY1305_SHA256";
const char* const kAesGcm = "TLS_AES_256_GCM_SHA384";

TEST(CipherOrder, ReadsAesNiFromOpenSslsCpuSettings) {
  struct Case {
    std::string settings;
    bool aes;
  };
  const std::vector<Case> cases = {
      // As OpenSSL 3.0 reports this machine's CPU, then with the mask above.
      {"OPENSSL_ia32cap=0xfffa3203178bfffd:0x40069c219c07ab", true},
      {"OPENSSL_ia32cap=0xfdfa3201178bfffd:0x0 env:~0x200000200000000", false},
      {"CPUINFO: OPENSSL_ia32cap=0xfdfa3201178bfffd:0x0", false},
      // Bit 57 alone decides.
      {"OPENSSL_ia32cap=0x200000000000000:0x0", true},
      {"OPENSSL_ia32cap=0xfdffffffffffffff:0xffffffffffffffff", false},
      {"OPENSSL_ia32cap=0x0", false},
      // Nothing to read: the library's own order stays.
      {"", true},
      {"OPENSSL_armcap=0x0", true},
      {"OPENSSL_ia32cap=0x:0x0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(aesInCpuSettings(c.settings), c.aes) << c.settings;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct Suite {
  std::string name;
  bool tls13 = false;
  bool ecdheChaCha = false;
};

std::vector<Suite> suitesOf(SSL_CTX* ctx) {
  std::vector<Suite> out;
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    const bool tls13 = SSL_CIPHER_get_kx_nid(c) == NID_kx_any;
    out.push_back(
        {SSL_CIPHER_get_name(c), tls13,
         !tls13 && SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe && SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305});
  }
  return out;
}

std::vector<std::string> namesWhere(const std::vector<Suite>& suites, bool (*keep)(const Suite&)) {
  std::vector<std::string> out;
  for (const Suite& s : suites) {
    if (keep(s)) out.push_back(s.name);
  }
  return out;
}

TEST(CipherOrder, ChaCha20GoesFirstAndEveryOtherSuiteKeepsItsPlace) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  const std::vector<Suite> before = suitesOf(ctx.get());
  ASSERT_TRUE(preferChaCha20(ctx.get()));
  const std::vector<Suite> after = suitesOf(ctx.get());

  // TLS 1.3 suites come first in the library's list, ChaCha20 now at the head of them.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().name, kChaCha20);
  const auto firstTls12 = std::find_if(after.begin(), after.end(), [](const Suite& s) { return !s.tls13; });
  ASSERT_NE(firstTls12, after.end());
  EXPECT_TRUE(std::all_of(after.begin(), firstTls12, [](const Suite& s) { return s.tls13; }));
  // Among TLS 1.2's, the ECDHE ChaCha20 suites lead (ECDSA and RSA certificates alike).
  const auto firstOther = std::find_if(firstTls12, after.end(), [](const Suite& s) { return !s.ecdheChaCha; });
  EXPECT_EQ(firstOther - firstTls12, 2);
  EXPECT_TRUE(std::none_of(firstOther, after.end(), [](const Suite& s) { return s.ecdheChaCha; }));

  // Nothing is added or lost, and the rest keeps the library's order.
  auto sortedNames = [](const std::vector<Suite>& suites) {
    std::vector<std::string> n = namesWhere(suites, [](const Suite&) { return true; });
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_EQ(sortedNames(after), sortedNames(before));
  auto rest = [](const Suite& s) { return !s.ecdheChaCha && s.name != kChaCha20; };
  EXPECT_EQ(namesWhere(after, rest), namesWhere(before, rest));
}

// tarvex against the private Dovecot, which follows the client's order.
class CipherOrderDovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::Dovecot::available(&why)) GTEST_SKIP() << why;
    test::DovecotOptions opts;
    opts.users = {{"ann", "cipher pass", {"Subject: one\r\n\r\nbody\r\n"}}};
    server_ = std::make_unique<test::Dovecot>(opts);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  // The suite named by tarvex's verbose line over TLS from the first byte.
  std::string negotiated(const char* ia32cap) const {
    test::ProcessOptions o;
    o.setEnv = {{"SSL_CERT_FILE", server_->ca().caCertFile}, {"TZ", "UTC"}};
    if (ia32cap != nullptr) {
      o.setEnv.emplace_back("OPENSSL_ia32cap", ia32cap);
    } else {
      o.unsetEnv = {"OPENSSL_ia32cap"};
    }
    const std::string login =
        std::string(test::Dovecot::kAddress) + ",ann,cipher pass," + std::to_string(test::Dovecot::kTlsPort);
    const test::ProcessResult r = test::runTarvex({"--verbose", "-l", login, "nothing like it"}, o);
    EXPECT_EQ(r.exitStatus, 1) << r.err;  // no match
    const std::string key = "TLS cipher suite: ";
    const std::size_t at = r.err.find(key);
    if (at == std::string::npos) return "(no line in: " + r.err + ")";
    const std::size_t from = at + key.size();
    return r.err.substr(from, r.err.find('\n', from) - from);
  }

  std::unique_ptr<test::Dovecot> server_;
};

#if defined(__x86_64__) || defined(__i386__)
// AES-NI as the kernel reports it, independently of the code under test.
bool kernelReportsAes() {
  const std::string info = test::readFileBytes("/proc/cpuinfo");
  const std::size_t at = info.find("\nflags");
  if (at == std::string::npos) return false;
  const std::string line = info.substr(at, info.find('\n', at + 1) - at) + " ";
  return line.find(" aes ") != std::string::npos;
}

TEST_F(CipherOrderDovecotTest, AesGcmWithAesInstructionsChaCha20WithoutThem) {
  EXPECT_EQ(negotiated(kNoAesMask), kChaCha20);
  EXPECT_EQ(negotiated(nullptr), kernelReportsAes() ? kAesGcm : kChaCha20);
}
#else
// The mask is x86's; elsewhere the kernel's capability bits decide (an emulator reports those
// of the CPU it emulates).
TEST_F(CipherOrderDovecotTest, AesGcmWithAesInstructionsChaCha20WithoutThem) {
  EXPECT_EQ(negotiated(nullptr), cpuHasAes() ? kAesGcm : kChaCha20);
}
#endif

}  // namespace
}  // namespace tarvex
