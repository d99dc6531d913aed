// The TLS client layer of a connection (OpenSSL): set-up, handshake with the certificate
// check, and bounded reads and writes through the connection's SocketIo. Internal to the
// transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "transport/certificate.h"
#include "transport/socketio.h"

namespace tarvex {

class TlsSession {
 public:
  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  struct Result {
    int32_t code = 0;  // 0, sockErrTls, sockErrCertificate, sockErrNotTls or sockErrTimeout
    std::string text;  // what failed, for errorText
  };

  // Which certificates later handshakes accept; the system's authorities until set.
  void setTrust(const TlsTrust& trust);
  // Runs a TLS 1.2+ client handshake over io, the whole of it bounded by timeoutMs: the
  // chain must verify against the trusted authorities and the certificate must match host
  // (a name or an IP literal), unless a pin decides. The session is active only when code
  // is 0.
  Result start(SocketIo& io, const std::string& host, int32_t timeoutMs);
  // The certificate the server presented in the last handshake (accepted or not); empty
  // when it presented none.
  const CertificateInfo& peerCertificate() const { return peer_; }
  bool active() const { return ssl_ != nullptr; }
  // The negotiated cipher suite's standard name (TLS_AES_256_GCM_SHA384); "" when inactive.
  std::string cipherSuite() const;
  // Decrypted bytes into dst, each wait bounded by timeoutMs. Returns bytes moved (> 0),
  // or 0 with io.error set (sockErrClosed for the peer's close_notify).
  std::size_t read(char* dst, std::size_t len, int32_t timeoutMs);
  // Writes bytes from src, each wait bounded by timeoutMs; as for read.
  std::size_t write(const char* src, std::size_t len, int32_t timeoutMs);
  // Encrypts bytes from src into records (one for up to 16 KB) handed to io's queue without
  // waiting for them to go; as for read.
  std::size_t queue(const char* src, std::size_t len, int32_t timeoutMs);
  // Sends one close_notify without waiting for the peer's (a short bound, the peer may be
  // gone), then frees the session.
  void close();
  // Frees the session without a word to the peer.
  void drop() { ssl_.reset(); }

 private:
  struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  struct BioMethodDeleter {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
  };

  // The library's certificate check, with the pin in its place when one is set.
  static int verify(X509_STORE_CTX* store, void* self);
  Result setUp();

  SocketIo* io_ = nullptr;
  TlsTrust trust_;
  CertificateInfo peer_;
  // Kept across connections; the session after the method, so it is freed first.
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::unique_ptr<BIO_METHOD, BioMethodDeleter> bioMethod_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace tarvex
