#include "strtools/uniquefd.h"

#include <unistd.h>

namespace tarvex {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 && ::close(fd) == 0;
}

}  // namespace tarvex
