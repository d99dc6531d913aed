// The POP3 client's reply handling over a scripted byte stream: the first input byte picks
// the session (how many TOPs, one by one, pipelined or queued, DELE; or a SASL login), the
// rest is all the server sends before it closes. Checks what every caller relies on: a lost
// session sends and waits for nothing more, success means a "+OK" status line, stored lines
// hold no line end. A SASL login runs over TLS on loopback (its server a certificate made
// here) against whatever challenges the bytes hold, and must send at most its few lines,
// never the secret in the clear, and nothing at all over a connection without TLS.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pop3/pop3send.h"
#include "pop3/sasl.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int32_t kTimeoutMs = 2000;
constexpr int kServeMs = 5000;
constexpr std::size_t kSendPiece = 16 * 1024;
// What the server keeps of the client's bytes; a SASL login sends a few kilobytes at most.
constexpr std::size_t kMaxRecorded = 256 * 1024;
constexpr std::string_view kAddress = "127.0.0.1";
constexpr std::size_t kLongSecretBytes = 300;  // past the one-line AUTH command

// A loopback listener for the whole run; each session is one connection.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    check(fd_ >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0);
    check(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A self-signed certificate for 127.0.0.1, made once, that the client trusts (SSL_CERT_FILE
// names an in-memory file holding it), and the server's TLS context with it.
class TlsIdentity {
 public:
  TlsIdentity() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    check(key && cert);
    X509* c = cert.get();
    check(X509_set_version(c, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1);
    check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) && X509_gmtime_adj(X509_getm_notAfter(c), 86400));
    X509_NAME* name = X509_get_subject_name(c);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarvex fuzz"),
                                     -1, -1, 0) == 1);
    check(X509_set_issuer_name(c, name) == 1 && X509_set_pubkey(c, key.get()) == 1);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    check(san != nullptr && X509_add_ext(c, san, -1) == 1);
    X509_EXTENSION_free(san);
    check(X509_sign(c, key.get(), EVP_sha256()) > 0);

    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    check(ctx_ && SSL_CTX_use_certificate(ctx_.get(), c) == 1 && SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) == 1);
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    const int fd = ::memfd_create("tarvex-fuzz-ca", MFD_CLOEXEC);
    check(fd >= 0);
    BIO* out = BIO_new_fd(fd, BIO_NOCLOSE);
    check(out != nullptr && PEM_write_bio_X509(out, c) == 1);
    BIO_free(out);
    trustFd_ = fd;
    check(::setenv("SSL_CERT_FILE", ("/proc/self/fd/" + std::to_string(fd)).c_str(), 1) == 0);
  }
  ~TlsIdentity() { ::close(trustFd_); }
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  int trustFd_ = -1;
};

// One server connection, plain or TLS, on a non-blocking socket: reads and writes that take
// what can be done now.
class ServerConn {
 public:
  ServerConn(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_.reset(SSL_new(tls));
    check(ssl_ && SSL_set_fd(ssl_.get(), fd) == 1);
    SSL_set_accept_state(ssl_.get());
  }
  ~ServerConn() {
    ssl_.reset();
    ::close(fd_);
  }
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;
  int fd() const { return fd_; }

  // Bytes read into out (0: nothing now); -1 when the stream ended or failed.
  long read(char* out, std::size_t size) {
    if (!ssl_) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
      return n > 0 ? n : -1;
    }
    const int n = SSL_read(ssl_.get(), out, static_cast<int>(size));
    return n > 0 ? n : pending(n);
  }
  // Bytes of data written (0: none now); -1 on failure.
  long write(std::string_view data) {
    data = data.substr(0, kSendPiece);
    if (!ssl_) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
      return n >= 0 ? n : -1;
    }
    const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    return n > 0 ? n : pending(n);
  }
  // Ends the sending side: close_notify on TLS, then the TCP FIN.
  void shutWrite() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  long pending(int result) {
    const int e = SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }

  int fd_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

// Accepts one connection (TLS from the first byte when tls is set), sends bytes while
// recording what the client sends, shuts its sending side, and records until the client
// closes. Every wait is bounded.
void serve(int listenFd, std::string_view bytes, SSL_CTX* tls, std::string* received) {
  // OpenSSL writes to the socket with write(): a client that hung up would raise SIGPIPE.
  // Blocked for this thread only, it goes with the thread; the client keeps its own.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pollfd lp{listenFd, POLLIN, 0};
  if (::poll(&lp, 1, kServeMs) != 1) return;
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ServerConn conn(fd, tls);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServeMs);
  bool shut = false;
  char sink[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!shut && bytes.empty()) {
      conn.shutWrite();
      shut = true;
    }
    // Reads until nothing is left now: a TLS record may hold more than one read takes.
    long n;
    while ((n = conn.read(sink, sizeof sink)) > 0) {
      if (received->size() < kMaxRecorded) received->append(sink, static_cast<std::size_t>(n));
    }
    if (n < 0) break;
    if (!shut) {
      const long w = conn.write(bytes);
      if (w < 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    pollfd p{conn.fd(), static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, kServeMs) <= 0) break;
    if ((p.revents & POLLERR) != 0) break;
  }
}

// After each operation: the reply's state is coherent, and once the session is lost the
// next command goes nowhere at once.
void checkReply(tarvex::TPOP3Send& c, bool ok) {
  check(ok == (c.ResultCode() == 1));
  if (ok) check(c.ResultString().compare(0, 3, "+OK") == 0 && !c.sessionLost());
  check(c.ResultString().size() <= tarvex::TPOP3Send::kStatusLineLimit);
  // Only LF ends a line: a CR not right before one stays in its line.
  for (const std::string_view line : c.FullResult()) check(line.find('\n') == std::string_view::npos);
}

void session(tarvex::TPOP3Send& c, uint8_t plan) {
  const int tops = 1 + (plan & 3);
  const bool pipelined = (plan & 4) != 0;
  const bool dele = (plan & 8) != 0;
  const bool queued = (plan & 16) != 0;  // pipelined in one queued write
  // The login of the mailbox actions without APOP (its fallback needs a second connection).
  checkReply(c, c.OpenAndLogin());
  if (c.sessionLost()) return;
  checkReply(c, c.SendCapa());
  static_cast<void>(c.LookupCapability("stls"));
  static_cast<void>(c.LookupCapability("PIPELINING"));
  checkReply(c, c.SendUidl(0));
  if (pipelined && queued) {
    const int32_t numbers[] = {1, 2, 3, 4};
    static_cast<void>(c.queueTops(std::span<const int32_t>(numbers, static_cast<std::size_t>(tops)), 10));
    for (int n = 1; n <= tops; ++n) checkReply(c, c.readTopReply());
  } else if (pipelined) {
    for (int32_t n = 1; n <= tops; ++n) static_cast<void>(c.queueTops(std::vector<int32_t>{n}, 10));
    for (int n = 1; n <= tops; ++n) checkReply(c, c.readTopReply());
  } else {
    for (int n = 1; n <= tops; ++n) checkReply(c, c.SendTop(n, 10));
  }
  if (dele) checkReply(c, c.SendDele(1));
  const bool lost = c.sessionLost();
  const auto before = std::chrono::steady_clock::now();
  const bool quitOk = c.SendQuit();
  if (lost) {
    check(!quitOk && c.ResultString().empty());
    check(std::chrono::steady_clock::now() - before < std::chrono::milliseconds(kTimeoutMs / 2));
  }
}

// The login of the plan's upper three bits: 0 none (USER/PASS, the session above); 1-6 SASL
// over TLS, the mechanism and a short or long secret; 7 SASL without TLS.
struct SaslPlan {
  bool sasl = false;
  bool tls = false;
  tarvex::SaslMechanism mechanism = tarvex::SaslMechanism::plain;
  bool longSecret = false;
};

SaslPlan saslPlan(uint8_t plan) {
  constexpr tarvex::SaslMechanism kMechanisms[] = {tarvex::SaslMechanism::plain, tarvex::SaslMechanism::xoauth2,
                                                   tarvex::SaslMechanism::oauthbearer};
  const int mode = plan >> 5;
  if (mode == 0) return {};
  if (mode == 7) return {true, false, kMechanisms[(plan & 3) % 3], false};
  return {true, true, kMechanisms[(mode - 1) % 3], mode >= 4};
}

std::vector<std::string_view> crlfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t end; (end = text.find("\r\n")) != std::string_view::npos; text.remove_prefix(end + 2)) {
    lines.push_back(text.substr(0, end));
  }
  return lines;
}

// A SASL login and QUIT.
void saslSession(tarvex::TPOP3Send& c) {
  checkReply(c, c.OpenAndLogin());
  if (!c.sessionLost()) static_cast<void>(c.SendQuit());
}

// What the client sent in a SASL session, held against the mechanism.
void checkSaslLines(const tarvex::TPOP3Send& c, const SaslPlan& plan, std::string_view received) {
  const std::string& secret = c.Password;
  // The secret travels in base64 only.
  check(received.find(secret) == std::string_view::npos);
  const std::vector<std::string_view> lines = crlfLines(received);
  const auto auth = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("AUTH"); });
  if (!plan.tls) {
    check(auth == lines.end());
    return;
  }
  if (auth == lines.end()) return;
  // Sent only when listed; then at most the response, when the command did not carry it,
  // and the mechanism's answers to failure reports, in this order.
  check(c.offersSasl(plan.mechanism));
  const tarvex::SaslCredentials credentials{c.UserName, secret, c.TargetHost, c.TargetPort};
  const tarvex::SaslExchange exchange(plan.mechanism, credentials);
  check(*auth == exchange.command());
  const bool inCommand = exchange.responseSent();
  std::vector<std::string> due;
  if (!inCommand) due.push_back(tarvex::base64Encode(tarvex::saslPayload(plan.mechanism, credentials)));
  if (plan.mechanism == tarvex::SaslMechanism::xoauth2) due.emplace_back("");
  if (plan.mechanism == tarvex::SaslMechanism::oauthbearer) due.emplace_back("AQ==");
  due.emplace_back("*");
  std::vector<std::string_view> after(auth + 1, lines.end());
  if (!after.empty() && after.back() == "QUIT") after.pop_back();
  check(after.size() <= due.size() && std::equal(after.begin(), after.end(), due.begin()));
  if (!c.saslFailure().empty()) check(inCommand || !after.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  static TlsIdentity identity;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const SaslPlan plan = saslPlan(data[0]);
  std::string received;
  std::thread server(serve, listener.fd(), bytes, plan.tls ? identity.ctx() : nullptr, &received);
  {
    tarvex::TPOP3Send c;
    c.TargetHost = std::string(kAddress);
    c.TargetPort = std::to_string(listener.port());
    c.Timeout = kTimeoutMs;
    // GCC 12 at -O3 sees an overlap in std::string's assignment that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    c.UserName = "u";
    c.Password = !plan.sasl ? "p" : plan.longSecret ? std::string(kLongSecretBytes, 's') : "tok-Secret.9";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (plan.sasl) {
      c.AuthType = tarvex::authMechanism(plan.mechanism).type;
      c.FullSSL = plan.tls;
      saslSession(c);
    } else {
      c.AuthType = tarvex::POP3AuthLogin;
      // The scripted server offers no TLS here; the replies, not the refusal, are under test.
      c.allowPlaintext = true;
      session(c, data[0]);
    }
    c.Sock().Disconnect();
    server.join();
    if (plan.sasl) checkSaslLines(c, plan, received);
  }
  return 0;
}
