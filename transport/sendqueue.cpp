#include "transport/sendqueue.h"

#include <sys/socket.h>

#include <cerrno>

#include "transport/sockerror.h"

namespace tarvex {

bool SendQueue::sendNow(int fd, const char* src, std::size_t len, std::size_t& sent, int32_t& error) {
  sent = 0;
  while (sent < len) {
    const ssize_t n = ::send(fd, src + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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

bool SendQueue::writeSome(int fd, int32_t& error) {
  std::size_t sent = 0;
  const bool ok = sendNow(fd, bytes_.data() + pos_, bytes_.size() - pos_, sent, error);
  pos_ += sent;
  if (!queued()) {
    bytes_.clear();
    pos_ = 0;
  }
  return ok;
}

bool SendQueue::write(int fd, const char* src, std::size_t len, int32_t& error) {
  if (writeError_ != 0) {
    error = writeError_;
    return false;
  }
  std::size_t sent = 0;
  if (!queued() && !sendNow(fd, src, len, sent, error)) return false;
  if (sent == len) return true;
  // Bytes already written at the front go before the queue grows again.
  if (pos_ > 0 && pos_ >= bytes_.size() / 2) {
    bytes_.erase(0, pos_);
    pos_ = 0;
  }
  bytes_.append(src + sent, len - sent);
  return true;
}

void SendQueue::dropQueued() { pos_ = bytes_.size(); }

void SendQueue::clear() {
  bytes_.clear();
  pos_ = 0;
  writeError_ = 0;
}

}  // namespace tarvex
