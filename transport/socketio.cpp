#include "transport/socketio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/deadline.h"
#include "transport/tcpblocksocket.h"

namespace tarvex {

int pollFor(int fd, short events, int32_t timeoutMs) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, deadline.leftMs());
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t SocketIo::rawRead(char* dst, std::size_t len, int32_t timeoutMs) {
  for (;;) {
    ssize_t n = ::recv(fd.get(), dst, len, 0);
    if (n > 0 && dropFirst_ != 0) {
      const bool drop = dst[0] == dropFirst_;
      dropFirst_ = 0;
      if (drop) {
        if (n == 1) continue;
        std::memmove(dst, dst + 1, static_cast<std::size_t>(n - 1));
        --n;
      }
    }
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      error = sockErrClosed;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return 0;
    }
    if (!waitReadable(timeoutMs)) return 0;
  }
}

bool SocketIo::fillAhead(std::size_t want, int32_t timeoutMs) {
  // Not a std::string: growing one would zero every byte first.
  if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
  while (aheadEnd_ - aheadPos_ < want) {
    // What is left is less than a header, so moving it is cheap.
    if (aheadPos_ > 0) {
      std::memmove(ahead_.get(), ahead_.get() + aheadPos_, aheadEnd_ - aheadPos_);
      aheadEnd_ -= aheadPos_;
      aheadPos_ = 0;
    }
    const std::size_t n = rawRead(ahead_.get() + aheadEnd_, kReadAhead - aheadEnd_, timeoutMs);
    if (n == 0) return false;
    aheadEnd_ += n;
  }
  return true;
}

std::size_t SocketIo::readRecord(char* dst, std::size_t len, int32_t timeoutMs) {
  if (recordLeft_ == 0) {
    if (!fillAhead(kRecordHeader, timeoutMs)) return 0;
    const auto* header = reinterpret_cast<const unsigned char*>(ahead_.get() + aheadPos_);
    if (header[0] < kFirstRecordType || header[0] > kLastRecordType) notTls = true;
    recordLeft_ = kRecordHeader + (std::size_t{header[3]} << 8 | header[4]);
  } else if (!fillAhead(1, timeoutMs)) {
    return 0;
  }
  const std::size_t n = std::min({len, recordLeft_, aheadEnd_ - aheadPos_});
  std::memcpy(dst, ahead_.get() + aheadPos_, n);
  aheadPos_ += n;
  recordLeft_ -= n;
  return n;
}

bool SocketIo::waitReadable(int32_t timeoutMs) {
  if (!queued()) return waitReady(POLLIN, timeoutMs);
  const Deadline deadline(timeoutMs);
  for (;;) {
    pollfd p{fd.get(), static_cast<short>(POLLIN | (queued() ? POLLOUT : 0)), 0};
    const int r = ::poll(&p, 1, deadline.leftMs());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = errno;
      return false;
    }
    if (r == 0) {
      error = sockErrTimeout;
      return false;
    }
    // A failed write is not this read's failure: the replies already here still count, and
    // the read itself reports a connection that is gone.
    if ((p.revents & POLLOUT) != 0 && !writeSome()) queuePos_ = queue_.size();
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
  }
}

bool SocketIo::waitReady(short events, int32_t timeoutMs) {
  const int r = pollFor(fd.get(), events, timeoutMs);
  if (r > 0) return true;
  error = r == 0 ? sockErrTimeout : errno;
  return false;
}

std::size_t SocketIo::rawWrite(const char* src, std::size_t len, int32_t timeoutMs) {
  if (!queueWrite(src, len) || !flushQueue(timeoutMs)) return 0;
  return len;
}

bool SocketIo::sendNow(const char* src, std::size_t len, std::size_t& sent) {
  sent = 0;
  while (sent < len) {
    const ssize_t n = ::send(fd.get(), src + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    writeError_ = n < 0 && errno != EPIPE && errno != ECONNRESET ? errno : sockErrClosed;
    error = writeError_;
    return false;
  }
  return true;
}

bool SocketIo::writeSome() {
  std::size_t sent = 0;
  const bool ok = sendNow(queue_.data() + queuePos_, queue_.size() - queuePos_, sent);
  queuePos_ += sent;
  if (!queued()) {
    queue_.clear();
    queuePos_ = 0;
  }
  return ok;
}

bool SocketIo::queueWrite(const char* src, std::size_t len) {
  if (writeError_ != 0) {
    error = writeError_;
    return false;
  }
  std::size_t sent = 0;
  if (!queued() && !sendNow(src, len, sent)) return false;
  if (sent == len) return true;
  // Bytes already written at the front go before the queue grows again.
  if (queuePos_ > 0 && queuePos_ >= queue_.size() / 2) {
    queue_.erase(0, queuePos_);
    queuePos_ = 0;
  }
  queue_.append(src + sent, len - sent);
  return true;
}

bool SocketIo::flushQueue(int32_t timeoutMs) {
  for (;;) {
    if (!writeSome()) return false;
    if (!queued()) return true;
    if (!waitReady(POLLOUT, timeoutMs)) return false;
  }
}

ssize_t SocketIo::peekWaiting(char* dst, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd.get(), dst, len, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void SocketIo::dropNextIf(char byte) {
  dropFirst_ = 0;
  if (byte == 0) return;
  char c;
  const ssize_t n = peekWaiting(&c, 1);
  if (n == 1 && c == byte) {
    ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
  } else if (n == 0) {
    dropFirst_ = byte;
  }
}

void SocketIo::close() {
  fd.reset();
  dropFirst_ = 0;
  aheadPos_ = aheadEnd_ = recordLeft_ = 0;
  notTls = false;
  queue_.clear();
  queuePos_ = 0;
  writeError_ = 0;
}

}  // namespace tarvex
