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
    if ((p.revents & POLLOUT) != 0 && !queue_.writeSome(fd.get(), error)) queue_.dropQueued();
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

bool SocketIo::queueWrite(const char* src, std::size_t len) { return queue_.write(fd.get(), src, len, error); }

bool SocketIo::flushQueue(int32_t timeoutMs) {
  for (;;) {
    if (!queue_.writeSome(fd.get(), error)) return false;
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
  until.reset();
  dropFirst_ = 0;
  records_.clear();
  queue_.clear();
}

}  // namespace tarvex
