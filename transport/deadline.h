// A bound on a whole operation: each wait inside it takes only what is left. Internal to the
// transport.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvex {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Passes timeoutMs from now.
  explicit Deadline(int32_t timeoutMs) : at_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}

  // Whole milliseconds left, 0 once less than one is: what a poll() may wait.
  int32_t leftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return left > 0 ? static_cast<int32_t>(left) : 0;
  }
  bool passed() const { return leftMs() == 0; }

 private:
  Clock::time_point at_;
};

}  // namespace tarvex
