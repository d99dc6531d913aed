// The child-process runner that the end-to-end tests of every module and the benchmarks rely on.
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/testca.h"

namespace tarvex::test {
namespace {

TEST(RunProcess, CapturesBothStreamsAndTheStatus) {
  const ProcessResult r = runProcess({"/bin/sh", "-c", "printf 'o\\0ut'; printf err >&2; exit 3"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, std::string("o\0ut", 4));
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  const ProcessResult r =
      runProcess({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 5 /dev/zero"});
  EXPECT_EQ(r.out.size(), 300005u);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(RunProcess, StreamsGoToATerminalOrAFileWhenAsked) {
  TempDir dir;
  const std::string script =
      "exec 3>&1 4>&2; for fd in 1 2; do if test -t $fd; then printf \"$fd:tty $(stty size <&$((fd + 2))) \"; else "
      "printf \"$fd:not \"; fi "
      ">&$fd; done; printf 'x\\n' >&2";
  struct Case {
    bool outOnTerminal, errOnTerminal, errToFile;
    std::string terminal, out, err;  // err: the pipe's or the file's
  };
  const Case cases[] = {
      {true, true, false, "1:tty 24 80 2:tty 24 80 x\r\n", "", ""},
      {false, true, false, "2:tty 24 80 x\r\n", "1:not ", ""},
      {true, false, true, "1:tty 24 80 ", "", "2:not x\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.outOnTerminal = c.outOnTerminal;
    options.errOnTerminal = c.errOnTerminal;
    if (c.errToFile) options.errFile = dir.path() + "/err";
    const ProcessResult r = runProcess({"/bin/sh", "-c", script}, options);
    SCOPED_TRACE(c.terminal);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.terminal, c.terminal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(c.errToFile ? readFileBytes(options.errFile) : r.err, c.err);
    if (c.errToFile) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(RunProcess, StdinIsEmptyAndEnvironmentAndDirectoryApply) {
  TempDir dir;
  ProcessOptions options;
  options.workDir = dir.path();
  options.setEnv = {{"TARVEX_PROBE", "a b"}, {"HOME", "/nowhere"}};
  ::setenv("TARVEX_GONE", "x", 1);
  options.unsetEnv = {"TARVEX_GONE"};
  const ProcessResult r =
      runProcess({"/bin/sh", "-c", "cat; pwd; echo \"$TARVEX_PROBE|$HOME|${TARVEX_GONE-unset}\""}, options);
  ::unsetenv("TARVEX_GONE");
  EXPECT_EQ(r.out, dir.path() + "\na b|/nowhere|unset\n");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  ProcessOptions options;
  options.timeLimit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it must die with the group.
  const ProcessResult r = runProcess({"/bin/sh", "-c", "sleep 30 & sleep 30; echo never"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.signal, 9);
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, MissingProgramIsReported) {
  const ProcessResult r = runProcess({"/no/such/program"});
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_NE(runProcess({}).error, "");
}

TEST(RunningProcess, OutputArrivesWhileTheChildRuns) {
  const auto start = std::chrono::steady_clock::now();
  {
    RunningProcess p({"/bin/sh", "-c", "printf first; printf e >&2; sleep 30; echo never"});
    ASSERT_TRUE(p.started());
    // The child still has 30 s to sleep, so this can only succeed if output is delivered before it
    // exits.
    EXPECT_TRUE(p.readUntil("first", std::chrono::seconds(10))) << p.out();
    EXPECT_EQ(p.out(), "first");
    // Nothing more comes: the wait ends at its bound, not at the child's end.
    EXPECT_FALSE(p.readUntil("never", std::chrono::milliseconds(200)));
  }  // the destructor ends the sleeping child
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunningProcess, FinishKeepsWhatWasReadAndReportsResourceUse) {
  RunningProcess p({"/bin/sh", "-c", "echo one; sleep 0.2; echo two; exit 4"});
  ASSERT_TRUE(p.readUntil("one\n", std::chrono::seconds(10)));
  const ProcessResult r = p.finish();
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_GE(r.wallSeconds, 0.2);
  EXPECT_GT(r.peakKb, 0);

  RunningProcess missing({"/no/such/program"});
  EXPECT_FALSE(missing.readUntil("x", std::chrono::milliseconds(100)));
  const ProcessResult m = missing.finish();
  EXPECT_NE(m.error, "");
  EXPECT_EQ(m.exitStatus, -1);
}

TEST(TargetCommand, EmulatorPrefixComesFirst) {
  const auto cmd = targetCommand("/bin/prog", {"-a", "b"});
  ASSERT_GE(cmd.size(), 3u);
  // Positions are counted from the end because the length of the emulator prefix depends on the
  // build.
  EXPECT_EQ(cmd[cmd.size() - 3], "/bin/prog");
  EXPECT_EQ(cmd.back(), "b");
  EXPECT_EQ(cmd.size() == 3, std::string(TARVEX_EMULATOR).empty());
}

}  // namespace
}  // namespace tarvex::test
