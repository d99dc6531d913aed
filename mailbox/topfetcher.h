// The TOP replies of a walk over listed messages, brought into a client one at a time in
// listing order. When the server pipelines, commands go out ahead of the replies in a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pop3/pop3send.h"

namespace tarvex {

// How wide the window opens: small for a walk that usually stops early, full (to the
// window's bounds) for one that reads every message.
enum class FirstWindow { small, full };

// Leaves in the client, for each message to fetch in turn, what a SendTop of that message would.
// Without pipelining that is exactly a SendTop per message. With it, commands go out ahead
// in a window that opens as first says and grows with each reply, each refill in one write;
// after a send error no more go out, and the replies already in flight are still read in
// order, so a walk ends at the same message as it would without pipelining. The caller ends
// the walk once the session is lost.
class TopFetcher {
 public:
  // numbers: the message numbers of the listing, in its order; indices: the listing
  // indices of the messages to fetch, in the order they are fetched. Both are read while
  // the fetcher lives. Below, k counts the messages to fetch: message k is indices[k].
  TopFetcher(TPOP3Send& client, std::span<const int32_t> numbers, std::span<const std::size_t> indices, int32_t lines,
             bool pipelined, FirstWindow first);

  // Sends the first window now (when commands go ahead), before the first fetch.
  void start() {
    if (ahead_) sendAhead(0);
  }
  // Leaves the reply to the TOP of message k in the client; k counts up from 0 by one.
  void fetch(std::size_t k);
  // Fills the window again once message k has been judged.
  void refillAfter(std::size_t k);
  // Reads and drops the replies still in flight after message k (from message k on), so
  // that the next command's reply is its own; stops once the session is lost.
  void discardAfter(std::size_t k) { discardFrom(k + 1); }
  void discardFrom(std::size_t k);

 private:
  int32_t number(std::size_t k) const { return numbers_[indices_[k]]; }
  // Widens the window after a reply read ahead, within its bounds.
  void grow();
  // Sends TOP, in one write, for the messages after those in flight until the window from
  // message first on is full, once that is worth a write.
  void sendAhead(std::size_t first);

  TPOP3Send& client_;
  std::span<const int32_t> numbers_;
  std::span<const std::size_t> indices_;
  const int32_t lines_;
  bool ahead_;
  std::size_t window_;
  std::size_t next_ = 0;  // first message whose TOP has not been sent
  std::size_t repliesAhead_ = 0;
  const uint64_t bytesAtStart_;
  std::vector<int32_t> batch_;
};

}  // namespace tarvex
