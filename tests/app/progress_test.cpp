// The progress line in process, with a hand-driven clock and a recorded terminal: when it
// draws, how often, and that every writer and quit erase it before their own bytes.
#include "app/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/output.h"
#include "app/parms.h"
#include "app/quit.h"

namespace tarvex {
namespace {

using std::chrono::milliseconds;

// A terminal that records what is drawn on it, and the clock the line reads.
struct FakeTerminal {
  std::string drawn;
  std::chrono::steady_clock::time_point now{};
  TerminalInfo info{true, 80};

  ProgressDevice device() {
    return {[this] { return now; }, info, [this](std::string_view bytes) { drawn += bytes; }};
  }
};

const std::string kErase(ProgressLine::kErase);

TEST(ProgressLine, DrawsAtOnceThenAtMostTenTimesASecond) {
  FakeTerminal t;
  ProgressLine line(t.device(), true);
  line.start(250);
  EXPECT_EQ(t.drawn, "\rtarvex: 0/250 messages");
  t.drawn.clear();
  for (std::size_t read = 1; read <= 5; ++read) {
    t.now += milliseconds(30);
    line.advance(read);
  }
  // 30, 60, 90: too soon; 120: drawn; 150: too soon again.
  EXPECT_EQ(t.drawn, "\rtarvex: 4/250 messages");
  t.drawn.clear();
  t.now += milliseconds(99);
  line.advance(6);
  EXPECT_EQ(t.drawn, "\rtarvex: 6/250 messages");
}

TEST(ProgressLine, ErasedOnceBeforeOtherOutputAndAtTheEnd) {
  FakeTerminal t;
  char* captured = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&captured, &size);
  ASSERT_NE(stream, nullptr);
  {
    ProgressLine line(t.device(), true);
    line.start(3);
    writeText(stream, "u1\n");
    EXPECT_EQ(t.drawn, "\rtarvex: 0/3 messages" + kErase);
    // Not drawn again yet: a second write erases nothing.
    writeText(stream, "u2\n");
    line.erase();
    EXPECT_EQ(t.drawn, "\rtarvex: 0/3 messages" + kErase);
    t.now += ProgressLine::kRedrawInterval;
    line.advance(2);
    t.drawn.clear();
  }
  EXPECT_EQ(t.drawn, kErase);
  // Gone from the writers with the line itself.
  writeText(stream, "u3\n");
  std::fclose(stream);
  EXPECT_EQ(std::string(captured, size), "u1\nu2\nu3\n");
  std::free(captured);
}

TEST(ProgressLine, DrawsNothingWhereItWouldNotLeaveTheScreenAsItWas) {
  struct Case {
    const char* name;
    TerminalInfo info;
    bool enabled;
  };
  const Case cases[] = {
      {"not a terminal", {false, 80}, true},
      {"switched off (--verbose)", {true, 80}, false},
      {"narrower than the line", {true, 20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal t;
    t.info = c.info;
    {
      ProgressLine line(t.device(), c.enabled);
      line.start(1000);
      t.now += std::chrono::seconds(1);
      line.advance(500);
      writeErr("");
    }
    EXPECT_EQ(t.drawn, "");
  }
  // A terminal that does not say its width is taken as 80 columns wide.
  FakeTerminal t;
  t.info = {true, 0};
  ProgressLine line(t.device(), true);
  line.start(7);
  EXPECT_EQ(t.drawn, "\rtarvex: 0/7 messages");
}

TEST(ProgressLineDeathTest, QuitErasesTheLineBeforeItsMessage) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Parms = RunParameters{};
  FakeTerminal t;
  // The terminal's record goes to standard error itself, so the order shows in what it holds.
  const ProgressDevice device = {[&t] { return t.now; }, t.info,
                                 [](std::string_view bytes) {
                                   std::string shown(bytes);
                                   if (bytes == ProgressLine::kErase) shown = "<erase>";
                                   std::fwrite(shown.data(), 1, shown.size(), stderr);
                                 }};
  EXPECT_EXIT(
      {
        ProgressLine line(device, true);
        line.start(2);
        quit(exit_no_match);
      },
      testing::ExitedWithCode(exit_no_match),
      testing::Matcher<const std::string&>(
          testing::Eq("\rtarvex: 0/2 messages<erase>\nNo matching message found. \n\n")));
}

// A device on standard error, where the death test reads it, the handler's erase included.
ProgressDevice stderrRecorder() {
  return {[] { return std::chrono::steady_clock::time_point{}; },
          {true, 80},
          [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); },
          STDERR_FILENO};
}

TEST(ProgressLineDeathTest, EndingSignalsEraseTheLineAndKeepTheirStatus) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string drawn = "\rtarvex: 0/9 messages";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          ProgressLine line(stderrRecorder(), true);
          line.start(9);
          std::raise(signal);
        },
        testing::KilledBySignal(signal), testing::Matcher<const std::string&>(testing::Eq(drawn + kErase)));
    // Erased already by other output: nothing more to erase.
    EXPECT_EXIT(
        {
          ProgressLine line(stderrRecorder(), true);
          line.start(9);
          writeErr("x\n");
          std::raise(signal);
        },
        testing::KilledBySignal(signal), testing::Matcher<const std::string&>(testing::Eq(drawn + kErase + "x\n")));
  }
  // An ignored signal stays ignored (nohup), and the handlers go with the line.
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        {
          ProgressLine line(stderrRecorder(), true);
          line.start(9);
          std::raise(SIGHUP);
        }
        std::raise(SIGINT);
      },
      testing::KilledBySignal(SIGINT), testing::Matcher<const std::string&>(testing::Eq(drawn + kErase)));
}

}  // namespace
}  // namespace tarvex
