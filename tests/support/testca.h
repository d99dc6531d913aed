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

// Makes a new authority and a server certificate for the given DNS names and IP
// addresses (subjectAltName; the first DNS name, else first IP, is the common name), valid
// from an hour ago for a day, EC P-256 keys. Writes ca.pem, server.pem, server-key.pem
// chain.pem and ca-key.pem into dir. Returns false and sets *error on failure.
bool makeTestCa(const std::string& dir, const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses, TestCa& out, std::string* error = nullptr);

}  // namespace tarvex::test
