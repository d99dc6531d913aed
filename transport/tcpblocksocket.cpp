#include "transport/tcpblocksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace tarvex {

namespace {

// Bytes asked of the kernel (or of TLS) per read; lines are cut out of this buffer.
constexpr std::size_t kReadBlock = 16 * 1024;
// The buffer starts at this size, so an unfinished line moves to the front only every other read.
constexpr std::size_t kInitialBuffer = 2 * kReadBlock;
// A buffer grown beyond this by one long line goes back to kInitialBuffer once it is empty.
constexpr std::size_t kKeepBuffer = 8 * kReadBlock;

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioMethodDeleter {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

int32_t clampTimeout(int32_t ms) { return ms < 1 ? 1 : ms; }

// Waits up to timeoutMs for events on fd, retrying after signals with the time left.
// Returns 1 when ready, 0 on timeout, -1 with errno on failure.
int pollFor(int fd, short events, int32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

std::string openSslErrors() {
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

bool isIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The descriptor and its bounded raw I/O, shared with the TLS layer's callbacks.
struct SocketIo {
  int fd = -1;
  // Bound for each wait of the TLS callbacks; error is set by every failing call so the
  // caller can tell a timeout from a close.
  int32_t tlsWaitMs = 60000;
  int32_t error = 0;
  // The late second byte of the last plain line's CR LF (or LF CR), dropped when it starts
  // the first read after TLS began. A TLS record never starts with CR or LF.
  char dropFirst = 0;

  // Raw reads and writes on the non-blocking socket, each wait bounded.
  // Return bytes moved (> 0), or 0 with error set.
  std::size_t rawRead(char* dst, std::size_t len, int32_t timeoutMs) {
    for (;;) {
      ssize_t n = ::recv(fd, dst, len, 0);
      if (n > 0 && dropFirst != 0) {
        const bool drop = dst[0] == dropFirst;
        dropFirst = 0;
        if (drop) {
          if (n == 1) continue;
          std::memmove(dst, dst + 1, static_cast<std::size_t>(n - 1));
          --n;
        }
      }
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        error = SockErrClosed;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        return 0;
      }
      if (!waitReady(POLLIN, timeoutMs)) return 0;
    }
  }

  // Waits until the socket is ready for events; false with error set on timeout or failure.
  bool waitReady(short events, int32_t timeoutMs) {
    const int r = pollFor(fd, events, timeoutMs);
    if (r > 0) return true;
    error = r == 0 ? SockErrTimeout : errno;
    return false;
  }

  std::size_t rawWrite(const char* src, std::size_t len, int32_t timeoutMs) {
    for (;;) {
      ssize_t n = ::send(fd, src, len, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno == EPIPE || errno == ECONNRESET ? SockErrClosed : errno;
        return 0;
      }
      if (!waitReady(POLLOUT, timeoutMs)) return 0;
    }
  }

  // Bytes the kernel holds for us right now, without waiting (-1 on error).
  ssize_t peekWaiting(char* dst, std::size_t len) {
    for (;;) {
      ssize_t n = ::recv(fd, dst, len, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }
};

}  // namespace

struct TTCPBlockSocket::TState {
  SocketIo io;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  std::unique_ptr<BIO_METHOD, BioMethodDeleter> bioMethod;
  std::unique_ptr<SSL, SslDeleter> ssl;  // after bioMethod: freed before it

  // Received bytes in data[0, size), of which [pos, size) are not yet handed out; scan marks
  // how far a line end was sought. Not a std::string: growing one would zero every read block.
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t scan = 0;
  // Where line ends CR and LF both count, the next LF is sought once and remembered: lfAt is
  // its position when lfFound, else the point up to which none was found. So a run of lines
  // ended by lone CRs costs no repeated search for a far LF.
  std::size_t lfAt = 0;
  bool lfFound = false;
  // After a line ended in CR (or LF) as the last buffered byte, a following LF (or CR)
  // belongs to the same terminator.
  char skipNext = 0;

  bool bindAny = true;
  std::string bindAddress;
  std::string bindPort;

  ~TState() { closeAll(); }

  void closeAll() {
    ssl.reset();
    if (io.fd >= 0) ::close(io.fd);
    io.fd = -1;
    io.dropFirst = 0;
  }

  std::size_t buffered() const { return size - pos; }

  void clearInput() {
    size = pos = scan = lfAt = 0;
    lfFound = false;
  }

  // Position of the first line end at or after scan (LF, or with cr also CR), or size.
  std::size_t findLineEnd(bool cr) {
    const char* base = data.get();
    if (!cr) return find(base, '\n', scan, size);
    if (lfFound && lfAt < scan) lfFound = false;
    if (!lfFound) {
      lfAt = find(base, '\n', std::max(lfAt, scan), size);
      lfFound = lfAt < size;
    }
    return find(base, '\r', scan, lfAt);
  }

  static std::size_t find(const char* base, char c, std::size_t from, std::size_t to) {
    if (from >= to) return to;
    const void* hit = std::memchr(base + from, c, to - from);
    return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  }

  // Makes room for kReadBlock bytes after size: the unread bytes move to the front, and the
  // buffer grows only when they fill most of it.
  void reserveBlock() {
    if (size == 0 && capacity > kKeepBuffer) {
      data.reset();
      capacity = 0;
    }
    if (capacity - size >= kReadBlock) return;
    if (pos > 0) {
      std::memmove(data.get(), data.get() + pos, size - pos);
      size -= pos;
      scan -= pos;
      lfAt = lfAt > pos ? lfAt - pos : 0;
      lfFound = lfFound && lfAt >= scan;
      pos = 0;
      if (capacity - size >= kReadBlock) return;
    }
    const std::size_t grown = capacity == 0 ? kInitialBuffer : std::max(2 * capacity, size + kReadBlock);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
};

namespace {

// The TLS layer reads and writes through these, so its writes never raise SIGPIPE and
// its waits are bounded like plain ones.
int bioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  std::size_t n = io->rawWrite(data, static_cast<std::size_t>(len), io->tlsWaitMs);
  return n > 0 ? static_cast<int>(n) : -1;
}

int bioRead(BIO* b, char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  std::size_t n = io->rawRead(data, static_cast<std::size_t>(len), io->tlsWaitMs);
  if (n > 0) return static_cast<int>(n);
  return io->error == SockErrClosed ? 0 : -1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The library hands out few type numbers, so one serves every socket of the process.
int bioType() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() : FState(std::make_unique<TState>()) {}

TTCPBlockSocket::~TTCPBlockSocket() { Disconnect(); }

void TTCPBlockSocket::resetError() {
  FErrorCode = 0;
  FErrorText.clear();
}

void TTCPBlockSocket::setError(int32_t code, std::string text) {
  FErrorCode = code;
  FErrorText = std::move(text);
}

bool TTCPBlockSocket::Connected() const { return FState->io.fd >= 0; }

bool TTCPBlockSocket::TlsActive() const { return FState->ssl != nullptr; }

void TTCPBlockSocket::Disconnect() {
  TState& st = *FState;
  if (st.ssl) {
    // One close_notify, without waiting for the peer's; a short bound since the peer
    // may already be gone.
    st.io.tlsWaitMs = 1000;
    ERR_clear_error();
    SSL_shutdown(st.ssl.get());
    ERR_clear_error();
  }
  st.closeAll();
}

void TTCPBlockSocket::DiscardInput() {
  TState& st = *FState;
  st.clearInput();
  st.skipNext = 0;
}

void TTCPBlockSocket::BindLocal(const std::string& address, const std::string& port) {
  resetError();
  TState& st = *FState;
  st.bindAny = (address.empty() || address == "0.0.0.0") && (port.empty() || port == "0");
  st.bindAddress = address;
  st.bindPort = port;
  if (st.bindAny) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(address.empty() ? nullptr : address.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0) {
    setError(SockErrResolve, std::string("local address: ") + gai_strerror(rc));
    return;
  }
  freeaddrinfo(res);
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  resetError();
  Disconnect();
  DiscardInput();
  TState& st = *FState;
  FTargetHost = host;
  const int32_t timeoutMs = clampTimeout(Timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) {
    setError(SockErrResolve, "resolve " + host + ": " + gai_strerror(rc));
    return;
  }
  AddrInfoPtr res(raw);

  std::string lastFailure = "no address";
  int32_t lastCode = SockErrConnect;
  for (addrinfo* ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastCode = errno;
      lastFailure = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (!st.bindAny) {
      addrinfo bh{};
      bh.ai_family = ai->ai_family;
      bh.ai_socktype = SOCK_STREAM;
      bh.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
      addrinfo* braw = nullptr;
      const char* baddr = st.bindAddress.empty() ? nullptr : st.bindAddress.c_str();
      const char* bport = st.bindPort.empty() ? "0" : st.bindPort.c_str();
      if (getaddrinfo(baddr, bport, &bh, &braw) != 0) {
        ::close(fd);
        lastCode = SockErrResolve;
        lastFailure = "local address " + st.bindAddress + " does not fit the target's family";
        continue;
      }
      AddrInfoPtr bres(braw);
      if (::bind(fd, bres->ai_addr, bres->ai_addrlen) != 0) {
        lastCode = errno;
        lastFailure = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        continue;
      }
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EINPROGRESS) {
      int w = pollFor(fd, POLLOUT, timeoutMs);
      if (w == 0) {
        lastCode = SockErrTimeout;
        lastFailure = "connect timed out";
        ::close(fd);
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (w < 0) {
        soerr = errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
        soerr = errno;
      }
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r != 0) {
      lastCode = errno;
      lastFailure = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      continue;
    }
    st.io.fd = fd;
    return;
  }
  setError(lastCode, lastFailure);
}

void TTCPBlockSocket::StartTlsClient() {
  resetError();
  TState& st = *FState;
  if (st.io.fd < 0) {
    setError(SockErrNotConnected, "no connection for TLS");
    return;
  }
  if (st.ssl) {
    setError(SockErrTls, "TLS already runs on this connection");
    return;
  }
  // The second byte of a CR LF (or LF CR) that ended the last plain line may arrive late;
  // it is part of that line, not data behind it.
  st.io.dropFirst = 0;
  if (st.skipNext != 0 && st.buffered() == 0) {
    char c;
    const ssize_t n = st.io.peekWaiting(&c, 1);
    if (n == 1 && c == st.skipNext) {
      ::recv(st.io.fd, &c, 1, MSG_DONTWAIT);
    } else if (n == 0) {
      st.io.dropFirst = st.skipNext;
    }
  }
  if (st.skipNext != 0 && st.buffered() > 0 && st.data[st.pos] == st.skipNext) ++st.pos;
  st.skipNext = 0;
  // The server speaks only after our hello, so anything already here was sent in plain
  // text before the handshake and must not be read later as if it came through TLS.
  char probe;
  if (st.buffered() > 0 || st.io.peekWaiting(&probe, 1) != 0) {
    setError(SockErrTlsPlainData, "unexpected data before the TLS handshake");
    return;
  }
  DiscardInput();

  ERR_clear_error();
  if (!st.ctx) {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      setError(SockErrTls, "TLS set-up: " + openSslErrors());
      return;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Each read takes whatever records have arrived, not one record header and body at a time:
    // a quarter of the read calls on a walk of short replies, the same bytes handed out.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    st.ctx = std::move(ctx);
  }
  if (!st.bioMethod) {
    std::unique_ptr<BIO_METHOD, BioMethodDeleter> m(
        BIO_meth_new(bioType(), "tarvex socket"));
    if (!m || BIO_meth_set_write(m.get(), bioWrite) != 1 || BIO_meth_set_read(m.get(), bioRead) != 1 ||
        BIO_meth_set_ctrl(m.get(), bioCtrl) != 1 || BIO_meth_set_create(m.get(), bioCreate) != 1) {
      setError(SockErrTls, "TLS set-up: " + openSslErrors());
      return;
    }
    st.bioMethod = std::move(m);
  }
  if (FTargetHost.empty()) {
    setError(SockErrTls, "no host name to check the certificate against");
    return;
  }

  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(st.ctx.get()));
  BIO* bio = ssl ? BIO_new(st.bioMethod.get()) : nullptr;
  if (!bio) {
    setError(SockErrTls, "TLS set-up: " + openSslErrors());
    return;
  }
  BIO_set_data(bio, &st.io);
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here

  bool hostOk;
  if (isIpLiteral(FTargetHost)) {
    hostOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), FTargetHost.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    hostOk = SSL_set1_host(ssl.get(), FTargetHost.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl.get(), FTargetHost.c_str()) == 1;
  }
  if (!hostOk) {
    setError(SockErrTls, "TLS set-up for host " + FTargetHost + ": " + openSslErrors());
    return;
  }

  // The whole handshake, not each wait, is bounded by Timeout.
  const int32_t timeoutMs = clampTimeout(Timeout);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  st.io.error = 0;
  st.io.tlsWaitMs = timeoutMs;
  SSL_set_connect_state(ssl.get());
  int r;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      st.io.error = SockErrTimeout;
      r = -1;
      break;
    }
    st.io.tlsWaitMs = static_cast<int32_t>(left);
    r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  if (r != 1) {
    long vr = SSL_get_verify_result(ssl.get());
    std::string why;
    if (vr != X509_V_OK) {
      why = std::string("certificate: ") + X509_verify_cert_error_string(vr);
    } else if (st.io.error == SockErrTimeout) {
      why = "handshake timed out";
    } else if (st.io.error == SockErrClosed) {
      why = "connection closed during the handshake";
    } else {
      why = openSslErrors();
      if (why.empty()) why = "handshake failed";
    }
    setError(st.io.error == SockErrTimeout ? SockErrTimeout : SockErrTls, "TLS: " + why);
    ERR_clear_error();
    return;
  }
  st.ssl = std::move(ssl);
}

void TTCPBlockSocket::SendText(std::string_view text) {
  resetError();
  TState& st = *FState;
  if (st.io.fd < 0) {
    setError(SockErrNotConnected, "not connected");
    return;
  }
  const int32_t timeoutMs = clampTimeout(Timeout);
  std::size_t done = 0;
  st.io.error = 0;
  while (done < text.size()) {
    std::size_t n;
    if (st.ssl) {
      st.io.tlsWaitMs = timeoutMs;
      ERR_clear_error();
      std::size_t written = 0;
      int r = SSL_write_ex(st.ssl.get(), text.data() + done, text.size() - done, &written);
      n = r == 1 ? written : 0;
      if (n == 0 && st.io.error == 0) st.io.error = SockErrTls;
    } else {
      n = st.io.rawWrite(text.data() + done, text.size() - done, timeoutMs);
    }
    if (n == 0) {
      setError(st.io.error, st.io.error == SockErrTimeout ? "send timed out" : "send failed");
      ERR_clear_error();
      return;
    }
    done += n;
  }
}

std::string TTCPBlockSocket::ReceiveLine(int32_t timeoutMs) {
  std::string line;
  ReceiveLineInto(line, timeoutMs);
  return line;
}

bool TTCPBlockSocket::ReceiveLineInto(std::string& line, int32_t timeoutMs) {
  resetError();
  line.clear();
  TState& st = *FState;
  timeoutMs = clampTimeout(timeoutMs);
  for (;;) {
    // Drop the rest of a two-byte terminator whose first byte ended the previous line.
    if (st.skipNext != 0 && st.buffered() > 0) {
      if (st.data[st.pos] == st.skipNext) ++st.pos;
      st.skipNext = 0;
    }
    if (st.scan < st.pos) st.scan = st.pos;
    const char* base = st.data.get();
    const std::size_t end = st.findLineEnd(ConvertLineEnd);
    if (end < st.size) {
      std::size_t lineEnd = end;
      std::size_t next = end + 1;
      const char first = base[end];
      if (ConvertLineEnd) {
        const char other = first == '\r' ? '\n' : '\r';
        if (next < st.size) {
          if (base[next] == other) ++next;
        } else {
          st.skipNext = other;
        }
      } else if (lineEnd > st.pos && base[lineEnd - 1] == '\r') {
        --lineEnd;
      }
      if (MaxLineLength != 0 && lineEnd - st.pos > MaxLineLength) {
        DiscardInput();
        setError(SockErrLineTooLong, "line too long");
        return false;
      }
      line.assign(base + st.pos, lineEnd - st.pos);
      st.pos = next;
      st.scan = next;
      if (st.pos == st.size) st.clearInput();
      return true;
    }
    st.scan = st.size;
    if (MaxLineLength != 0 && st.buffered() > MaxLineLength) {
      DiscardInput();
      setError(SockErrLineTooLong, "line too long");
      return false;
    }
    if (st.io.fd < 0) {
      setError(SockErrNotConnected, "not connected");
      return false;
    }
    st.reserveBlock();
    char* dst = st.data.get() + st.size;
    std::size_t n;
    st.io.error = 0;
    if (st.ssl) {
      st.io.tlsWaitMs = timeoutMs;
      ERR_clear_error();
      std::size_t got = 0;
      int r = SSL_read_ex(st.ssl.get(), dst, kReadBlock, &got);
      n = r == 1 ? got : 0;
      if (n == 0 && st.io.error == 0) {
        int e = SSL_get_error(st.ssl.get(), r);
        st.io.error = e == SSL_ERROR_ZERO_RETURN ? SockErrClosed : SockErrTls;
      }
      // A successful read leaves nothing queued; every TLS call here clears the queue first.
      if (n == 0) ERR_clear_error();
    } else {
      n = st.io.rawRead(dst, kReadBlock, timeoutMs);
    }
    st.size += n;
    if (n == 0) {
      const int32_t code = st.io.error;
      setError(code, code == SockErrTimeout  ? "read timed out"
                     : code == SockErrClosed ? "connection closed by the peer"
                                             : std::string("read failed: ") + (code > 0 ? std::strerror(code) : "TLS"));
      return false;
    }
  }
}

}  // namespace tarvex
