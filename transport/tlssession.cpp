/*
 * Runs a TLS client over a socket object by giving OpenSSL a custom BIO whose callbacks queue
 * outgoing records and do bounded reads. A handshake builds the shared context and BIO method on
 * first need, checks the certificate inside a callback, and keeps the session only if it succeeds.
 * Reads, writes and closing then go through that session, so they need a successful start first.
 * Failures travel in two places, the socket object's error field and OpenSSL's error queue; the
 * field is looked at first, and the queue is emptied after a failure so nothing stale reaches the
 * next call.
 */
#include "transport/tlssession.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

#include "transport/cipherorder.h"
#include "transport/deadline.h"
#include "transport/tcpblocksocket.h"

namespace tarvex {

namespace {

// Bound for the close_notify sent on disconnect.
constexpr int32_t kCloseWaitMs = 1000;

// Reading the queue also empties it, so a second call returns "". Errors come oldest first, joined
// by "; ".
[[gnu::cold]] std::string openSslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The distinguished name on one line, fields as RFC 2253 writes them.
[[gnu::cold]] std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // Clearing the MSB flag leaves non-ASCII letters readable instead of backslash-escaped hex.
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
  const long len = BIO_get_mem_data(out.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

[[gnu::cold]] std::string timeText(const ASN1_TIME* time) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || ASN1_TIME_print(out.get(), time) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// The raw 32 digest bytes, not hex text. The pin is compared with this directly, so it has to be
// in the same form. Empty if hashing fails.
[[gnu::cold]] std::string sha256Of(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

[[gnu::cold]] CertificateInfo describe(const X509* cert) {
  CertificateInfo info;
  if (cert == nullptr) return info;
  info.fingerprint = fingerprintText(sha256Of(cert));
  info.subject = nameText(X509_get_subject_name(cert));
  info.issuer = nameText(X509_get_issuer_name(cert));
  info.notBefore = timeText(X509_get0_notBefore(cert));
  info.notAfter = timeText(X509_get0_notAfter(cert));
  return info;
}

[[gnu::cold]] bool isIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The TLS layer reads and writes through these, so its writes never raise SIGPIPE and
// its waits are bounded like plain ones.
// Records are queued, never waited for here: a record is written whole or not at all as far
// as the library can tell, and whoever needs the bytes gone waits for the queue.
int bioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  // A failure sets no retry flag, so OpenSSL treats it as final and the handshake loop stops
  // instead of trying again.
  return io->queueWrite(data, static_cast<std::size_t>(len)) ? len : -1;
}

int bioRead(BIO* b, char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  const int32_t waitMs = io->waitWithin(io->tlsWaitMs);
  if (waitMs == 0) {
    io->error = sockErrTimeout;
    return -1;
  }
  std::size_t n = io->readRecord(data, static_cast<std::size_t>(len), waitMs);
  if (n > 0) return static_cast<int>(n);
  // 0 tells OpenSSL the stream ended, -1 that the read failed. The exact reason stays in
  // io->error, where the session's methods pick it up.
  return io->error == sockErrClosed ? 0 : -1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes after its handshake messages and would fail if this were refused. Nothing is
    // sent here.
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// The library hands out few type numbers, so one serves every socket of the process.
int bioType() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

}  // namespace

TlsSession::TlsSession() = default;

TlsSession::~TlsSession() = default;

[[gnu::cold]] void TlsSession::setTrust(const TlsTrust& trust) {
  // Only the trust file is baked into the context, so a new file forces a rebuild at the next
  // start. The pin is read from trust_ during each check and needs none. A running session holds
  // its own reference to the old context.
  if (trust.trustFile != trust_.trustFile) ctx_.reset();
  trust_ = trust;
}

// Called by OpenSSL during the handshake. The certificate is recorded before the verdict, so a
// rejected one can still be shown. With a pin set, only the fingerprint counts: chain, dates and
// host name are not looked at.
[[gnu::cold]] int TlsSession::verify(X509_STORE_CTX* store, void* self) {
  auto& session = *static_cast<TlsSession*>(self);
  const X509* leaf = X509_STORE_CTX_get0_cert(store);
  session.peer_ = describe(leaf);
  if (session.trust_.pin.empty()) return X509_verify_cert(store);
  if (leaf != nullptr && sha256Of(leaf) == session.trust_.pin) {
    // start() reads this result afterwards, so it has to agree with the return value.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

[[gnu::cold]] TlsSession::Result TlsSession::setUp() {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return {sockErrTls, "TLS set-up: " + openSslErrors()};
  }
  const bool trusted = trust_.trustFile.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                           : SSL_CTX_load_verify_locations(ctx.get(), trust_.trustFile.c_str(), nullptr) == 1;
  if (!trusted) return {sockErrTls, "TLS set-up: trusted certificates: " + openSslErrors()};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The context keeps this raw pointer, so the object must stay at the same address while the
  // context is in use.
  SSL_CTX_set_cert_verify_callback(ctx.get(), verify, this);
  // Each read takes a whole record as far as it has arrived, not its header and then its
  // body (SocketIo::readRecord hands out no more).
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  if (!cpuHasAes() && !preferChaCha20(ctx.get())) return {sockErrTls, "TLS set-up: " + openSslErrors()};
  // Stored only once every step has worked; after a failure the next start begins again from
  // nothing.
  ctx_ = std::move(ctx);
  return {};
}

[[gnu::cold]] TlsSession::Result TlsSession::start(SocketIo& io, const std::string& host, int32_t timeoutMs) {
  ERR_clear_error();
  peer_ = {};
  if (!ctx_) {
    Result made = setUp();
    if (made.code != 0) return made;
  }
  if (!bioMethod_) {
    std::unique_ptr<BIO_METHOD, BioMethodDeleter> m(BIO_meth_new(bioType(), "tarvex socket"));
    if (!m || BIO_meth_set_write(m.get(), bioWrite) != 1 || BIO_meth_set_read(m.get(), bioRead) != 1 ||
        BIO_meth_set_ctrl(m.get(), bioCtrl) != 1 || BIO_meth_set_create(m.get(), bioCreate) != 1) {
      return {sockErrTls, "TLS set-up: " + openSslErrors()};
    }
    bioMethod_ = std::move(m);
  }
  // OpenSSL takes an empty name as "no name check", so it is refused before it gets there.
  if (host.empty()) return {sockErrTls, "no host name to check the certificate against"};

  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
  BIO* bio = ssl ? BIO_new(bioMethod_.get()) : nullptr;
  if (!bio) return {sockErrTls, "TLS set-up: " + openSslErrors()};
  BIO_set_data(bio, &io);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here

  bool hostOk;
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only DNS names. For names, "*.example" style wildcards still match, but partial ones like
  // "w*.example" do not.
  if (isIpLiteral(host)) {
    hostOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    hostOk = SSL_set1_host(ssl.get(), host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
  }
  if (!hostOk) return {sockErrTls, "TLS set-up for host " + host + ": " + openSslErrors()};

  // The handshake's bound within any the connection has (timeoutMs is already inside it).
  const std::optional<Deadline> outer = io.until;
  // tlsWaitMs bounds a single wait, so a server trickling data could stretch the handshake over
  // many of them; this deadline bounds their sum. The outer one is put back after the loop,
  // whatever the outcome.
  io.until = Deadline(timeoutMs);
  io.error = 0;
  io.tlsWaitMs = timeoutMs;
  SSL_set_connect_state(ssl.get());
  int r;
  for (;;) {
    if (io.until->passed()) {
      io.error = sockErrTimeout;
      r = -1;
      break;
    }
    r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  io.until = outer;
  if (r != 1) {
    // The most specific cause is tried first. The result is still X509_V_OK if the handshake broke
    // before any certificate was checked, and then the socket's own state explains the failure.
    const long vr = SSL_get_verify_result(ssl.get());
    if (vr != X509_V_OK) {
      ERR_clear_error();
      return {sockErrCertificate, vr == X509_V_ERR_CERT_REJECTED && !trust_.pin.empty()
                                      ? "not the pinned certificate"
                                      : X509_verify_cert_error_string(vr)};
    }
    if (io.notTls()) {
      ERR_clear_error();
      return {sockErrNotTls, "the server answered in plain text"};
    }
    std::string why;
    if (io.error == sockErrTimeout) {
      why = "handshake timed out";
    } else if (io.error == sockErrClosed) {
      why = "connection closed during the handshake";
    } else {
      why = openSslErrors();
      if (why.empty()) why = "handshake failed";
    }
    ERR_clear_error();
    return {io.error == sockErrTimeout ? sockErrTimeout : sockErrTls, "TLS: " + why};
  }
  // Borrowed, not owned: the socket object must outlive the active session.
  io_ = &io;
  ssl_ = std::move(ssl);
  return {};
}

[[gnu::cold]] std::string TlsSession::cipherSuite() const {
  const SSL_CIPHER* c = ssl_ ? SSL_get_current_cipher(ssl_.get()) : nullptr;
  const char* name = c != nullptr ? SSL_CIPHER_standard_name(c) : nullptr;
  return name != nullptr ? name : "";
}

std::size_t TlsSession::read(char* dst, std::size_t len, int32_t timeoutMs) {
  io_->tlsWaitMs = timeoutMs;
  std::size_t got = 0;
  const int r = SSL_read_ex(ssl_.get(), dst, len, &got);
  if (r == 1) return got;
  // The session's state tells the peer's close_notify, not SSL_get_error: that needs an empty
  // error queue before each call, and emptying it costs as much as a short record's
  // bookkeeping. Whatever failed is dropped from the queue.
  if (io_->error == 0) {
    const bool closed = (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
    io_->error = closed ? sockErrClosed : sockErrTls;
  }
  ERR_clear_error();
  return 0;
}

// A 0 does not prove that nothing was sent: the records may be queued or partly gone when the
// flush fails.
std::size_t TlsSession::write(const char* src, std::size_t len, int32_t timeoutMs) {
  const std::size_t n = queue(src, len, timeoutMs);
  return n > 0 && io_->flushQueue(timeoutMs) ? n : 0;
}

std::size_t TlsSession::queue(const char* src, std::size_t len, int32_t timeoutMs) {
  io_->tlsWaitMs = timeoutMs;
  std::size_t written = 0;
  // A zero len moves no bytes and so also ends as a failure, with io_->error set.
  if (SSL_write_ex(ssl_.get(), src, len, &written) == 1 && written > 0) return written;
  if (io_->error == 0) io_->error = sockErrTls;
  ERR_clear_error();
  return 0;
}

[[gnu::cold]] void TlsSession::close() {
  if (!ssl_) return;
  io_->tlsWaitMs = kCloseWaitMs;
  ERR_clear_error();
  // This only puts the close_notify in the queue, so the flush below is what sends it. Both
  // results are ignored, since the session is freed either way.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  io_->flushQueue(kCloseWaitMs);
  ssl_.reset();
}

}  // namespace tarvex
