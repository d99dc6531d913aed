#include "transport/socketio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "transport/tcpblocksocket.h"

namespace tarvex {

int pollFor(int fd, short events, int32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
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

std::size_t SocketIo::rawRead(char* dst, std::size_t len, int32_t timeoutMs) {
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

bool SocketIo::waitReady(short events, int32_t timeoutMs) {
  const int r = pollFor(fd, events, timeoutMs);
  if (r > 0) return true;
  error = r == 0 ? SockErrTimeout : errno;
  return false;
}

std::size_t SocketIo::rawWrite(const char* src, std::size_t len, int32_t timeoutMs) {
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

ssize_t SocketIo::peekWaiting(char* dst, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, dst, len, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void SocketIo::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  dropFirst = 0;
}

}  // namespace tarvex
