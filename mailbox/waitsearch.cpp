#include "mailbox/waitsearch.h"

#include <cerrno>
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

// Socket errors after which the server may well answer at the next round.
bool socketErrorMayPass(int32_t error) {
  switch (error) {
    case sockErrTimeout:
    case sockErrClosed:
    case sockErrResolve:
    case sockErrConnect:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE: return true;
    default: return false;
  }
}

// How a round that broke at the login or later ends the wait. Told from the socket's last
// error and the server's reply: a refused certificate or TLS set-up stays refused, a
// network that failed or a lost session may come back, and a refusal passes only when its
// response code says so.
RoundResult brokenRound(const Outcome& outcome) {
  const TPOP3Send& client = *PopClient;
  const int32_t error = client.Sock().ErrorCode();
  if (error == sockErrTls) return ended(RoundEnd::fatal, outcome);
  if (socketErrorMayPass(error)) {
    const std::string& why = client.Sock().errorText();
    return ended(RoundEnd::mayPass, outcome, why.empty() ? "connection lost" : why);
  }
  if (client.sessionLost()) return ended(RoundEnd::mayPass, outcome, "connection lost");
  if (outcome.code == exit_login_failed && refusalMayPass(client.ResultString())) {
    return ended(RoundEnd::mayPass, outcome, client.ResultString());
  }
  return ended(RoundEnd::fatal, outcome);
}

// One login, listing and search of the messages no earlier round judged; the connection
// is closed when it returns.
RoundResult oneRound(FindRun& run) {
  struct Closer {
    ~Closer() { PopClient.reset(); }
  } closer;
  const Outcome opened = openMailbox();
  if (!PopClient) return ended(RoundEnd::fatal, opened);
  if (!opened.ok()) {
    // A refused login has only the CAPA before it, whose delay may be a general one.
    RoundResult broken = brokenRound(opened);
    broken.loginDelay = loginDelayOf(PopClient->CapabilityList());
    return broken;
  }
  run.client = PopClient.get();
  // The CAPA after the login: its value is the one for this user.
  const std::optional<int32_t> delay = loginDelayOf(PopClient->CapabilityList());
  RoundResult r;
  if (const Outcome listed = listMessages(); !listed.ok()) {
    r = brokenRound(listed);
  } else if (const Outcome found = findMessages(run); found.code == exit_no_match) {
    // Every message of the round was judged; a QUIT without its reply changes nothing.
    static_cast<void>(closeMailbox());
  } else if (!found.ok()) {
    r = brokenRound(found);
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
  hooks.verbose = [](std::string_view text) {
    if (!Parms.verbose) return;
    std::string out(text);
    out += '\n';
    writeErr(out);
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
  const WaitEnd end = waitRounds(
      policy, [&run] { return oneRound(run); }, hooks);
  return {end.code, end.text};
}

}  // namespace tarvex
