// tarvex's find walk over 10,000 generated messages on a local Dovecot, through a proxy on
// loopback that delays each direction by half the round trip (0, 5, 20, 50 and 100 ms), side
// by side with a bare client that pipelines the same TOP commands with no window limit (all
// of them in one write before it reads a reply) and, for the record, with 64 in flight; both
// write each refill at once and drop the replies. A further run sends tarvex through a proxy
// that ends TLS and hides PIPELINING from CAPA, so it sends one command at a time; and once
// more with --pipelining on through that proxy, as for a server that pipelines without
// listing it.
//
// Goals: tarvex within 1.3 times the bare client without a window limit at every delay (1.0
// times at 100 ms, where the login's round trips and the window's first steps count most), the
// server's CPU time for tarvex's session within 1.2 times that for the bare client's, and at
// 5 ms at least 20 times faster than tarvex one command at a time. Each line also gives the
// bytes each client sent up (as the proxy saw them: TLS records and all).
//
// The server's CPU is that of the finished sessions' processes (login and pop3), as their
// parent, Dovecot's master, counts them once they have been reaped.
//
// One command at a time would take 200 s at 20 ms for 10,000 messages and 1,000 s at 100 ms,
// so at 20 ms it walks a mailbox of 1,000 of the same messages, from 50 ms one of 200; its time
// is scaled to 10,000 (marked "scaled"). Every other figure is measured on the whole mailbox.
//
// A last benchmark records the TOP commands in flight, at the proxy, through one walk at
// 50 and one at 100 ms: the window over time.
//
// The bare clients and pipelined tarvex are timed over a few rounds (median, taken in turns);
// the one at a time walk, which is long, once.
//
// Run it with scripts/bench-pipeline. Environment: TARVEX_BENCH_MESSAGES (default 10000),
// TARVEX_BENCH_ROUNDS (default 3), TARVEX_BENCH_BINARY (another tarvex to measure, e.g. an
// older build), TARVEX_BENCH_ONE_AT_A_TIME=0 (skip that run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/pop3bench.h"
#include "support/pop3proxy.h"

namespace {

using namespace tarvex::bench;

using tarvex::test::Pop3Proxy;

constexpr int kDefaultMessages = 10000;
constexpr int kDefaultRounds = 3;
constexpr int kSmallMessages = 1000;  // for one command at a time from kLongDelayMs
constexpr int kTinyMessages = 200;    // and from kLongerDelayMs
constexpr int kTopLines = 125;
constexpr std::size_t kBareWindow = 64;
constexpr int kLongDelayMs = 20;
constexpr int kLongerDelayMs = 50;
constexpr int kGoalDelayMs = 5;
constexpr int kWindowDelayMs = 100;
constexpr int kWindowBucketMs = 100;
constexpr double kBareLimit = 1.3;
constexpr double kLongLinkBareLimit = 1.0;  // at kWindowDelayMs
constexpr double kServerCpuLimit = 1.2;
constexpr double kSpeedupGoal = 20;
const char* const kUser = "bench";
const char* const kSmallUser = "small";
const char* const kTinyUser = "tiny";
const char* const kPass = "bench-secret";
const char* const kNeedle = "quokkafeather";  // the word mailbox_bench puts in a few messages

bool gPassed = true;

// Both benchmarks walk the same mailboxes on the same server.
Setup& sharedSetup() {
  static Setup setup = [] {
    const int messages = envInt("TARVEX_BENCH_MESSAGES", kDefaultMessages);
    const auto write = [](const std::string& dir, int count) {
      return runChild({MAILBOX_BENCH, "--write-mailbox", dir, std::to_string(count)}).exitStatus == 0;
    };
    // Within the lines TOP reads: mailbox_bench puts the word on the fifth body line.
    return Setup("tarvex-pipeline-bench",
                 std::to_string(messages) + ", " + std::to_string(kSmallMessages) + " and " +
                     std::to_string(kTinyMessages) + " messages",
                 {{kUser, messages}, {kSmallUser, kSmallMessages}, {kTinyUser, kTinyMessages}}, kPass, write, kTopLines,
                 kBareWindow, kNeedle);
  }();
  return setup;
}

const char* tarvexBinary() {
  const char* other = std::getenv("TARVEX_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : TARVEX_BINARY;
}

// One walk's figures: wall time, the server's CPU for its session, the bytes sent up.
struct WalkFigures {
  double seconds = -1;
  double serverCpu = 0;
  double bytesUp = 0;
};

WalkFigures medianOf(const std::vector<WalkFigures>& runs) {
  std::vector<double> s, c, b;
  for (const WalkFigures& r : runs) {
    s.push_back(r.seconds);
    c.push_back(r.serverCpu);
    b.push_back(r.bytesUp);
  }
  return {median(s), median(c), median(b)};
}

// Runs walk (which returns its wall time, negative on failure) through proxy and takes the
// server's CPU and the bytes up around it.
template <typename Walk>
WalkFigures measured(const Setup& setup, const Pop3Proxy& proxy, Walk walk) {
  const pid_t server = setup.server->pid();
  const double cpuBefore = reapedChildCpu(server);
  const uint64_t bytesBefore = proxy.clientBytes();
  WalkFigures f;
  f.seconds = walk();
  f.bytesUp = static_cast<double>(proxy.clientBytes() - bytesBefore);
  f.serverCpu = reapedChildCpu(server) - cpuBefore;
  return f;
}

// Runs tarvex's find walk for user on port; its wall time, or -1 when it failed or printed
// another number of matches.
double findWalk(const Env& env, uint16_t port, const char* user, int matches,
                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {
      tarvexBinary(), "-l",  std::string("127.0.0.1,") + user + "," + kPass + "," + std::to_string(port),
      "--range",      "all", kNeedle};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const tarvex::test::ProcessResult t = runChild(argv, env);
  const auto lines = static_cast<int>(std::count(t.out.begin(), t.out.end(), '\n'));
  return t.exitStatus == 0 && lines == matches ? t.wallSeconds : -1.0;
}

void BM_PipelinedWalkThroughDelay(benchmark::State& state) {
  const Setup& setup = sharedSetup();
  if (!setup.ready) {
    state.SkipWithError(setup.error.c_str());
    gPassed = false;
    return;
  }
  const int rtt = static_cast<int>(state.range(0));
  const int rounds = envInt("TARVEX_BENCH_ROUNDS", kDefaultRounds);
  const char* aloneSetting = std::getenv("TARVEX_BENCH_ONE_AT_A_TIME");
  const bool alsoAlone = aloneSetting == nullptr || std::string_view(aloneSetting) != "0";
  const std::string ca = setup.server->ca().caCertFile;
  const Env env = {{"SSL_CERT_FILE", ca}};

  Pop3Proxy::Options relay;
  relay.upstreamPort = setup.server->tlsPort();
  relay.terminate = false;
  relay.oneWayDelayMs = rtt / 2;
  Pop3Proxy::Options hiding = relay;
  hiding.terminate = true;
  hiding.certFile = setup.server->ca().chainFile;
  hiding.keyFile = setup.server->ca().keyFile;
  hiding.upstreamCaFile = ca;
  Pop3Proxy pass(relay);
  Pop3Proxy hide(hiding);
  hide.setDropPipelining(true);
  if (!pass.error().empty() || !hide.error().empty()) {
    state.SkipWithError((pass.error() + hide.error()).c_str());
    gPassed = false;
    return;
  }
  const auto bare = [&](uint16_t port, std::size_t window) {
    return [&setup, &ca, port, window] { return bareWalk(port, ca, kUser, kPass, setup.messages, kTopLines, window); };
  };

  for (auto _ : state) {
    std::vector<double> directs;
    std::vector<WalkFigures> unlimited, sixtyFour, pipes, forced;
    for (int r = 0; r < rounds; ++r) {
      // The same client straight to the server: what the proxy itself costs.
      directs.push_back(bare(setup.server->tlsPort(), kNoWindowLimit)());
      unlimited.push_back(measured(setup, pass, bare(pass.port(), kNoWindowLimit)));
      sixtyFour.push_back(measured(setup, pass, bare(pass.port(), kBareWindow)));
      pipes.push_back(measured(setup, pass, [&] { return findWalk(env, pass.port(), kUser, setup.matches[0]); }));
      forced.push_back(measured(setup, hide, [&] {
        return findWalk(env, hide.port(), kUser, setup.matches[0], {"--pipelining", "on"});
      }));
    }
    const double direct = median(directs);
    const WalkFigures free = medianOf(unlimited);
    const WalkFigures window = medianOf(sixtyFour);
    const WalkFigures piped = medianOf(pipes);
    const WalkFigures pipedUnlisted = medianOf(forced);
    // One command at a time at long delays walks a smaller mailbox (see the top).
    int aloneMessages = setup.messages;
    double alone = 0;
    if (alsoAlone) {
      const char* user = kUser;
      int matches = setup.matches[0];
      if (rtt >= kLongerDelayMs) {
        user = kTinyUser;
        matches = setup.matches[2];
        aloneMessages = kTinyMessages;
      } else if (rtt >= kLongDelayMs) {
        user = kSmallUser;
        matches = setup.matches[1];
        aloneMessages = kSmallMessages;
      }
      alone = findWalk(env, hide.port(), user, matches);
    }
    if (direct < 0 || free.seconds < 0 || window.seconds < 0 || piped.seconds < 0 || pipedUnlisted.seconds < 0 ||
        alone < 0) {
      state.SkipWithError("a run failed");
      gPassed = false;
      return;
    }
    const double aloneFull = alone * setup.messages / aloneMessages;
    const double ratio = piped.seconds / free.seconds;
    const double cpuRatio = free.serverCpu > 0 ? piped.serverCpu / free.serverCpu : 0;
    const double speedup = alsoAlone ? aloneFull / piped.seconds : 0;
    const double limit = rtt == kWindowDelayMs ? kLongLinkBareLimit : kBareLimit;
    bool ok = ratio <= limit && cpuRatio <= kServerCpuLimit;
    if (rtt == kGoalDelayMs && alsoAlone) ok = ok && speedup >= kSpeedupGoal;
    gPassed = gPassed && ok;
    state.SetIterationTime(piped.seconds);
    state.counters["rtt_ms"] = rtt;
    state.counters["bare_s"] = free.seconds;
    state.counters["bare_64_s"] = window.seconds;
    state.counters["bare_direct_s"] = direct;
    state.counters["tarvex_s"] = piped.seconds;
    state.counters["vs_bare"] = ratio;
    state.counters["tarvex_unlisted_s"] = pipedUnlisted.seconds;
    state.counters["server_cpu_s"] = piped.serverCpu;
    state.counters["bare_server_cpu_s"] = free.serverCpu;
    state.counters["server_cpu_vs_bare"] = cpuRatio;
    state.counters["up_kb"] = piped.bytesUp / 1024;
    state.counters["bare_up_kb"] = free.bytesUp / 1024;
    state.counters["one_at_a_time_s"] = aloneFull;
    state.counters["speedup"] = speedup;
    std::string aloneText = "skipped";
    if (alsoAlone) {
      char text[160];
      std::snprintf(text, sizeof text, "%.3f s%s (%.1fx slower%s)", aloneFull,
                    aloneMessages != setup.messages ? (" scaled from " + std::to_string(aloneMessages)).c_str() : "",
                    speedup, rtt == kGoalDelayMs ? ", goal 20x" : "");
      aloneText = text;
    }
    std::fprintf(stderr,
                 "rtt %3d ms, %d messages: bare no limit %.3f s (%.3f s without proxy), bare window 64 %.3f s, "
                 "tarvex %.3f s (%.2fx bare, limit %.1f); --pipelining on, PIPELINING not listed %.3f s (%.2fx bare); "
                 "server CPU tarvex %.2f s, bare %.2f s (%.2fx, limit %.1f); "
                 "up tarvex %.0f KB, bare %.0f KB, bare 64 %.0f KB; one at a time %s: %s\n",
                 rtt, setup.messages, free.seconds, direct, window.seconds, piped.seconds, ratio, limit,
                 pipedUnlisted.seconds, pipedUnlisted.seconds / free.seconds, piped.serverCpu, free.serverCpu, cpuRatio,
                 kServerCpuLimit, piped.bytesUp / 1024, free.bytesUp / 1024, window.bytesUp / 1024, aloneText.c_str(),
                 ok ? "PASS" : "FAIL");
  }
}
BENCHMARK(BM_PipelinedWalkThroughDelay)
    ->ArgName("rtt_ms")
    ->Arg(0)
    ->Arg(kGoalDelayMs)
    ->Arg(kLongDelayMs)
    ->Arg(kLongerDelayMs)
    ->Arg(kWindowDelayMs)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The TOP commands in flight as the proxy sees them (sent by the client, reply not yet
// passed back whole), every kWindowBucketMs through one walk at the given round trip.
void BM_WindowOverTime(benchmark::State& state) {
  const Setup& setup = sharedSetup();
  if (!setup.ready) {
    state.SkipWithError(setup.error.c_str());
    gPassed = false;
    return;
  }
  const std::string ca = setup.server->ca().caCertFile;
  Pop3Proxy::Options o;
  o.upstreamPort = setup.server->tlsPort();
  o.terminate = true;
  o.certFile = setup.server->ca().chainFile;
  o.keyFile = setup.server->ca().keyFile;
  o.upstreamCaFile = ca;
  const int rtt = static_cast<int>(state.range(0));
  o.oneWayDelayMs = rtt / 2;
  o.recordLines = true;
  o.stampEvents = true;
  Pop3Proxy proxy(o);
  for (auto _ : state) {
    proxy.clearEvents();
    const double t = findWalk({{"SSL_CERT_FILE", ca}}, proxy.port(), kUser, setup.matches[0]);
    if (t < 0) {
      state.SkipWithError("the walk failed");
      gPassed = false;
      return;
    }
    state.SetIterationTime(t);
    tarvex::test::TopsInFlight count;
    std::size_t most = 0;
    long bucket = 0;
    std::string curve;
    const std::vector<std::string> events = proxy.events();
    const long origin = events.empty() ? 0 : std::atol(events.front().c_str());  // the greeting
    for (const std::string& e : events) {
      const std::size_t blank = e.find(' ');
      const long ms = std::atol(e.c_str()) - origin;
      while (ms >= (bucket + 1) * kWindowBucketMs) {
        curve += ' ';
        curve += std::to_string(most);
        most = count.pending();
        ++bucket;
      }
      count.add(std::string_view(e).substr(blank + 1));
      most = std::max(most, count.pending());
    }
    curve += ' ';
    curve += std::to_string(most);
    std::fprintf(stderr,
                 "window at %d ms rtt, tarvex %.3f s, most TOP commands in flight per %d ms from the greeting on:%s\n",
                 rtt, t, kWindowBucketMs, curve.c_str());
  }
}
BENCHMARK(BM_WindowOverTime)
    ->ArgName("rtt_ms")
    ->Arg(kLongerDelayMs)
    ->Arg(kWindowDelayMs)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gPassed ? 0 : 1;
}
