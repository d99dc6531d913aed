// Throw-away certificate authority and server certificate for TLS tests, plus a
// self-removing temporary directory. Only for tests.
#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvex");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  // Path + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// PEM files written by makeTestCa.
struct TestCa {
  std::string caCertFile;  // the authority's certificate (point SSL_CERT_FILE here)
  std::string certFile;    // the server certificate
  std::string keyFile;     // the server's private key (unencrypted)
  std::string chainFile;   // server certificate followed by the authority's
  std::string caKeyFile;   // the authority's key: with caCertFile, a self-signed server
};

// When a certificate is valid, in seconds from the moment it is made.
struct Validity {
  long notBefore = -3600;
  long notAfter = 24 * 3600;
};

// Makes a new authority and a server certificate for the given DNS names and IP
// addresses (subjectAltName; the first DNS name, else first IP, is the common name), valid
// from an hour ago for a day, EC P-256 keys. Writes ca.pem, server.pem, server-key.pem
// chain.pem and ca-key.pem into dir. Returns false and sets *error on failure.
bool makeTestCa(const std::string& dir, const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses, TestCa& out, std::string* error = nullptr);

// PEM files written by issueServerCert.
struct ServerCert {
  std::string certFile;   // the certificate alone
  std::string keyFile;    // its private key (unencrypted)
  std::string chainFile;  // the certificate followed by its issuer's (alone when self-signed)
};

// One more server certificate for the names and addresses (as for makeTestCa) with its own
// key and the given validity, signed by issuer's authority, or self-signed when issuer is
// nullptr (an authority of its own, as a server's generated certificate usually is). Writes
// <stem>.pem, <stem>-key.pem and <stem>-chain.pem into dir. False and *error on failure.
bool issueServerCert(const std::string& dir, const std::string& stem, const TestCa* issuer,
                     const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                     Validity validity, ServerCert& out, std::string* error = nullptr);

// What a reader of the certificate file sees, to compare with what a client reports: the
// SHA-256 fingerprint of its DER form in colon form (upper-case hex), and its dates as
// OpenSSL prints them ("Jan  1 00:00:00 2030 GMT"). Empty fields when it cannot be read.
struct CertFacts {
  std::string fingerprint;
  std::string notBefore;
  std::string notAfter;
};
CertFacts certFacts(const std::string& certFile);

}  // namespace tarvex::test
