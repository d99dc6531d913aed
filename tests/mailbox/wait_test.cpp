// The schedule of --wait on a clock the test moves: when rounds start, how they end the
// run, and what the waiting line counts.
#include "mailbox/wait.h"

#include <gtest/gtest.h>

#include "app/progress.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// One round as the test scripts it: how it ends and how long it takes.
struct Step {
  Step(RoundEnd e = RoundEnd::noMatch, int32_t c = 0, milliseconds t = {}, std::optional<int32_t> d = {})
      : end(e), code(c), takes(t), loginDelay(d) {}
  RoundEnd end;
  int32_t code;
  milliseconds takes;
  std::optional<int32_t> loginDelay;
};

class Schedule {
 public:
  // Runs the rounds; the last step repeats when the run wants more rounds than given.
  WaitEnd run(int32_t wait, int32_t every, std::vector<Step> steps) {
    const WaitPolicy policy{seconds(wait), seconds(every)};
    WaitHooks hooks;
    hooks.now = [this] { return now_; };
    hooks.sleepUntil = [this](Clock::time_point t) { now_ = std::max(now_, t); };
    hooks.trace = [this](std::string_view line) { traced.emplace_back(line); };
    hooks.waiting = [this](std::optional<int64_t> left) { waiting.push_back(left.value_or(-1)); };
    std::size_t i = 0;
    return waitRounds(
        policy,
        [&] {
          const Step& s = steps[std::min(i++, steps.size() - 1)];
          logins.push_back(std::chrono::duration_cast<milliseconds>(now_ - start_).count());
          now_ += s.takes;
          RoundResult r;
          r.end = s.end;
          r.code = s.code;
          r.reason = "connection refused";
          r.loginDelay = s.loginDelay;
          return r;
        },
        hooks);
  }

  std::vector<long long> logins;  // ms after the start
  std::vector<std::string> traced;
  std::vector<int64_t> waiting;  // -1: erased

 private:
  const Clock::time_point start_ = Clock::time_point() + seconds(1000);
  Clock::time_point now_ = start_;
};

TEST(WaitRounds, WhenRoundsStartAndHowTheRunEnds) {
  const Step none{};
  const Step match{RoundEnd::match};
  const Step lost{RoundEnd::mayPass, 23};
  struct Case {
    int32_t wait, every;
    std::vector<Step> steps;
    int32_t code;
    std::vector<long long> logins;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {100, 60, {match}, 0, {0}},
      {130, 60, {none}, 1, {0, 60000, 120000}},
      {120, 60, {none}, 1, {0, 60000, 120000}},                         // a round may start at the end
      {100, 60, {none, match}, 0, {0, 60000}},
      {100, 60, {lost, match}, 0, {0, 60000}},                          // the first round may break
      {130, 60, {none, lost}, 23, {0, 60000, 120000}},                  // the last round broke
      {130, 60, {lost, lost, none}, 1, {0, 60000, 120000}},
      {300, 60, {none, {RoundEnd::fatal, 10}}, 10, {0, 60000}},         // at once
      {100, 60, {{RoundEnd::fatal, 11}}, 11, {0}},
      {100, 60, {{RoundEnd::noMatch, 0, milliseconds(2500)}}, 1, {0, 60000}},  // from login to login
      {100, 60, {none, {RoundEnd::match, 0, seconds(90)}}, 0, {0, 60000}},  // a round under way is finished
      {100, 60, {none, {RoundEnd::noMatch, 0, seconds(90)}}, 1, {0, 60000}},
      {100, 10, {{RoundEnd::noMatch, 0, seconds(15)}}, 1, {0, 15000, 30000, 45000, 60000, 75000, 90000}},
      // LOGIN-DELAY raises the pace, never lowers it, and may leave no time for another round
      {200, 60, {{RoundEnd::noMatch, 0, {}, 90}}, 1, {0, 90000, 180000}},
      {200, 60, {{RoundEnd::noMatch, 0, {}, 30}}, 1, {0, 60000, 120000, 180000}},
      {200, 60, {{RoundEnd::noMatch, 0, {}, 300}}, 1, {0}},
      {200, 60, {{RoundEnd::mayPass, 23, {}, 300}}, 23, {0}},
      {10, 3, {{RoundEnd::noMatch, 0, {}, 3}}, 1, {0, 3000, 6000, 9000}},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Schedule s;
    const WaitEnd end = s.run(cases[i].wait, cases[i].every, cases[i].steps);
    EXPECT_EQ(end.code, cases[i].code) << "case " << i;
    EXPECT_EQ(s.logins, cases[i].logins) << "case " << i;
  }
}

TEST(WaitRounds, VerboseLinesAndTheWaitingCount) {
  Schedule s;
  const WaitEnd end = s.run(100, 5,
                            {{RoundEnd::mayPass, 23, milliseconds(2500)},
                             {RoundEnd::noMatch, 0, {}, 4},
                             {RoundEnd::noMatch, 0, {}, 7},
                             {RoundEnd::noMatch, 0, {}, 7},
                             {RoundEnd::match}});
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(s.logins, (std::vector<long long>{0, 5000, 10000, 17000, 24000}));
  const std::vector<std::string> verbose = {
      "Round 1 broke (connection refused); trying again at the next round.",
      "Checking the mailbox again (round 2)...",
      "Checking the mailbox again (round 3)...",
      "The server asks for LOGIN-DELAY 7: logging in again 7 s after the last login.",
      "Checking the mailbox again (round 4)...",
      "Checking the mailbox again (round 5)...",
  };
  EXPECT_EQ(s.traced, verbose);
  // After 2.5 s of the first round 2.5 s are left: "3 s", then once a second down to 1.
  const std::vector<int64_t> waiting = {3, 2, 1, -1, 5,  4, 3, 2, 1, -1, 7, 6, 5,
                                        4, 3, 2, 1,  -1, 7, 6, 5, 4, 3,  2, 1, -1};
  EXPECT_EQ(s.waiting, waiting);
}

TEST(WaitRounds, LoginDelayOfTheCapabilities) {
  struct Case {
    TStringList caps;
    std::optional<int32_t> delay;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"TOP", "UIDL"}, std::nullopt},
      {{"TOP", "LOGIN-DELAY 300", "UIDL"}, 300},
      {{"login-delay 900 USER"}, 900},
      {{"LOGIN-DELAY"}, std::nullopt},
      {{"LOGIN-DELAY x"}, std::nullopt},
      {{"LOGIN-DELAY -5"}, std::nullopt},
      {{"LOGIN-DELAYS 5"}, std::nullopt},
      {{"LOGIN-DELAY 100000"}, 100000},
      {{"LOGIN-DELAY 0000300"}, 300},
      {{"LOGIN-DELAY 99999999999999999999"}, 604801},
      {{"LOGIN-DELAY 0"}, 0},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(loginDelayOf(cases[i].caps), cases[i].delay) << "case " << i;
  }
  EXPECT_TRUE(refusalMayPass("-ERR [IN-USE] Mailbox locked by another session"));
  EXPECT_TRUE(refusalMayPass("-ERR [LOGIN-DELAY] wait a minute"));
  EXPECT_TRUE(refusalMayPass("-ERR [SYS/TEMP] try later"));
  EXPECT_FALSE(refusalMayPass("-ERR [AUTH] Authentication failed."));
  EXPECT_FALSE(refusalMayPass("-ERR [SYS/PERM] Your account is not enabled for POP access"));
}

TEST(WaitingLine, DrawnInPlaceAndErased) {
  std::string screen;
  ProgressDevice device{[] { return Clock::now(); }, {true, 80}, [&](std::string_view b) { screen += b; }};
  {
    ProgressLine line(device, true);
    line.showText(waitingLineText(10));
    line.showText(waitingLineText(9));
    line.erase();
    line.showText(waitingLineText(3));
  }
  // Each count replaces the last whole ("10 s" is longer than "9 s"); the line goes at the end.
  EXPECT_EQ(screen,
            "\r\033[Ktarvex: waiting, next check in 10 s\r\033[Ktarvex: waiting, next check in 9 s\r\033[K"
            "\r\033[Ktarvex: waiting, next check in 3 s\r\033[K");
  screen.clear();
  {
    ProgressLine off(device, false);
    off.showText(waitingLineText(5));
    device.terminal.columns = 34;  // as wide as the line
    ProgressLine narrow(device, true);
    narrow.showText(waitingLineText(5));
  }
  EXPECT_EQ(screen, "");
}

}  // namespace
}  // namespace tarvex
