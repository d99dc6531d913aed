#include "support/fakeserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

namespace tarvex::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kChunkPauseMs = 2;
constexpr std::size_t kReadBlock = 4096;

struct SslDel {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxDel {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

int32_t msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int32_t>(left);
}

}  // namespace

bool enterPrivateNetNamespace(std::string* why) {
  static bool entered = false;
  static std::mutex once;
  std::lock_guard<std::mutex> lock(once);
  if (entered) return true;
  if (::geteuid() != 0) {
    if (why) *why = "a private network namespace needs root";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  const int err = errno;
  if (s >= 0) ::close(s);
  if (!up) {
    if (why) *why = std::string("bringing up lo: ") + std::strerror(err);
    return false;
  }
  entered = true;
  return true;
}

std::string multiLineReply(const std::vector<std::string>& lines, const std::string& status) {
  std::string out = status + "\r\n";
  for (const auto& l : lines) {
    if (!l.empty() && l[0] == '.') out += '.';
    out += l;
    out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

struct FakePop3Server::Conn {
  int fd = -1;
  std::unique_ptr<SSL, SslDel> ssl;
  std::string buf;
  bool sendShut = false;  // after Shutdown or Cut: reading only

  ~Conn() { close(); }
  void close() {
    if (ssl && !sendShut) SSL_shutdown(ssl.get());
    ssl.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    buf.clear();
    sendShut = false;
  }
  void shutSending(bool notify) {
    if (fd < 0 || sendShut) return;
    if (ssl && notify) SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    sendShut = true;
  }
  void reset() {
    if (fd >= 0) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    sendShut = true;  // no close_notify either
    close();
  }
};

namespace {
std::unique_ptr<SSL_CTX, SslCtxDel> makeServerCtx(const std::string& cert, const std::string& key, std::string& err) {
  std::unique_ptr<SSL_CTX, SslCtxDel> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    err = std::string("TLS server set-up: ") + buf;
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}
}  // namespace

FakePop3Server::FakePop3Server(Options options) : options_(std::move(options)) {
  // The test process writes to sockets the client may have closed.
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    listenError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = options_.address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(options_.port);
    if (inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr) != 1) listenError_ = "bad address";
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr) != 1) listenError_ = "bad address";
    len = sizeof *a;
  }
  if (!listenError_.empty()) return;
  listenFd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 8) != 0) {
    listenError_ = std::string("listen on ") + options_.address + ": " + std::strerror(errno);
    return;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (options_.tls || !options_.certFile.empty()) {
    std::string err;
    auto ctx = makeServerCtx(options_.certFile, options_.keyFile, err);
    if (!ctx) {
      listenError_ = err;
      return;
    }
    ctx_.reset(ctx.release());
  }
}

FakePop3Server::~FakePop3Server() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (stopPipe_[1] >= 0) {
    const char c = 'x';
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

const char* stepKindName(StepKind kind) {
  switch (kind) {
    case StepKind::send: return "send";
    case StepKind::expect: return "expect";
    case StepKind::startTls: return "starttls";
    case StepKind::stall: return "stall";
    case StepKind::close: return "close";
    case StepKind::accept: return "accept";
    case StepKind::shutdown: return "shutdown";
    case StepKind::cut: return "cut";
    case StepKind::reset: return "reset";
    case StepKind::flood: return "flood";
    case StepKind::discard: return "discard";
  }
  return "?";
}

FakePop3Server& FakePop3Server::addStep(ScriptStep step) {
  steps_.push_back(std::move(step));
  return *this;
}
FakePop3Server& FakePop3Server::addSteps(const std::vector<ScriptStep>& steps) {
  steps_.insert(steps_.end(), steps.begin(), steps.end());
  return *this;
}
FakePop3Server& FakePop3Server::send(std::string bytes) { return addStep({StepKind::send, std::move(bytes), 0}); }
FakePop3Server& FakePop3Server::line(const std::string& text) { return send(text + "\r\n"); }
FakePop3Server& FakePop3Server::expect(const std::string& command) { return addStep({StepKind::expect, command, 0}); }
FakePop3Server& FakePop3Server::reply(const std::string& command, std::string replyBytes) {
  expect(command);
  return send(std::move(replyBytes));
}
FakePop3Server& FakePop3Server::login(const ScriptedLogin& script) {
  line(script.greeting)
      .reply("CAPA", multiLineReply(script.caps))
      .reply("USER " + script.user, script.userReply)
      .reply("PASS " + script.pass, script.passReply);
  if (!script.passReply.starts_with("+OK")) return *this;
  reply("CAPA", multiLineReply(script.capsAfterLogin.value_or(script.caps)));
  if (script.listing) reply("UIDL", multiLineReply(*script.listing));
  return *this;
}
FakePop3Server& FakePop3Server::startTls() { return addStep({StepKind::startTls, {}, 0}); }
FakePop3Server& FakePop3Server::stall(int32_t ms) { return addStep({StepKind::stall, {}, ms}); }
FakePop3Server& FakePop3Server::discard(int32_t ms) { return addStep({StepKind::discard, {}, ms}); }
FakePop3Server& FakePop3Server::close() { return addStep({StepKind::close, {}, 0}); }
FakePop3Server& FakePop3Server::accept() { return addStep({StepKind::accept, {}, 0}); }
FakePop3Server& FakePop3Server::shutdown() { return addStep({StepKind::shutdown, {}, 0}); }
FakePop3Server& FakePop3Server::cut() { return addStep({StepKind::cut, {}, 0}); }
FakePop3Server& FakePop3Server::reset() { return addStep({StepKind::reset, {}, 0}); }
FakePop3Server& FakePop3Server::flood(std::string piece, std::size_t totalBytes) {
  return addStep({StepKind::flood, std::move(piece), 0, totalBytes});
}

void FakePop3Server::start() {
  if (thread_.joinable()) return;
  if (!listenError_.empty()) {
    fail("not listening: " + listenError_);
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

bool FakePop3Server::waitDone(int32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return doneCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
}

std::vector<std::string> FakePop3Server::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}
std::string FakePop3Server::rawReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}
std::vector<std::string> FakePop3Server::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}
int FakePop3Server::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
std::string FakePop3Server::serverName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverName_;
}
bool FakePop3Server::clientClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientClosed_;
}

void FakePop3Server::fail(std::string what) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(std::move(what));
}

bool FakePop3Server::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

namespace {
// Waits for events on fd or the stop pipe; 1 ready, 0 timeout, -1 stopped or failed.
int waitFd(int fd, short events, int stopFd, int32_t ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return -1;
    if (r == 0) return 0;
    return 1;
  }
}

// Drives a non-blocking TLS call to completion within the deadline.
template <typename F>
int tlsCall(SSL* ssl, int fd, int stopFd, Clock::time_point deadline, F&& op) {
  for (;;) {
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    short ev;
    if (e == SSL_ERROR_WANT_READ) {
      ev = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ev = POLLOUT;
    } else {
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    if (waitFd(fd, ev, stopFd, msLeft(deadline)) != 1) return -2;
  }
}
}  // namespace

bool FakePop3Server::acceptOne(Conn& conn) {
  conn.close();
  if (waitFd(listenFd_, POLLIN, stopPipe_[0], options_.waitMs) != 1) {
    fail("no client connected");
    return false;
  }
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    fail(std::string("accept: ") + std::strerror(errno));
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  conn.fd = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
  }
  return !options_.tls || tlsAccept(conn, "");
}

bool FakePop3Server::tlsAccept(Conn& conn, const std::string& where) {
  conn.ssl.reset(SSL_new(ctx_.get()));
  SSL* ssl = conn.ssl.get();
  SSL_set_fd(ssl, conn.fd);
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.waitMs);
  if (tlsCall(ssl, conn.fd, stopPipe_[0], deadline, [ssl] { return SSL_accept(ssl); }) <= 0) {
    fail(where + "TLS handshake with the client failed");
    ERR_clear_error();
    conn.ssl.reset();
    return false;
  }
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard<std::mutex> lock(mutex_);
  serverName_ = sni ? sni : "";
  return true;
}

bool FakePop3Server::sendAll(Conn& conn, const std::string& bytes) {
  const std::size_t piece = options_.chunkBytes == 0 ? bytes.size() : options_.chunkBytes;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (done > 0 && options_.chunkBytes != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kChunkPauseMs));
    }
    const std::size_t len = std::min(piece, bytes.size() - done);
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.waitMs);
    std::size_t sent = 0;
    while (sent < len) {
      long n;
      if (conn.ssl) {
        SSL* ssl = conn.ssl.get();
        const char* p = bytes.data() + done + sent;
        const int want = static_cast<int>(len - sent);
        n = tlsCall(ssl, conn.fd, stopPipe_[0], deadline, [ssl, p, want] { return SSL_write(ssl, p, want); });
        if (n <= 0) return false;
      } else {
        n = ::send(conn.fd, bytes.data() + done + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          if (waitFd(conn.fd, POLLOUT, stopPipe_[0], msLeft(deadline)) != 1) return false;
          continue;
        }
      }
      sent += static_cast<std::size_t>(n);
    }
    done += len;
  }
  return true;
}

// One line (up to LF, CR before it removed) into line; false on close, timeout or stop.
bool FakePop3Server::readLine(Conn& conn, std::string& line) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.waitMs);
  for (;;) {
    const std::size_t lf = conn.buf.find('\n');
    if (lf != std::string::npos) {
      line.assign(conn.buf, 0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      conn.buf.erase(0, lf + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      transcript_.push_back(line);
      return true;
    }
    if (!readMore(conn, deadline)) return false;
  }
}

bool FakePop3Server::readMore(Conn& conn, Clock::time_point deadline) {
  for (;;) {
    char tmp[kReadBlock];
    long n;
    if (conn.ssl) {
      SSL* ssl = conn.ssl.get();
      n = tlsCall(ssl, conn.fd, stopPipe_[0], deadline,
                  [ssl, &tmp] { return SSL_read(ssl, tmp, static_cast<int>(sizeof tmp)); });
      if (n == 0 || n == -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        clientClosed_ = true;
      }
      if (n <= 0) return false;
    } else {
      n = ::recv(conn.fd, tmp, sizeof tmp, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        std::lock_guard<std::mutex> lock(mutex_);
        clientClosed_ = true;
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (waitFd(conn.fd, POLLIN, stopPipe_[0], msLeft(deadline)) != 1) return false;
        continue;
      }
    }
    conn.buf.append(tmp, static_cast<std::size_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

void FakePop3Server::run() {
  Conn conn;
  bool ok = acceptOne(conn);
  for (std::size_t i = 0; ok && i < steps_.size() && !stopping(); ++i) {
    const ScriptStep& step = steps_[i];
    const std::string where = "step " + std::to_string(i) + " (" + stepKindName(step.kind) + "): ";
    switch (step.kind) {
      case StepKind::send:
        if (!sendAll(conn, step.text)) {
          fail(where + "sending failed");
          ok = false;
        }
        break;
      case StepKind::expect: {
        std::string got;
        if (!readLine(conn, got)) {
          fail(where + "expected \"" + step.text + "\", got no command");
          ok = false;
        } else if (got != step.text) {
          fail(where + "expected \"" + step.text + "\", got \"" + got + "\"");
          ok = false;
        }
        break;
      }
      case StepKind::startTls: {
        if (conn.fd < 0 || conn.ssl) {
          fail(where + "no plain connection for TLS");
          ok = false;
          break;
        }
        // Bytes the client sent before its handshake would be lost to it; keep them visible.
        if (!conn.buf.empty()) fail(where + "client sent plain text before TLS");
        ok = tlsAccept(conn, where);
        break;
      }
      case StepKind::stall: {
        pollfd p{stopPipe_[0], POLLIN, 0};
        ::poll(&p, 1, step.ms);
        break;
      }
      case StepKind::discard:
        // What the client sent ahead is gone, as with a server that reads one command and
        // empties its input buffer.
        do {
          conn.buf.clear();
        } while (readMore(conn, Clock::now() + std::chrono::milliseconds(step.ms)));
        break;
      case StepKind::close: conn.close(); break;
      case StepKind::accept: ok = acceptOne(conn); break;
      case StepKind::shutdown:
      case StepKind::cut: conn.shutSending(step.kind == StepKind::shutdown); break;
      case StepKind::reset: conn.reset(); break;
      case StepKind::flood: {
        if (step.text.empty()) break;
        // Whole pieces in batches, so that each send call moves a useful amount.
        constexpr std::size_t kBatchBytes = 256 * 1024;
        std::string batch;
        while (batch.size() + step.text.size() <= std::max(kBatchBytes, step.text.size())) batch += step.text;
        std::size_t left = step.bytes;
        while (left > 0 && !stopping()) {
          const std::size_t n = std::min(left, batch.size());
          if (!sendAll(conn, n == batch.size() ? batch : batch.substr(0, n))) break;
          left -= n;
        }
        break;
      }
    }
  }
  // Tail: record whatever else the client sends until it closes or goes quiet.
  if (ok && conn.fd >= 0) {
    std::string line;
    while (!stopping() && readLine(conn, line)) {
      if (!conn.sendShut && !sendAll(conn, kNotScripted)) break;
    }
  }
  conn.close();
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  doneCv_.notify_all();
}

int listenOnLoopback(uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tarvex::test
