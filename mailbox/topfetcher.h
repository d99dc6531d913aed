// The TOP replies of a walk over listed messages, brought into a client one at a time in
// listing order. When the server pipelines, commands go out ahead of the replies in a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pop3/pop3send.h"
#include "strtools/packedlines.h"
#include "strtools/stringlist.h"

namespace tarvex {

// How wide the window opens: small for a walk that usually stops early, full (to the
// window's bounds) for one that reads every message.
enum class FirstWindow { small, full };

// Leaves in the client, for each message in turn, what a SendTop of that message would.
// Without pipelining that is exactly a SendTop per message. With it, commands go out ahead
// in a window that opens as first says and grows with each reply, each refill in one write;
// after a send error no more go out, and the replies already in flight are still read in
// order, so a walk ends at the same message as it would without pipelining. The caller ends
// the walk once the session is lost.
class TopFetcher {
 public:
  // numbers: the message numbers in listing order (as text), read while the fetcher lives.
  TopFetcher(TPOP3Send& client, const PackedLines& numbers, int32_t lines, bool pipelined, FirstWindow first);

  // Leaves the reply to the TOP of message i in the client; i counts up from 0 by one.
  void fetch(std::size_t i);
  // Fills the window again once message i has been judged.
  void judged(std::size_t i);
  // Reads and drops the replies still in flight after message i, so that the next command's
  // reply is its own; stops once the session is lost.
  void discardAfter(std::size_t i);

 private:
  int32_t number(std::size_t i) const;
  // Widens the window after a reply read ahead, within its bounds.
  void grow();
  // Sends TOP, in one write, for the messages after those in flight until the window from
  // index first on is full, once that is worth a write.
  void sendAhead(std::size_t first);

  TPOP3Send& client_;
  const PackedLines& numbers_;
  const int32_t lines_;
  bool ahead_;
  std::size_t window_;
  std::size_t next_ = 0;  // first message whose TOP has not been sent
  std::size_t repliesAhead_ = 0;
  const uint64_t bytesAtStart_;
  std::vector<int32_t> batch_;
};

}  // namespace tarvex
