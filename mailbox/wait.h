// The rounds of --wait: a search repeated, one login at a time, until a round finds a match
// or the time is up. The rounds themselves, the clock and the screen are given, so the
// schedule is tested without a server and without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/parms.h"
#include "strtools/stringlist.h"

namespace tarvex {

// How one round ended.
enum class RoundEnd {
  match,    // it printed its matches
  noMatch,  // it judged every message it had to and none matched
  mayPass,  // it broke for a reason that may pass (network, a busy or delaying server)
  fatal,    // it broke for a reason another round would meet again
};

struct RoundResult {
  RoundEnd end = RoundEnd::noMatch;
  int32_t code = 0;    // the exit code of a broken round (mayPass, fatal)
  std::string text;    // what quit prints with code
  std::string reason;  // for the --verbose line of a round tried again
  // LOGIN-DELAY of the session's latest CAPA, in seconds, when it listed one.
  std::optional<int32_t> loginDelay;
};

// How the rounds ended: code 0 after a match, 1 when the time passed after a whole round,
// else the code (and text) of the round that ended the run.
struct WaitEnd {
  int32_t code = 0;
  std::string text;
};

struct WaitPolicy {
  std::chrono::seconds wait{0};                      // no round starts later than this after the first
  std::chrono::seconds every{kDefaultEverySeconds};  // from one login to the next
};

// What the rounds run on: the clock, a sleep, the --verbose trace and the waiting line.
struct WaitHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Returns at the given time, or a little later.
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
  std::function<void(std::string_view line)> trace;
  // "next check in N s"; called once a second while waiting, and with nullopt when the wait
  // is over.
  std::function<void(std::optional<int64_t> secondsLeft)> waiting;
};

// Runs round() until one matches or the time is up. A round that may pass is tried again
// at the next round; a fatal one ends the run at once. The next login comes `every` after
// the last one, or the round's LOGIN-DELAY after it when that is longer; when that is later
// than `wait` after the first login, no round starts and the run ends.
WaitEnd waitRounds(const WaitPolicy& policy, const std::function<RoundResult()>& round, const WaitHooks& hooks);

// The LOGIN-DELAY seconds of a CAPA listing ("LOGIN-DELAY 300", any letter case, a further
// word allowed), or nullopt when it lists none that reads as a whole number.
std::optional<int32_t> loginDelayOf(const TStringList& capabilities);

// True for a refused login whose response code says the refusal may pass: [IN-USE],
// [LOGIN-DELAY] or [SYS/TEMP] (RFC 2449, RFC 3206).
bool refusalMayPass(std::string_view reply);

// The line shown on a terminal while a wait lasts: "tarvex: waiting, next check in N s".
std::string waitingLineText(int64_t secondsLeft);

}  // namespace tarvex
