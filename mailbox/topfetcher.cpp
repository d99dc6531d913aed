#include "mailbox/topfetcher.h"

#include <algorithm>
#include <cstdint>

namespace tarvex {

namespace {

// TOP commands kept in flight when the server pipelines. The first window is small, so a
// search whose match comes early sends little that is not needed; each reply read widens it
// by kGrowthPerReply, so it grows fourfold per round trip and reaches what a long link holds
// (its bandwidth times its delay: over a thousand replies at 100 ms) in a few round trips.
// Commands wait in the transport's queue until the socket takes them, so no window can stall
// a server that stops reading while its replies wait; the bounds only cap what is worth
// asking for ahead: kMaxBytesAhead of replies at their average size so far, kMaxWindow in all.
// A walk over every message needs no careful start, so its window opens at once to those
// bounds.
constexpr std::size_t kFirstWindow = 4;
constexpr std::size_t kGrowthPerReply = 3;
constexpr std::size_t kMaxWindow = 8192;
constexpr uint64_t kMaxBytesAhead = 16 * 1024 * 1024;
// A refill waits until it is worth a write of its own: a sixteenth of the window, or the
// rest of the walk.
constexpr std::size_t kRefillDivisor = 16;
// Before any reply has come, the size of one is guessed as a header block plus the TOP line
// count in lines of a typical length: TOP asks for the header and that many body lines, and
// body lines are seldom longer (wrapped text, base64, quoted-printable all stay under 80).
// Replies of short messages come in smaller, so the guess errs on the narrow side; the first
// replies correct it either way.
constexpr uint64_t kTypicalHeaderBytes = 2048;
constexpr uint64_t kTypicalLineBytes = 80;

// The most commands worth having ahead for replies of that average size.
std::size_t boundFor(uint64_t averageReply) {
  const uint64_t byBytes = kMaxBytesAhead / std::max<uint64_t>(averageReply, 1);
  return std::max(static_cast<std::size_t>(std::min<uint64_t>(byBytes, kMaxWindow)), kFirstWindow);
}

std::size_t firstWindow(FirstWindow first, int32_t lines) {
  if (first == FirstWindow::small) return kFirstWindow;
  const uint64_t bodyLines = lines > 0 ? static_cast<uint64_t>(lines) : 0;
  return boundFor(kTypicalHeaderBytes + bodyLines * kTypicalLineBytes);
}

}  // namespace

TopFetcher::TopFetcher(TPOP3Send& client, std::span<const int32_t> numbers, std::span<const std::size_t> indices,
                       int32_t lines, bool pipelined, FirstWindow first)
    : client_(client),
      numbers_(numbers),
      indices_(indices),
      lines_(lines),
      ahead_(pipelined),
      window_(firstWindow(first, lines)),
      bytesAtStart_(client.Sock().receivedBytes()) {}

void TopFetcher::fetch(std::size_t k) {
  if (ahead_ && next_ == k) sendAhead(k);
  if (next_ <= k) {
    client_.SendTop(number(k), lines_);
    next_ = k + 1;
    return;
  }
  client_.readTopReply();
  ++repliesAhead_;
  grow();
}

void TopFetcher::grow() {
  const uint64_t bytes = client_.Sock().receivedBytes() - bytesAtStart_;
  window_ = std::min(window_ + kGrowthPerReply, boundFor(bytes / repliesAhead_));
}

void TopFetcher::refillAfter(std::size_t k) {
  if (ahead_) sendAhead(k + 1);
}

void TopFetcher::discardFrom(std::size_t k) {
  for (std::size_t m = k; m < next_ && !client_.sessionLost(); ++m) client_.readTopReply();
  next_ = std::min(next_, k);
}

void TopFetcher::sendAhead(std::size_t first) {
  const std::size_t end = first + std::min(window_, indices_.size() - first);
  if (next_ >= end) return;
  const bool worth = next_ == first || end == indices_.size() || end - next_ >= window_ / kRefillDivisor;
  if (!worth) return;
  batch_.clear();
  for (std::size_t k = next_; k < end; ++k) batch_.push_back(number(k));
  if (!client_.queueTops(batch_, lines_)) {
    ahead_ = false;
    return;
  }
  next_ = end;
}

}  // namespace tarvex
