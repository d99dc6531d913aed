#include "support/testca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tarvex::test {

namespace {

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
struct FileDel {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct BioDel {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;
using X509Ptr = std::unique_ptr<X509, X509Del>;

std::string sslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  // Reading an error also removes it from the thread's queue, so a later failure does not report
  // it again.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" from the subject's public key,
  // "keyid" from the issuer's key identifier. Both must be in place before the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
  // appends it.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr newCert(EVP_PKEY* key, const std::string& commonName, Validity validity = {}) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialOk = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serialOk) return nullptr;
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.notAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  return cert;
}

bool writePem(const std::string& path, X509* cert, X509* second, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileDel> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  if (cert && PEM_write_X509(f.get(), cert) != 1) return false;
  if (second && PEM_write_X509(f.get(), second) != 1) return false;
  if (key && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
  return true;
}

// A server certificate for srvKey, signed by issuer/issuerKey, or self-signed (an authority
// of its own) when issuer is nullptr.
X509Ptr serverCert(EVP_PKEY* srvKey, X509* issuer, EVP_PKEY* issuerKey, const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses, Validity validity) {
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  const std::string cn = !dnsNames.empty() ? dnsNames.front() : !ipAddresses.empty() ? ipAddresses.front() : "server";
  X509Ptr srv = newCert(srvKey, cn, validity);
  if (!srv) return nullptr;
  const bool selfSigned = issuer == nullptr;
  if (selfSigned) {
    issuer = srv.get();
    issuerKey = srvKey;
  }
  X509_set_issuer_name(srv.get(), X509_get_subject_name(issuer));
  const bool ok = (selfSigned ? addExt(srv.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
                                    addExt(srv.get(), issuer, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
                                    addExt(srv.get(), issuer, NID_subject_key_identifier, "hash")
                              : addExt(srv.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                                    addExt(srv.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
                                    addExt(srv.get(), issuer, NID_authority_key_identifier, "keyid:always")) &&
                  addExt(srv.get(), issuer, NID_ext_key_usage, "serverAuth") &&
                  (san.empty() || addExt(srv.get(), issuer, NID_subject_alt_name, san)) &&
                  X509_sign(srv.get(), issuerKey, EVP_sha256()) != 0;
  if (!ok) return nullptr;
  return srv;
}

X509Ptr readCert(const std::string& path) {
  std::unique_ptr<FILE, FileDel> f(std::fopen(path.c_str(), "r"));
  return X509Ptr(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr readKey(const std::string& path) {
  std::unique_ptr<FILE, FileDel> f(std::fopen(path.c_str(), "r"));
  return PkeyPtr(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string timeText(const ASN1_TIME* t) {
  std::unique_ptr<BIO, BioDel> out(BIO_new(BIO_s_mem()));
  if (!out || ASN1_TIME_print(out.get(), t) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in tmpl itself. On failure path_ stays
  // empty, which also tells the destructor to remove nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal without throwing, which would end the program
  // if it left a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool makeTestCa(const std::string& dir, const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses, TestCa& out, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + sslErrors();
    return false;
  };
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr srvKey(EVP_EC_gen("P-256"));
  if (!caKey || !srvKey) return fail("key generation");

  X509Ptr ca = newCert(caKey.get(), "tarvex test authority");
  if (!ca) return fail("authority certificate");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return fail("authority certificate");
  }

  X509Ptr srv = serverCert(srvKey.get(), ca.get(), caKey.get(), dnsNames, ipAddresses, {});
  if (!srv) return fail("server certificate");

  out.caCertFile = dir + "/ca.pem";
  out.certFile = dir + "/server.pem";
  out.keyFile = dir + "/server-key.pem";
  out.chainFile = dir + "/chain.pem";
  out.caKeyFile = dir + "/ca-key.pem";
  if (!writePem(out.caKeyFile, nullptr, nullptr, caKey.get()) ||
      !writePem(out.caCertFile, ca.get(), nullptr, nullptr) || !writePem(out.certFile, srv.get(), nullptr, nullptr) ||
      !writePem(out.keyFile, nullptr, nullptr, srvKey.get()) ||
      !writePem(out.chainFile, srv.get(), ca.get(), nullptr)) {
    if (error) *error = "cannot write PEM files into " + dir;
    return false;
  }
  return true;
}

bool issueServerCert(const std::string& dir, const std::string& stem, const TestCa* issuer,
                     const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                     Validity validity, ServerCert& out, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + sslErrors();
    return false;
  };
  PkeyPtr srvKey(EVP_EC_gen("P-256"));
  if (!srvKey) return fail("key generation");
  X509Ptr ca;
  PkeyPtr caKey;
  if (issuer) {
    ca = readCert(issuer->caCertFile);
    caKey = readKey(issuer->caKeyFile);
    if (!ca || !caKey) return fail("reading the authority");
  }
  X509Ptr srv = serverCert(srvKey.get(), ca.get(), caKey.get(), dnsNames, ipAddresses, validity);
  if (!srv) return fail("server certificate");
  out.certFile = dir + "/" + stem + ".pem";
  out.keyFile = dir + "/" + stem + "-key.pem";
  out.chainFile = dir + "/" + stem + "-chain.pem";
  if (!writePem(out.certFile, srv.get(), nullptr, nullptr) || !writePem(out.keyFile, nullptr, nullptr, srvKey.get()) ||
      !writePem(out.chainFile, srv.get(), ca ? ca.get() : nullptr, nullptr)) {
    if (error) *error = "cannot write PEM files into " + dir;
    return false;
  }
  return true;
}

CertFacts certFacts(const std::string& certFile) {
  const X509Ptr cert = readCert(certFile);
  CertFacts facts;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return facts;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) facts.fingerprint += ':';
    facts.fingerprint += kHex[md[i] >> 4];
    facts.fingerprint += kHex[md[i] & 0x0f];
  }
  facts.notBefore = timeText(X509_get0_notBefore(cert.get()));
  facts.notAfter = timeText(X509_get0_notAfter(cert.get()));
  return facts;
}

}  // namespace tarvex::test
