#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef TARVEX_EMULATOR
#define TARVEX_EMULATOR ""
#endif

extern char** environ;

namespace tarvex::test {

namespace {

constexpr int kExecFailed = 127;
constexpr std::size_t kReadChunk = 8192;
// After the child's group is killed, how long to wait for the pipes to close.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};

// Both ends close on exec, so the new program keeps just the copies that dup2 makes on 1 and 2. A
// write end leaked into it would hold off end of file.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fd[0] >= 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// A descriptor closed when it goes, unless released.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto replaced = [&options](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    for (const auto& u : options.unsetEnv)
      if (u == name) return true;
    for (const auto& kv : options.setEnv)
      if (kv.first == name) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (!replaced(entry)) env.push_back(std::move(entry));
  }
  for (const auto& kv : options.setEnv) env.push_back(kv.first + "=" + kv.second);
  return env;
}

// The result points into texts, so texts must outlive it and stay unmodified. The closing null is
// how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : start_(std::chrono::steady_clock::now()), deadline_(start_ + options.timeLimit) {
  if (argv.empty()) {
    result_.error = "empty command";
    return;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  const std::string workDir = options.workDir;

  Pipe out, err, status;
  if (!out.ok() || !err.ok() || !status.ok()) {
    result_.error = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  OwnedFd master, slave, errFile;
  if (options.outOnTerminal || options.errOnTerminal) {
    winsize size{};
    size.ws_col = kTerminalColumns;
    size.ws_row = kTerminalRows;
    if (::openpty(&master.fd, &slave.fd, nullptr, nullptr, &size) != 0 ||
        ::fcntl(master.fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave.fd, F_SETFD, FD_CLOEXEC) != 0) {
      result_.error = std::string("openpty: ") + std::strerror(errno);
      return;
    }
  }
  if (!options.errFile.empty()) {
    errFile.fd = ::open(options.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFile.fd < 0) {
      result_.error = "open " + options.errFile + ": " + std::strerror(errno);
      return;
    }
  }
  const int outTo = options.outOnTerminal ? slave.fd : out.fd[1];
  const int errTo = options.errOnTerminal ? slave.fd : errFile.fd >= 0 ? errFile.fd : err.fd[1];

  const pid_t pid = ::fork();
  if (pid < 0) {
    result_.error = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process may have threads.
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    int why = 0;
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(outTo, 1) < 0 || ::dup2(errTo, 2) < 0) why = errno;
    if (why == 0 && !workDir.empty() && ::chdir(workDir.c_str()) != 0) why = errno;
    if (why == 0) {
      if (std::strchr(argp[0], '/') != nullptr) {
        ::execve(argp[0], argp.data(), envp.data());
      } else {
        ::execvpe(argp[0], argp.data(), envp.data());
      }
      why = errno;
    }
    (void)!::write(status.fd[1], &why, sizeof why);
    ::_exit(kExecFailed);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  pid_ = pid;
  program_ = argv[0];
  std::swap(outFd_, out.fd[0]);
  std::swap(errFd_, err.fd[0]);
  std::swap(statusFd_, status.fd[0]);
  // Only the child holds the terminal's other side, so reading ends when it is gone.
  std::swap(terminalFd_, master.fd);
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !finished_) {
    killGroup();
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {outFd_, errFd_, statusFd_, terminalFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void RunningProcess::killGroup() {
  ::kill(-pid_, SIGKILL);
  killed_ = true;
  result_.timedOut = true;
}

template <typename Done>
void RunningProcess::pump(Done done, std::chrono::steady_clock::time_point deadline) {
  int* fds[3] = {&outFd_, &errFd_, &terminalFd_};
  std::string* sinks[3] = {&result_.out, &result_.err, &result_.terminal};
  char buf[kReadChunk];
  while (!done() && streamsOpen()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    pollfd p[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {terminalFd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const int n = ::poll(p, 3, static_cast<int>(left) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 3; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      const ssize_t got = ::read(*fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(*fds[i]);
        *fds[i] = -1;
      }
    }
  }
}

bool RunningProcess::streamsOpen() const { return outFd_ >= 0 || errFd_ >= 0 || terminalFd_ >= 0; }

bool RunningProcess::readUntil(const std::string& want, std::chrono::milliseconds wait) {
  if (pid_ <= 0 || finished_) return result_.out.find(want) != std::string::npos;
  const auto until = std::min(deadline_, std::chrono::steady_clock::now() + wait);
  pump([&] { return result_.out.find(want) != std::string::npos; }, until);
  return result_.out.find(want) != std::string::npos;
}

ProcessResult RunningProcess::finish() {
  if (pid_ <= 0 || finished_) return result_;
  finished_ = true;
  auto never = [] { return false; };
  pump(never, deadline_);
  if (streamsOpen()) {
    killGroup();
    // A grandchild outside the group may still hold a pipe: drain for a short while only.
    pump(never, std::chrono::steady_clock::now() + kDrainAfterKill);
  }

  int wstatus = 0;
  rusage usage{};
  for (;;) {
    const pid_t w = ::wait4(pid_, &wstatus, killed_ ? 0 : WNOHANG, &usage);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      // Pipes closed but the child lives on: give it until the deadline, then kill it.
      if (std::chrono::steady_clock::now() >= deadline_) {
        killGroup();
      } else {
        ::usleep(1000);
      }
    }
  }
  result_.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  result_.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result_.peakKb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) result_.exitStatus = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result_.signal = WTERMSIG(wstatus);

  int why = 0;
  if (::read(statusFd_, &why, sizeof why) == static_cast<ssize_t>(sizeof why)) {
    result_.error = "exec " + program_ + ": " + std::strerror(why);
    result_.exitStatus = -1;
  }
  return result_;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return RunningProcess(argv, options).finish();
}

std::vector<std::string> targetCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> cmd;
  std::stringstream emulator(TARVEX_EMULATOR);
  // Empty parts are dropped: "emu;-x;;dir" gives emu, -x and dir, and an empty prefix leaves
  // program first.
  for (std::string part; std::getline(emulator, part, ';');) {
    if (!part.empty()) cmd.push_back(part);
  }
  cmd.push_back(program);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

ProcessResult runTarvex(const std::vector<std::string>& args, const ProcessOptions& options) {
  return runProcess(targetCommand(TARVEX_BINARY, args), options);
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> readFilesInOrder(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> texts;
  for (const auto& f : files) texts.push_back(readFileBytes(f));
  return texts;
}

bool writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, and the flush brings out errors
  // that buffering held back, so both show in the result.
  return static_cast<bool>(f.flush());
}

}  // namespace tarvex::test
