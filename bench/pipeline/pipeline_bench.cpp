// tarvex's find walk over 10,000 generated messages on a local Dovecot, through a proxy on
// loopback that delays each direction by half the round trip (0, 5 and 20 ms), side by side
// with a bare client that pipelines the same TOP commands (64 in flight) and drops the
// replies. A third run sends tarvex through a proxy that ends TLS and hides PIPELINING from
// CAPA, so it sends one command at a time. Goals: tarvex within 1.3 times the bare client at
// every delay; with 5 ms, at least 20 times faster than tarvex one command at a time.
//
// One command at a time at 20 ms would take over 200 s for 10,000 messages, so that case
// walks a mailbox of 1,000 of the same messages and its time is shown per message and scaled
// to 10,000 (marked "scaled"); every other figure is measured on the whole mailbox.
//
// Dovecot answers the commands that wait in its input before it sends the replies, so with a
// window of 64 each window costs a round trip plus the server's time for 64 messages; the
// bare client keeps the same 64 in flight (from the start; tarvex begins at 4 and grows), so
// both meet that limit alike.
//
// The bare client and pipelined tarvex are timed over a few rounds (median); the one at a time
// walk, which is long, once.
//
// Run it with scripts/bench-pipeline. Environment: TARVEX_BENCH_MESSAGES (default 10000),
// TARVEX_BENCH_ROUNDS (default 3).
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

using tarvex::test::TPop3Proxy;

constexpr int kDefaultMessages = 10000;
constexpr int kDefaultRounds = 3;
constexpr int kSmallMessages = 1000;  // for one command at a time at the longest delay
constexpr int kTopLines = 125;
constexpr std::size_t kBareWindow = 64;
constexpr int kDelaysMs[] = {0, 5, 20};  // round trips
constexpr int kLongDelayMs = 20;
constexpr int kGoalDelayMs = 5;
constexpr double kBareLimit = 1.3;
constexpr double kSpeedupGoal = 20;
const char* const kUser = "bench";
const char* const kSmallUser = "small";
const char* const kPass = "bench-secret";
const char* const kNeedle = "quokkafeather";  // the word mailbox_bench puts in a few messages

struct TSetup {
  std::filesystem::path Work;
  std::unique_ptr<tarvex::test::TDovecot> Server;
  int Messages = 0;
  int Matches = 0;
  int SmallMatches = 0;
  bool Ready = false;
  std::string Error;

  // The matching messages of a mailbox written by mailbox_bench, counted from its files.
  static int countMatches(const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Within the lines TOP reads: the word sits on the fifth body line.
      n += text.find(kNeedle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  TSetup() {
    Messages = envInt("TARVEX_BENCH_MESSAGES", kDefaultMessages);
    char tmpl[] = "/tmp/tarvex-pipeline-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      Error = "cannot make a temporary directory";
      return;
    }
    Work = tmpl;
    namespace fs = std::filesystem;
    fs::permissions(Work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::fprintf(stderr, "generating %d and %d messages...\n", Messages, kSmallMessages);
    const std::string big = (Work / "mail").string();
    const std::string small = (Work / "small").string();
    if (runChild({MAILBOX_BENCH, "--write-mailbox", big, std::to_string(Messages)}).ExitStatus != 0 ||
        runChild({MAILBOX_BENCH, "--write-mailbox", small, std::to_string(kSmallMessages)}).ExitStatus != 0) {
      Error = "cannot write the mailboxes";
      return;
    }
    Matches = countMatches(big);
    SmallMatches = countMatches(small);
    std::fprintf(stderr, "starting Dovecot...\n");
    Server = startServer({{kUser, kPass, {}, big}, {kSmallUser, kPass, {}, small}}, Error);
    if (!Server) {
      Error = "Dovecot did not start: " + Error;
      return;
    }
    fs::remove_all(big);
    fs::remove_all(small);
    std::fprintf(stderr, "warming up...\n");
    if (bareWalk(Server->tlsPort(), Server->Ca().CaCertFile, kUser, kPass, Messages, kTopLines, kBareWindow) < 0) {
      Error = "the bare client failed against the server";
      return;
    }
    Ready = true;
  }
  ~TSetup() {
    Server.reset();
    std::error_code ec;
    std::filesystem::remove_all(Work, ec);
  }
};

bool gPassed = true;

void BM_PipelinedWalkThroughDelay(benchmark::State& state) {
  static TSetup setup;
  if (!setup.Ready) {
    state.SkipWithError(setup.Error.c_str());
    gPassed = false;
    return;
  }
  const int rtt = static_cast<int>(state.range(0));
  const int rounds = envInt("TARVEX_BENCH_ROUNDS", kDefaultRounds);
  const std::string ca = setup.Server->Ca().CaCertFile;
  const Env env = {{"SSL_CERT_FILE", ca}};

  TPop3Proxy::TOptions relay;
  relay.UpstreamPort = setup.Server->tlsPort();
  relay.Terminate = false;
  relay.OneWayDelayMs = rtt / 2;
  TPop3Proxy::TOptions hiding = relay;
  hiding.Terminate = true;
  hiding.CertFile = setup.Server->Ca().ChainFile;
  hiding.KeyFile = setup.Server->Ca().KeyFile;
  hiding.UpstreamCaFile = ca;
  TPop3Proxy pass(relay);
  TPop3Proxy hide(hiding);
  hide.SetDropPipelining(true);
  if (!pass.Error().empty() || !hide.Error().empty()) {
    state.SkipWithError((pass.Error() + hide.Error()).c_str());
    gPassed = false;
    return;
  }
  auto find = [&](uint16_t port, const char* user, int matches) {
    const tarvex::test::TProcessResult t = runChild({TARVEX_BINARY, "-l", std::string("127.0.0.1,") + user + "," +
                                                     kPass + "," + std::to_string(port), "--range", "all", kNeedle},
                                                    env);
    const auto lines = static_cast<int>(std::count(t.Out.begin(), t.Out.end(), '\n'));
    return t.ExitStatus == 0 && lines == matches ? t.WallSeconds : -1.0;
  };

  for (auto _ : state) {
    // The pipelined walks are short: the median of a few rounds, taken in turns.
    std::vector<double> directs, bares, pipes;
    for (int r = 0; r < rounds; ++r) {
      // The same client straight to the server: what the proxy itself costs.
      directs.push_back(bareWalk(setup.Server->tlsPort(), ca, kUser, kPass, setup.Messages, kTopLines, kBareWindow));
      bares.push_back(bareWalk(pass.Port(), ca, kUser, kPass, setup.Messages, kTopLines, kBareWindow));
      pipes.push_back(find(pass.Port(), kUser, setup.Matches));
    }
    const double direct = median(directs);
    const double bare = median(bares);
    const double piped = median(pipes);
    // One command at a time at the longest delay walks the small mailbox (see the top).
    const bool scaled = rtt >= kLongDelayMs;
    const double alone = scaled ? find(hide.Port(), kSmallUser, setup.SmallMatches) : find(hide.Port(), kUser, setup.Matches);
    if (bare < 0 || piped < 0 || alone < 0) {
      state.SkipWithError("a run failed");
      gPassed = false;
      return;
    }
    const double aloneFull = scaled ? alone * setup.Messages / kSmallMessages : alone;
    const double ratio = piped / bare;
    const double speedup = aloneFull / piped;
    bool ok = ratio <= kBareLimit;
    if (rtt == kGoalDelayMs) ok = ok && speedup >= kSpeedupGoal;
    gPassed = gPassed && ok;
    state.SetIterationTime(piped);
    state.counters["rtt_ms"] = rtt;
    state.counters["bare_s"] = bare;
    state.counters["bare_direct_s"] = direct;
    state.counters["tarvex_s"] = piped;
    state.counters["vs_bare"] = ratio;
    state.counters["one_at_a_time_s"] = aloneFull;
    state.counters["speedup"] = speedup;
    std::fprintf(stderr,
                 "rtt %2d ms, %d messages: bare pipelined %.3f s (%.3f s without proxy), tarvex %.3f s (%.2fx bare, limit %.1f), "
                 "tarvex one at a time %.3f s%s (%.1fx slower%s): %s\n",
                 rtt, setup.Messages, bare, direct, piped, ratio, kBareLimit, aloneFull,
                 scaled ? (" scaled from " + std::to_string(kSmallMessages) + " messages").c_str() : "", speedup,
                 rtt == kGoalDelayMs ? ", goal 20x" : "", ok ? "PASS" : "FAIL");
  }
}
BENCHMARK(BM_PipelinedWalkThroughDelay)
    ->ArgName("rtt_ms")
    ->Arg(kDelaysMs[0])
    ->Arg(kDelaysMs[1])
    ->Arg(kDelaysMs[2])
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
