#include "transport/tcpblocksocket.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "transport/connector.h"
#include "transport/deadline.h"
#include "transport/linebuffer.h"
#include "transport/socketio.h"
#include "transport/tlssession.h"

namespace tarvex {

namespace {

// Zero and negative values become 1, so -5 gives 1 while 60000 stays.
int32_t clampTimeout(int32_t ms) { return ms < 1 ? 1 : ms; }

}  // namespace

struct TTCPBlockSocket::State {
  SocketIo io;
  TlsSession tls;
  LineBuffer input;
  uint64_t received = 0;
  LocalAddress local;

  ~State() { closeAll(); }

  void closeAll() {
    // The session goes first because its BIO points at io. No close_notify is sent here.
    tls.drop();
    io.close();
    received = 0;
  }

  // timeoutMs, or what is left of the set-up bound (io.until) when that is less (at least 1).
  int32_t within(int32_t timeoutMs) const { return clampTimeout(io.waitWithin(timeoutMs)); }

  // The rest of the last plain line's terminator (the LF of its CR LF, or the CR of LF CR)
  // may arrive after that line was handed out; it belongs to the line, not to the TLS stream
  // behind it. Taken at once when it is buffered or waiting in the kernel, else dropped
  // should it start the first read once TLS runs; a TLS record never starts with CR or LF.
  void settleLateTerminator() {
    io.dropNextIf(input.buffered() == 0 ? input.awaitedTerminator() : 0);
    input.settleTerminator();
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

bool TTCPBlockSocket::connected() const { return state_->io.fd.valid(); }

bool TTCPBlockSocket::tlsActive() const { return state_->tls.active(); }

std::string TTCPBlockSocket::tlsCipherSuite() const { return state_->tls.cipherSuite(); }

void TTCPBlockSocket::setTrust(const TlsTrust& trust) { state_->tls.setTrust(trust); }

const CertificateInfo& TTCPBlockSocket::peerCertificate() const { return state_->tls.peerCertificate(); }

void TTCPBlockSocket::setUpDone() { state_->io.until.reset(); }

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
  LocalAddress& local = state_->local;
  local.any = (address.empty() || address == "0.0.0.0") && (port.empty() || port == "0");
  local.address = address;
  local.port = port;
  std::string failure = checkLocalAddress(local);
  if (!failure.empty()) setError(sockErrResolve, std::move(failure));
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  resetError();
  Disconnect();
  DiscardInput();
  targetHost_ = host;
  const Deadline setUp(clampTimeout(Timeout));
  ConnectResult c = connectTcp(host, port, state_->local, setUp);
  if (c.code != 0) {
    setError(c.code, std::move(c.text));
    return;
  }
  state_->io.fd = std::move(c.fd);
  state_->io.until = setUp;
}

void TTCPBlockSocket::StartTlsClient() {
  resetError();
  State& st = *state_;
  if (!st.io.fd.valid()) {
    setError(sockErrNotConnected, "no connection for TLS");
    return;
  }
  if (st.tls.active()) {
    setError(sockErrTls, "TLS already runs on this connection");
    return;
  }
  st.settleLateTerminator();
  // The server speaks only after our hello, so anything already here was sent in plain
  // text before the handshake and must not be read later as if it came through TLS.
  char probe;
  const ssize_t waiting = st.io.peekWaiting(&probe, 1);
  if (waiting < 0) {
    setError(errno, std::strerror(errno));
    return;
  }
  if (st.input.buffered() > 0 || waiting > 0) {
    setError(sockErrTlsPlainData, "unexpected data before the TLS handshake");
    return;
  }
  DiscardInput();
  const TlsSession::Result r = st.tls.start(st.io, targetHost_, st.within(clampTimeout(Timeout)));
  if (r.code != 0) setError(r.code, r.text);
}

void TTCPBlockSocket::SendText(std::string_view text) {
  resetError();
  State& st = *state_;
  if (!st.io.fd.valid()) {
    setError(sockErrNotConnected, "not connected");
    return;
  }
  const int32_t timeoutMs = clampTimeout(Timeout);
  std::size_t done = 0;
  st.io.error = 0;
  while (done < text.size()) {
    std::size_t n;
    if (st.tls.active()) {
      n = st.tls.write(text.data() + done, text.size() - done, timeoutMs);
    } else {
      n = st.io.rawWrite(text.data() + done, text.size() - done, timeoutMs);
    }
    if (n == 0) {
      setError(st.io.error, st.io.error == sockErrTimeout ? "send timed out" : "send failed");
      return;
    }
    done += n;
  }
}

void TTCPBlockSocket::queueText(std::string_view text) {
  resetError();
  State& st = *state_;
  if (!st.io.fd.valid()) {
    setError(sockErrNotConnected, "not connected");
    return;
  }
  st.io.error = 0;
  const bool ok = st.tls.active() ? st.tls.queue(text.data(), text.size(), clampTimeout(Timeout)) == text.size()
                                  : st.io.queueWrite(text.data(), text.size());
  if (!ok) setError(st.io.error, "send failed");
}

uint64_t TTCPBlockSocket::receivedBytes() const { return state_->received; }

std::string TTCPBlockSocket::ReceiveLine(int32_t timeoutMs) {
  std::string line;
  receiveLineInto(line, timeoutMs);
  return line;
}

bool TTCPBlockSocket::receiveLineInto(std::string& line, int32_t timeoutMs) {
  line.clear();
  return receiveLineAppend(line, timeoutMs);
}

bool TTCPBlockSocket::receiveLineAppend(std::string& text, int32_t timeoutMs) {
  resetError();
  State& st = *state_;
  timeoutMs = clampTimeout(timeoutMs);
  for (;;) {
    const LineBuffer::Cut cut = st.input.appendNext(text, ConvertLineEnd, MaxLineLength);
    if (cut == LineBuffer::Cut::line) return true;
    if (cut == LineBuffer::Cut::tooLong) {
      setError(sockErrLineTooLong, "line too long");
      return false;
    }
    if (!st.io.fd.valid()) {
      setError(sockErrNotConnected, "not connected");
      return false;
    }
    const std::span<char> room = st.input.space();
    st.io.error = 0;
    const int32_t waitMs = st.within(timeoutMs);
    const std::size_t n = st.tls.active() ? st.tls.read(room.data(), room.size(), waitMs)
                                          : st.io.rawRead(room.data(), room.size(), waitMs);
    st.input.added(n);
    st.received += n;
    if (n == 0) {
      const int32_t code = st.io.error;
      setError(code, code == sockErrTimeout  ? "read timed out"
                     : code == sockErrClosed ? "connection closed by the peer"
                                             : std::string("read failed: ") + (code > 0 ? std::strerror(code) : "TLS"));
      return false;
    }
  }
}

}  // namespace tarvex
