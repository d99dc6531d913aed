#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tarvex {

namespace {

// A terminal that does not say its width is taken as the classic one.
constexpr std::size_t kAssumedColumns = 80;

// The descriptor of the line while it is drawn, else -1: all the signal handler reads.
volatile std::sig_atomic_t drawnFd = -1;

void eraseThenEnd(int signal) {
  const int fd = drawnFd;
  if (fd >= 0) {
    const ssize_t written = ::write(fd, ProgressLine::kErase.data(), ProgressLine::kErase.size());
    static_cast<void>(written);
  }
  // SA_RESETHAND has put the default action back, so the signal, raised again, ends the
  // process with its own status as it would have without the handler: at once if it is not
  // blocked, else as the handler returns and the signal is unblocked.
  ::raise(signal);
}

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
            writeRaw(stderr, bytes);
          },
          STDERR_FILENO};
}

ProgressLine::ProgressLine(ProgressDevice device, bool enabled)
    : device_(std::move(device)), active_(enabled && device_.terminal.capable) {}

ProgressLine::~ProgressLine() {
  erase();
  if (!active_) return;
  setTransientLine(nullptr);
  releaseSignals();
}

void ProgressLine::start(std::size_t total) {
  if (!active_) return;
  total_ = total;
  setTransientLine(this);
  catchSignals();
  draw(0);
}

void ProgressLine::catchSignals() {
  if (catching_) return;
  catching_ = true;
  struct sigaction action {};
  action.sa_handler = eraseThenEnd;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    // An ignored signal (nohup, a background job) stays ignored; one with a handler of its
    // own keeps it.
    caught_[i] = sigaction(kEndingSignals[i], nullptr, &saved_[i]) == 0 && (saved_[i].sa_flags & SA_SIGINFO) == 0 &&
                 saved_[i].sa_handler == SIG_DFL && sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

void ProgressLine::releaseSignals() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (caught_[i]) sigaction(kEndingSignals[i], &saved_[i], nullptr);
    caught_[i] = false;
  }
  catching_ = false;
}

void ProgressLine::advance(std::size_t read) {
  if (!active_ || device_.now() - lastDraw_ < kRedrawInterval) return;
  draw(read);
}

void ProgressLine::draw(std::size_t read) {
  std::string text = "tarvex: ";
  text += std::to_string(read);
  text += '/';
  text += std::to_string(total_);
  text += " messages";
  lastDraw_ = device_.now();
  // Counts only grow and the total stays, so the new text covers all of the old.
  drawLine("\r", text);
}

void ProgressLine::showText(std::string_view text) {
  if (!active_) return;
  setTransientLine(this);
  catchSignals();
  drawLine(kErase, text);
}

void ProgressLine::drawLine(std::string_view prefix, std::string_view text) {
  // A line as wide as the terminal would wrap, and CR goes back only to the start of its
  // last row: such a line is not drawn at all.
  const std::size_t columns =
      device_.terminal.columns > 0 ? static_cast<std::size_t>(device_.terminal.columns) : kAssumedColumns;
  if (text.size() >= columns) return;
  std::string bytes(prefix);
  bytes += text;
  // Marked drawn first: a signal in the middle of the write still erases what got out.
  drawnFd = device_.signalFd;
  device_.write(bytes);
  drawn_ = true;
}

void ProgressLine::erase() {
  if (!drawn_) return;
  drawn_ = false;
  device_.write(kErase);
  drawnFd = -1;
}

}  // namespace tarvex
