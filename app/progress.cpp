#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tarvex {

namespace {

// A terminal that does not say its width is taken as the classic one.
constexpr std::size_t kAssumedColumns = 80;

}  // namespace

TerminalInfo probeTerminal(int fd) {
  TerminalInfo info;
  const char* term = std::getenv("TERM");
  // Without a TERM, or with "dumb", the erase sequence would show as text.
  if (isatty(fd) == 0 || term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return info;
  info.capable = true;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0) info.columns = size.ws_col;
  return info;
}

ProgressDevice stderrDevice() {
  return {[] { return std::chrono::steady_clock::now(); }, probeTerminal(STDERR_FILENO),
          [](std::string_view bytes) {
            // What standard output holds must reach the screen before the line is drawn
            // after it, or the erase would not be where the line is.
            std::fflush(stdout);
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
          }};
}

ProgressLine::ProgressLine(ProgressDevice device, bool enabled)
    : device_(std::move(device)), active_(enabled && device_.terminal.capable) {}

ProgressLine::~ProgressLine() {
  erase();
  if (active_) setTransientLine(nullptr);
}

void ProgressLine::start(std::size_t total) {
  if (!active_) return;
  total_ = total;
  setTransientLine(this);
  draw(0);
}

void ProgressLine::advance(std::size_t read) {
  if (!active_ || device_.now() - lastDraw_ < kRedrawInterval) return;
  draw(read);
}

void ProgressLine::draw(std::size_t read) {
  std::string text = "\rtarvex: ";
  text += std::to_string(read);
  text += '/';
  text += std::to_string(total_);
  text += " messages";
  lastDraw_ = device_.now();
  // A line as wide as the terminal would wrap, and CR goes back only to the start of its
  // last row: such a line is not drawn at all. The CR is not a column.
  const std::size_t columns =
      device_.terminal.columns > 0 ? static_cast<std::size_t>(device_.terminal.columns) : kAssumedColumns;
  if (text.size() - 1 >= columns) return;
  // Counts only grow and the total stays, so the new text covers all of the old.
  device_.write(text);
  drawn_ = true;
}

void ProgressLine::erase() {
  if (!drawn_) return;
  drawn_ = false;
  device_.write(kErase);
}

}  // namespace tarvex
