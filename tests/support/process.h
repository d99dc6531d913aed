// Runs a program as a child process for end-to-end tests: arguments, optional
// environment changes and working directory, standard input from /dev/null,
// standard output, standard error and exit status captured, bounded by a timeout.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

struct TProcessOptions {
  std::vector<std::pair<std::string, std::string>> SetEnv;  // added or replaced
  std::vector<std::string> UnsetEnv;                         // removed
  std::string WorkDir;                                       // empty: the current one
  std::chrono::milliseconds Timeout{20000};                  // then the child's group is killed
};

struct TProcessResult {
  int ExitStatus = -1;   // exit status, or -1 when ended by a signal or not started
  int Signal = 0;        // the signal that ended it, else 0
  bool TimedOut = false; // killed because it ran past the timeout
  std::string Error;     // why it could not be started; empty when it ran
  std::string Out;       // everything written to standard output
  std::string Err;       // everything written to standard error
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv as its
// argument list. The child runs in its own process group, which is killed
// when the timeout passes.
TProcessResult runProcess(const std::vector<std::string>& argv, const TProcessOptions& options = {});

// The command that runs a target binary: the TARVEX_EMULATOR prefix
// (";"-separated, when not empty), then program and args.
std::vector<std::string> targetCommand(const std::string& program, const std::vector<std::string>& args);

// Runs the built tarvex (TARVEX_BINARY) with args, through the emulator when set.
TProcessResult runTarvex(const std::vector<std::string>& args, const TProcessOptions& options = {});

// Whole file as bytes ("" when it cannot be read) / writes bytes, replacing the file.
std::string readFileBytes(const std::string& path);
bool writeFileBytes(const std::string& path, const std::string& bytes);

}  // namespace tarvex::test
