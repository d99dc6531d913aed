// Runs a program as a child process for end-to-end tests and benchmarks: arguments,
// optional environment changes and working directory, standard input from /dev/null,
// standard output and standard error (pipes, a pseudo-terminal or a file), exit status and
// resource use captured, bounded by a timeout. Either all at once (runProcess) or with
// standard output read while it runs (RunningProcess).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> setEnv;  // added or replaced
  std::vector<std::string> unsetEnv;                        // removed
  std::string workDir;                                      // empty: the current one
  std::chrono::milliseconds timeLimit{20000};               // then the child's group is killed
  // Standard output and standard error go to their pipes (out, err) unless set here: either
  // or both to one pseudo-terminal of kTerminalColumns by kTerminalRows (read into
  // terminal), standard error to the file errFile (created or emptied) instead.
  bool outOnTerminal = false;
  bool errOnTerminal = false;
  std::string errFile;
};

inline constexpr unsigned short kTerminalColumns = 80;
inline constexpr unsigned short kTerminalRows = 24;

struct ProcessResult {
  int exitStatus = -1;     // exit status, or -1 when ended by a signal or not started
  int signal = 0;          // the signal that ended it, else 0
  bool timedOut = false;   // killed because it ran past the timeout
  std::string error;       // why it could not be started; empty when it ran
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  std::string terminal;    // everything the pseudo-terminal showed, as the terminal got it
  double wallSeconds = 0;  // from start until the child was reaped
  double cpuSeconds = 0;   // user + system time of the child and what it waited for
  long peakKb = 0;         // the child's maximum resident set size
};

// A started child. Its group is killed and the child reaped on destruction when finish()
// was not called, so a failed assertion leaves nothing running.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // False when no child was made (no pipes, no fork, empty argv); finish() tells why in
  // Error, as it does when the program could not be executed.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads (standard error too, so the child never blocks on it) until standard output
  // holds want, the output ends, or wait passes. True when want arrived.
  bool readUntil(const std::string& want, std::chrono::milliseconds wait);
  // Standard output read so far.
  const std::string& out() const { return result_.out; }
  // Reads both streams to their end, killing the group when the timeout (counted from
  // the start) passes, and reaps the child. Call once.
  ProcessResult finish();

 private:
  // Reads whatever arrives until done() holds, both streams end, or deadline passes.
  template <typename Done>
  void pump(Done done, std::chrono::steady_clock::time_point deadline);
  void killGroup();
  bool streamsOpen() const;

  ProcessResult result_;
  std::string program_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int terminalFd_ = -1;  // the pseudo-terminal's controlling side
  int statusFd_ = -1;
  bool killed_ = false;
  bool finished_ = false;
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv as its
// argument list and waits for it. The child runs in its own process group, which is
// killed when the timeout passes.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The command that runs a target binary: the TARVEX_EMULATOR prefix
// (";"-separated, when not empty), then program and args.
std::vector<std::string> targetCommand(const std::string& program, const std::vector<std::string>& args);

// Runs the built tarvex (TARVEX_BINARY) with args, through the emulator when set.
ProcessResult runTarvex(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Whole file as bytes ("" when it cannot be read) / writes bytes, replacing the file.
std::string readFileBytes(const std::string& path);
bool writeFileBytes(const std::string& path, const std::string& bytes);
// The bytes of every file in dir, in the order of their names.
std::vector<std::string> readFilesInOrder(const std::string& dir);

}  // namespace tarvex::test
