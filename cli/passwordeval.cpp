#include "cli/passwordeval.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/parms.h"
#include "app/quit.h"

extern char** environ;

namespace tarvex {

namespace {

constexpr std::size_t kReadChunk = 4096;
// What a chatty helper may print after its first line before tarvex stops listening.
constexpr std::size_t kMaxDrainedBytes = 16 * 1024 * 1024;
// How often a wait for output looks whether the command has ended.
constexpr int kEndedPollMs = 50;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The command's wait status once it has ended, without waiting.
std::optional<int> statusIfEnded(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

// Reads the command's output: the first line into line, the rest dropped up to a bound.
// Once the command has ended (status set), only what it left in the pipe is read: a process
// it started in the background may hold the pipe open for good. False when the first line
// grows beyond kMaxPasswordLine.
bool readFirstLine(int fd, pid_t pid, std::string& line, std::optional<int>& status) {
  char buf[kReadChunk];
  std::size_t drained = 0;
  bool ended = false;
  for (;;) {
    if (!status) status = statusIfEnded(pid);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, status ? 0 : kEndedPollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (ready == 0 && status)) return true;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (!ended) {
      const std::size_t end = chunk.find_first_of("\r\n");
      line.append(chunk.substr(0, end));
      if (line.size() > kMaxPasswordLine) return false;
      ended = end != std::string_view::npos;
    } else {
      drained += chunk.size();
      if (drained > kMaxDrainedBytes) return true;
    }
  }
}

}  // namespace

std::optional<std::string> runPasswordCommand(const std::string& command) {
  Pipe out;
  SpawnActions actions;
  if (!out.ok() || !actions.ok()) return std::nullopt;
  if (::posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd(), STDOUT_FILENO) != 0) return std::nullopt;
  // What tarvex has buffered must not come out after the helper's own lines.
  std::fflush(stdout);
  std::fflush(stderr);
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  std::string text = command;
  char* argv[] = {sh, dashC, text.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, sh, actions.get(), nullptr, argv, environ) != 0) return std::nullopt;
  out.closeWrite();

  std::string line;
  std::optional<int> ended;
  const bool fits = readFirstLine(out.readEnd(), pid, line, ended);
  // A helper still writing after the bound gets a broken pipe, and so a failed status.
  out.closeRead();
  int status = ended.value_or(0);
  while (!ended && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!fits || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) return std::nullopt;
  return line;
}

void fetchPassword() {
  if (!Parms.passwordEval) return;
  std::optional<std::string> secret = runPasswordCommand(*Parms.passwordEval);
  if (!secret) quit(exit_password_command_failed);
  Parms.pass = std::move(*secret);
}

}  // namespace tarvex
