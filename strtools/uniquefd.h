// An owned file descriptor, for the configuration file and the transport's sockets.
#pragma once

#include <utility>

namespace tarvex {

// Owns one file descriptor, closed when the owner goes or takes another.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor if one is held.
  void reset();
  // Closes now, reporting whether the close succeeded (a late write error shows up here);
  // false when none was held.
  bool close();

 private:
  int fd_ = -1;
};

}  // namespace tarvex
