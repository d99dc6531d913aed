/*
 * Joins a descriptor, an optional TLS session and an input buffer into a blocking client that
 * reads lines. ConnectTo hands a connected descriptor to io, and StartTlsClient may then put tls
 * on top of it, after which sends and reads go through tls. Received bytes land in input, and
 * lines are cut from there before the socket is read again. A failed send, read or handshake
 * records its error but leaves the connection open until Disconnect, the next ConnectTo or
 * destruction.
 */
#include "transport/tcpblocksocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "transport/linebuffer.h"
#include "transport/socketio.h"
#include "transport/tlssession.h"

namespace tarvex {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Zero and negative values become 1, so -5 gives 1 while 60000 stays.
int32_t clampTimeout(int32_t ms) { return ms < 1 ? 1 : ms; }

}  // namespace

// The bind settings and input outlive a connection: closeAll leaves them alone, so lines already
// received can still be read after Disconnect.
struct TTCPBlockSocket::State {
  SocketIo io;
  TlsSession tls;
  LineBuffer input;
  uint64_t received = 0;

  bool bindAny = true;
  std::string bindAddress;
  std::string bindPort;

  ~State() { closeAll(); }

  void closeAll() {
    // The session goes first because its BIO points at io. No close_notify is sent here.
    tls.drop();
    io.close();
    received = 0;
  }
};

TTCPBlockSocket::TTCPBlockSocket() : state_(std::make_unique<State>()) {}

// Disconnect comes before State's own destructor, which would drop a TLS session without telling
// the peer.
TTCPBlockSocket::~TTCPBlockSocket() { Disconnect(); }

void TTCPBlockSocket::resetError() {
  errorCode_ = 0;
  errorText_.clear();
}

void TTCPBlockSocket::setError(int32_t code, std::string text) {
  errorCode_ = code;
  errorText_ = std::move(text);
}

// Tells only that a descriptor is held. A peer that has closed shows up in the next read, and even
// then the descriptor stays until Disconnect.
bool TTCPBlockSocket::Connected() const { return state_->io.fd >= 0; }

bool TTCPBlockSocket::TlsActive() const { return state_->tls.active(); }

void TTCPBlockSocket::Disconnect() {
  State& st = *state_;
  // The close_notify travels through io, so this must run while the descriptor is open. The error
  // state is not touched, so an earlier failure can still be read afterwards.
  st.tls.close();
  st.closeAll();
}

void TTCPBlockSocket::DiscardInput() { state_->input.clear(); }

void TTCPBlockSocket::BindLocal(const std::string& address, const std::string& port) {
  resetError();
  State& st = *state_;
  st.bindAny = (address.empty() || address == "0.0.0.0") && (port.empty() || port == "0");
  st.bindAddress = address;
  st.bindPort = port;
  if (st.bindAny) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // This lookup only checks the values, which must be numeric addresses; ConnectTo resolves them
  // again for each target's family. They stay stored even when the check fails.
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
  State& st = *state_;
  targetHost_ = host;
  // The limit applies to each address in turn, so two silent addresses at 60000 can take 120
  // seconds. Name resolution is not covered by it.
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

  // Each failed address overwrites these, so the caller sees the last failure; the initial values
  // are reported only for an empty list.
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
        // errno is saved before close, which may change it.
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
      // Writable only means that the attempt has ended. SO_ERROR holds its outcome, 0 for success
      // or a code such as ECONNREFUSED, and is folded into r and errno so that immediate and
      // delayed failures share the branch below.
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
    // Commands are short and each is waited for or sent in one piece on purpose.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here io owns the descriptor; the failure paths above close it themselves.
    st.io.fd = fd;
    return;
  }
  setError(lastCode, lastFailure);
}

void TTCPBlockSocket::StartTlsClient() {
  resetError();
  State& st = *state_;
  if (st.io.fd < 0) {
    setError(SockErrNotConnected, "no connection for TLS");
    return;
  }
  if (st.tls.active()) {
    setError(SockErrTls, "TLS already runs on this connection");
    return;
  }
  // The second byte of a CR LF (or LF CR) that ended the last plain line may arrive late;
  // it is part of that line, not data behind it.
  st.io.dropFirst = 0;
  const char late = st.input.awaitedTerminator();
  if (late != 0 && st.input.buffered() == 0) {
    char c;
    // A late byte already in the kernel is taken out here, or the probe below would count it as
    // plain data. If nothing is waiting, dropFirst leaves the job to the first read of the
    // handshake. Any other byte stays put and makes the probe refuse.
    const ssize_t n = st.io.peekWaiting(&c, 1);
    if (n == 1 && c == late) {
      ::recv(st.io.fd, &c, 1, MSG_DONTWAIT);
    } else if (n == 0) {
      st.io.dropFirst = late;
    }
  }
  st.input.settleTerminator();
  // The server speaks only after our hello, so anything already here was sent in plain
  // text before the handshake and must not be read later as if it came through TLS.
  char probe;
  if (st.input.buffered() > 0 || st.io.peekWaiting(&probe, 1) != 0) {
    setError(SockErrTlsPlainData, "unexpected data before the TLS handshake");
    return;
  }
  DiscardInput();
  const TlsSession::Result r = st.tls.start(st.io, targetHost_, clampTimeout(Timeout));
  // After a failed handshake the descriptor is still open and TlsActive() is false.
  if (r.code != 0) setError(r.code, r.text);
}

// After a timeout the unsent rest stays queued and may still go out later, so sending the same
// text again could repeat it. Empty text only checks the connection.
void TTCPBlockSocket::SendText(std::string_view text) {
  resetError();
  State& st = *state_;
  if (st.io.fd < 0) {
    setError(SockErrNotConnected, "not connected");
    return;
  }
  const int32_t timeoutMs = clampTimeout(Timeout);
  std::size_t done = 0;
  // The TLS layer fills in error only when it is still 0, so a stale code would be reported as
  // this call's failure.
  st.io.error = 0;
  while (done < text.size()) {
    std::size_t n;
    if (st.tls.active()) {
      n = st.tls.write(text.data() + done, text.size() - done, timeoutMs);
    } else {
      n = st.io.rawWrite(text.data() + done, text.size() - done, timeoutMs);
    }
    if (n == 0) {
      setError(st.io.error, st.io.error == SockErrTimeout ? "send timed out" : "send failed");
      return;
    }
    done += n;
  }
}

void TTCPBlockSocket::queueText(std::string_view text) {
  resetError();
  State& st = *state_;
  if (st.io.fd < 0) {
    setError(SockErrNotConnected, "not connected");
    return;
  }
  st.io.error = 0;
  // The TLS queue returns 0 on failure but also for empty text, which the comparison with the size
  // accepts.
  const bool ok = st.tls.active() ? st.tls.queue(text.data(), text.size(), clampTimeout(Timeout)) == text.size()
                                  : st.io.queueWrite(text.data(), text.size());
  if (!ok) setError(st.io.error, "send failed");
}

uint64_t TTCPBlockSocket::receivedBytes() const { return state_->received; }

// An empty line also returns "", so ErrorCode() is needed to tell it from a failure.
std::string TTCPBlockSocket::ReceiveLine(int32_t timeoutMs) {
  std::string line;
  ReceiveLineInto(line, timeoutMs);
  return line;
}

bool TTCPBlockSocket::ReceiveLineInto(std::string& line, int32_t timeoutMs) {
  line.clear();
  return ReceiveLineAppend(line, timeoutMs);
}

bool TTCPBlockSocket::ReceiveLineAppend(std::string& text, int32_t timeoutMs) {
  resetError();
  State& st = *state_;
  timeoutMs = clampTimeout(timeoutMs);
  for (;;) {
    // Cutting comes before the connection check, so one read that brought several lines serves
    // several calls without touching the socket.
    const LineBuffer::Cut cut = st.input.appendNext(text, ConvertLineEnd, MaxLineLength);
    if (cut == LineBuffer::Cut::kLine) return true;
    if (cut == LineBuffer::Cut::kTooLong) {
      setError(SockErrLineTooLong, "line too long");
      return false;
    }
    if (st.io.fd < 0) {
      setError(SockErrNotConnected, "not connected");
      return false;
    }
    const std::span<char> room = st.input.space();
    st.io.error = 0;
    const std::size_t n = st.tls.active() ? st.tls.read(room.data(), room.size(), timeoutMs)
                                          : st.io.rawRead(room.data(), room.size(), timeoutMs);
    st.input.added(n);
    st.received += n;
    if (n == 0) {
      const int32_t code = st.io.error;
      // Positive codes are errno values with a system text; a negative one other than timeout or
      // close is shown as "read failed: TLS".
      setError(code, code == SockErrTimeout  ? "read timed out"
                     : code == SockErrClosed ? "connection closed by the peer"
                                             : std::string("read failed: ") + (code > 0 ? std::strerror(code) : "TLS"));
      return false;
    }
  }
}

}  // namespace tarvex
