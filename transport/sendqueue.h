// Bytes handed over for a connection that the kernel has not taken yet. Internal to the
// transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex {

class SendQueue {
 public:
  // Hands bytes over without waiting: what the kernel takes now goes at once, in one call,
  // the rest waits in the queue behind what is there. False with error set when the
  // connection has failed (then every later write fails the same way).
  bool write(int fd, const char* src, std::size_t len, int32_t& error);
  // Writes queued bytes as far as the kernel takes them now; false with error set.
  bool writeSome(int fd, int32_t& error);
  bool queued() const { return pos_ < bytes_.size(); }
  // Forgets what is queued (the write that failed is not retried either).
  void dropQueued();
  // Empty and ready for a new connection.
  void clear();

 private:
  // Writes bytes as far as the kernel takes them now, sent counting them; false with error
  // set on failure.
  bool sendNow(int fd, const char* src, std::size_t len, std::size_t& sent, int32_t& error);

  // No bound of its own: its writers bound it. SendText waits until it is empty; queueText's
  // one caller, the pipelined TOP window, has at most kMaxWindow (8192) commands of under 32
  // bytes in flight, under 256 KB, plus under 100 bytes of TLS record framing per write (and
  // per 16 KB).
  std::string bytes_;
  std::size_t pos_ = 0;  // bytes_ before pos_ are gone
  int32_t writeError_ = 0;
};

}  // namespace tarvex
