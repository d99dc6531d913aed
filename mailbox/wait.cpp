#include "mailbox/wait.h"

#include <algorithm>
#include <utility>

#include "strtools/ascii.h"
#include "strtools/strtools.h"

namespace tarvex {

namespace {

using std::chrono::seconds;

constexpr std::string_view kLoginDelay = "LOGIN-DELAY";
// Response codes of a refusal that a later login may not meet.
constexpr std::string_view kPassingRefusals[] = {"[IN-USE]", "[LOGIN-DELAY]", "[SYS/TEMP]"};

}  // namespace

WaitEnd waitRounds(const WaitPolicy& policy, const std::function<RoundResult()>& round, const WaitHooks& hooks) {
  const auto deadline = hooks.now() + policy.wait;
  std::optional<int32_t> delayShown;
  for (int n = 1;; ++n) {
    if (n > 1) hooks.trace("Checking the mailbox again (round " + std::to_string(n) + ")...");
    const auto login = hooks.now();
    const RoundResult r = round();
    if (r.end == RoundEnd::match) return {};
    if (r.end == RoundEnd::fatal) return {r.code, r.text};
    if (r.end == RoundEnd::mayPass) {
      hooks.trace("Round " + std::to_string(n) + " broke (" + r.reason + "); trying again at the next round.");
    }
    // A broken round is never taken for "no match".
    WaitEnd last = r.end == RoundEnd::noMatch ? WaitEnd{1, {}} : WaitEnd{r.code, r.text};
    seconds gap = policy.every;
    if (r.loginDelay && seconds(*r.loginDelay) > gap) {
      gap = seconds(*r.loginDelay);
      if (delayShown != r.loginDelay) {
        const std::string s = std::to_string(*r.loginDelay);
        hooks.trace("The server asks for LOGIN-DELAY " + s + ": logging in again " + s + " s after the last login.");
        delayShown = r.loginDelay;
      }
    }
    const auto next = login + gap;
    // A round that took longer than the pace is followed at once, but no round starts late.
    if (std::max(next, hooks.now()) > deadline) return last;
    for (auto now = hooks.now(); now < next; now = hooks.now()) {
      const seconds left = std::chrono::ceil<seconds>(next - now);
      hooks.waiting(left.count());
      hooks.sleepUntil(next - left + seconds(1));
    }
    hooks.waiting(std::nullopt);
  }
}

std::optional<int32_t> loginDelayOf(const TStringList& capabilities) {
  for (const std::string& line : capabilities) {
    if (line.size() <= kLoginDelay.size() || line[kLoginDelay.size()] != ' ') continue;
    if (!equalsNoCase(std::string_view(line).substr(0, kLoginDelay.size()), kLoginDelay)) continue;
    std::string value = line.substr(kLoginDelay.size() + 1);
    value = value.substr(0, value.find(' '));
    if (value.empty() || !std::all_of(value.begin(), value.end(), isAsciiDigit)) {
      continue;
    }
    // Held at just beyond the longest --wait: any longer delay ends the run the same way.
    int32_t seconds = 0;
    for (const char c : value) seconds = std::min(seconds * 10 + (c - '0'), kMaxWaitSeconds + 1);
    return seconds;
  }
  return std::nullopt;
}

bool refusalMayPass(std::string_view reply) {
  for (const std::string_view code : kPassingRefusals) {
    if (reply.find(code) != std::string_view::npos) return true;
  }
  return false;
}

std::string waitingLineText(int64_t secondsLeft) {
  return "tarvex: waiting, next check in " + std::to_string(secondsLeft) + " s";
}

}  // namespace tarvex
