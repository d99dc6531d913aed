// The progress line of a search: "tarvex: <read>/<total> messages" on standard error,
// rewritten in place with CR while the messages are read, and erased before anything else
// is written to either stream, at the end, and when SIGINT, SIGTERM or SIGHUP ends the run,
// so that the terminal is left showing exactly what it shows without the line.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/output.h"

namespace tarvex {

// What the line needs to know of the stream it is drawn on.
struct TerminalInfo {
  bool capable = false;  // a terminal that takes CR and the erase-to-end-of-line sequence
  int columns = 0;       // its width; 0 when it does not say
};

// A terminal (isatty) whose TERM is set and not "dumb", with its width, for descriptor fd.
TerminalInfo probeTerminal(int fd);

// What a progress line draws with: its clock, the terminal, a writer of raw bytes to it
// (one that does not itself erase the line) and the terminal's descriptor, which a signal
// handler writes the erase sequence to (-1: none).
struct ProgressDevice {
  std::function<std::chrono::steady_clock::time_point()> now;
  TerminalInfo terminal;
  std::function<void(std::string_view)> write;
  int signalFd = -1;
};

// Standard error, probed as it is now, with the steady clock.
ProgressDevice stderrDevice();

class ProgressLine final : public TransientLine {
 public:
  // Erase sequence and the least time between two draws.
  static constexpr std::string_view kErase = "\r\033[K";
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // Draws nothing at all unless enabled and the device is a capable terminal wide enough
  // for the line.
  ProgressLine(ProgressDevice device, bool enabled);
  // Erases the line and takes it out of the output writers.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Draws "0/total" at once. From here until the line goes, SIGINT, SIGTERM and SIGHUP
  // (those not ignored) erase the drawn line, then take their default action.
  void start(std::size_t total);
  // read messages done: redraws when kRedrawInterval has passed since the last draw.
  void advance(std::size_t read);
  // Draws text as the line instead, at once, the old line erased first (the new text may be
  // shorter), with the signals caught as start does: for the other lines of a run, such as
  // the wait between two searches.
  void showText(std::string_view text);
  void erase() override;

 private:
  void draw(std::size_t read);
  // Writes prefix and text unless text would not fit on one row.
  void drawLine(std::string_view prefix, std::string_view text);
  void catchSignals();
  void releaseSignals();

  static constexpr std::array<int, 3> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

  ProgressDevice device_;
  bool active_ = false;
  bool drawn_ = false;
  std::size_t total_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool catching_ = false;
  std::array<bool, kEndingSignals.size()> caught_{};
  std::array<struct sigaction, kEndingSignals.size()> saved_{};
};

}  // namespace tarvex
