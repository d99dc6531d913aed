#include "mailbox/waitsearch.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/output.h"
#include "app/parms.h"
#include "app/progress.h"
#include "mailbox/mailbox.h"
#include "mailbox/wait.h"

namespace tarvex {

namespace {

RoundResult ended(RoundEnd end, const Outcome& outcome, std::string reason = {}) {
  RoundResult r;
  r.end = end;
  r.code = outcome.code;
  r.text = outcome.text;
  r.reason = std::move(reason);
  return r;
}

// Whether a login that failed for this cause may succeed at a later round: the network or
// a busy server may come back; a refused certificate, a missing TLS or a wrong password not.
bool loginMayPass(const LoginFailure& f) {
  switch (f.cause) {
    case LoginCause::nameNotResolved:
    case LoginCause::resolverTimeout:
    case LoginCause::refused:
    case LoginCause::unreachable:
    case LoginCause::timedOut:
    case LoginCause::noGreeting:
    case LoginCause::connectionLost: return true;
    case LoginCause::greetingRefused:
    case LoginCause::loginRefused: return refusalMayPass(f.detail);
    default: return false;
  }
}

// How a round that broke ends the wait. Past the login only a lost session may pass.
RoundResult brokenRound(const Outcome& outcome) {
  const TPOP3Send& client = *PopClient;
  if (outcome.code == exit_login_failed) {
    const bool mayPass = loginMayPass(client.failure());
    return ended(mayPass ? RoundEnd::mayPass : RoundEnd::fatal, outcome, loginFailureText(client));
  }
  if (client.sessionLost()) return ended(RoundEnd::mayPass, outcome, "the connection was lost");
  return ended(RoundEnd::fatal, outcome);
}

// One login, listing and search of the messages no earlier round judged; the connection
// is closed when it returns.
RoundResult oneRound(FindRun& run, std::string& explanation) {
  struct Closer {
    ~Closer() { PopClient.reset(); }
  } closer;
  // Said when the run ends on it, not at every round that tries again.
  const Outcome opened = openMailbox(false, run.index != nullptr);
  explanation.clear();
  if (!PopClient) return ended(RoundEnd::fatal, opened);
  if (!opened.ok()) {
    if (opened.code == exit_login_failed) explanation = loginExplanation(*PopClient);
    // A refused login has only the CAPA before it, whose delay may be a general one.
    RoundResult broken = brokenRound(opened);
    broken.loginDelay = loginDelayOf(PopClient->CapabilityList());
    return broken;
  }
  run.client = PopClient.get();
  // The CAPA after the login: its value is the one for this user.
  const std::optional<int32_t> delay = loginDelayOf(PopClient->CapabilityList());
  RoundResult r;
  if (const Outcome listed = listMessages(run.index != nullptr); !listed.ok()) {
    r = brokenRound(listed);
  } else if (const Outcome found = findMessages(run); found.code == exit_no_match) {
    // Every message of the round was judged; a QUIT without its reply changes nothing.
    static_cast<void>(closeMailbox());
  } else if (!found.ok()) {
    // A match already printed ends the wait as it ends a search without one: with the code
    // of what broke the walk after it.
    r = run.printed ? ended(RoundEnd::fatal, found) : brokenRound(found);
  } else {
    const Outcome closed = closeMailbox();
    r = closed.ok() ? ended(RoundEnd::match, closed) : ended(RoundEnd::fatal, closed);
  }
  r.loginDelay = delay;
  return r;
}

}  // namespace

Outcome waitForMessage() {
  FindRun run = findRunFromParms();
  run.keepJudged = true;
  // Like the progress line of the search, the waiting line stays off beside the trace.
  ProgressLine line(stderrDevice(), !Parms.verbose);
  WaitHooks hooks;
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  hooks.sleepUntil = [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
  hooks.trace = [](std::string_view text) {
    if (Parms.verbose) writeErrLine(text);
  };
  hooks.waiting = [&line](std::optional<int64_t> left) {
    if (left) {
      line.showText(waitingLineText(*left));
    } else {
      line.erase();
    }
  };
  const WaitPolicy policy{std::chrono::seconds(Parms.waitSeconds.value_or(1)),
                          std::chrono::seconds(Parms.everySeconds.value_or(kDefaultEverySeconds))};
  std::string explanation;
  const WaitEnd end = waitRounds(
      policy, [&] { return oneRound(run, explanation); }, hooks);
  // The round the run ends on is the last one: a failed login there is explained as without
  // --wait.
  if (end.code == exit_login_failed) writeErr(explanation);
  return {end.code, end.text};
}

}  // namespace tarvex
