#include "mailbox/topfetcher.h"

#include <algorithm>

#include "strtools/strtools.h"

namespace tarvex {

namespace {

// TOP commands kept in flight when the server pipelines: a small first window, so that a
// search whose match comes early sends little that is not needed, growing by one with each
// reply. The bound keeps the unread commands (about a kilobyte) far below any socket
// buffer, so a send never waits on a server that has stopped reading.
constexpr std::size_t kFirstWindow = 4;
constexpr std::size_t kMaxWindow = 64;

}  // namespace

bool listsPipelining(const TPOP3Send& client) {
  for (const std::string& line : client.CapabilityList()) {
    if (str_lowercase(line) == "pipelining") return true;
  }
  return false;
}

TopFetcher::TopFetcher(TPOP3Send& client, const PackedLines& numbers, int32_t lines, bool pipelined)
    : client_(client), numbers_(numbers), lines_(lines), ahead_(pipelined), window_(kFirstWindow) {}

int32_t TopFetcher::number(std::size_t i) const { return str_to_int(numbers_[i]); }

void TopFetcher::fetch(std::size_t i) {
  if (ahead_ && next_ == i) sendAhead(i);
  if (next_ <= i) {
    client_.SendTop(number(i), lines_);
    next_ = i + 1;
    return;
  }
  client_.ReadTopReply();
  window_ = std::min(window_ + 1, kMaxWindow);
}

void TopFetcher::judged(std::size_t i) {
  if (ahead_) sendAhead(i + 1);
}

void TopFetcher::discardAfter(std::size_t i) {
  for (std::size_t k = i + 1; k < next_ && !client_.sessionLost(); ++k) client_.ReadTopReply();
  next_ = i + 1;
}

void TopFetcher::sendAhead(std::size_t first) {
  while (next_ < numbers_.size() && next_ - first < window_) {
    if (!client_.SendTopNoReply(number(next_), lines_)) {
      ahead_ = false;
      return;
    }
    ++next_;
  }
}

}  // namespace tarvex
