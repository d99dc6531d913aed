// The whole find walk of tarvex against a local Dovecot holding 10,000 generated messages of
// 1 to 60 KB, side by side with a bare client that sends the same TOP commands one at a time
// over the same kind of TLS connection and throws the replies away. Reports the wall times
// and their ratio, tarvex's CPU time per message and its peak memory, and fails (exit status
// 1) when tarvex takes more than 1.15 times the bare client's wall time or 10 MB of memory.
//
// Peak memory is the process's maximum resident set size (ru_maxrss, taken by a small helper
// process, see runMeasured), which counts the pages of the shared libraries it touches (OpenSSL
// alone is about 4 MB of them); the same figure for a one-message mailbox is printed beside it,
// so growth with the mailbox shows as the difference.
//
// Run it with scripts/bench-mailbox (or scripts/bench, which runs every benchmark).
// Environment: TARVEX_BENCH_MESSAGES (default 10000), TARVEX_BENCH_ROUNDS (default 3),
// TARVEX_BENCH_BINARY (another tarvex to measure, for comparisons; default the one built here).
// "mailbox_bench --write-mailbox DIR [COUNT]" only writes the generated messages into DIR.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/pop3bench.h"

namespace {

using namespace tarvex::bench;

constexpr int kDefaultMessages = 10000;
constexpr int kDefaultRounds = 3;
constexpr int kMinKb = 1;
constexpr int kMaxKb = 60;
// This many messages, spread over the mailbox, carry the search word within their first lines.
constexpr int kMatches = 5;
constexpr int kMatchLine = 5;
constexpr int kTopLines = 125;  // what tarvex sends with its default --maxsize of 10
constexpr double kWallLimit = 1.15;
constexpr long kPeakLimitKb = 10 * 1024;
const char* const kUser = "bench";
// A second mailbox with one message: tarvex's memory there is the floor (code, TLS, buffers).
const char* const kSmallUser = "single";
const char* const kPass = "bench-secret";
const char* const kNeedle = "quokkafeather";

// ---- the generated mailbox --------------------------------------------------------------

const char* const kWords[] = {
    "meeting", "budget", "report", "schedule", "project",  "team",   "review",  "invoice", "customer", "delivery",
    "update",  "please", "thanks", "regards",  "tomorrow", "office", "figures", "draft",   "approval", "contract",
    "the",     "and",    "for",    "with",     "about",    "next",   "week",    "again",   "question"};

std::string textLine(std::mt19937& rng) {
  std::string line;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (line.size() < 66) {
    if (!line.empty()) line += ' ';
    line += kWords[pick(rng)];
  }
  return line;
}

std::string base64Line(std::mt19937& rng) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line(76, 'A');
  for (char& c : line) c = kAlphabet[rng() % 64];
  return line;
}

// Message n (1-based): plain text, multipart/alternative, or text with a base64 attachment,
// grown to its drawn size with body lines.
std::string makeMessage(int n, int matchStep, std::mt19937& rng) {
  std::uniform_int_distribution<int> kb(kMinKb, kMaxKb);
  const std::size_t size = static_cast<std::size_t>(kb(rng)) * 1024;
  const bool match = n % matchStep == matchStep / 2;
  const int kind = static_cast<int>(rng() % 10);
  std::string m;
  m += "From: Sender " + std::to_string(n % 97) + " <sender" + std::to_string(n % 97) + "@example.com>\r\n";
  m += "To: Bench User <bench@example.net>, team" + std::to_string(n % 13) + "@example.net\r\n";
  m += "Subject: Message number " + std::to_string(n) + " about the " + kWords[n % std::size(kWords)] + "\r\n";
  m += "Date: Mon, 3 Mar 2025 09:" + std::to_string(10 + n % 50) + ":00 +0000\r\n";
  m += "Message-ID: <bench." + std::to_string(n) + "@example.com>\r\n";
  m += "MIME-Version: 1.0\r\n";
  auto text = [&](std::size_t upTo) {
    int line = 0;
    while (m.size() < upTo || line < kMatchLine) {
      ++line;
      m += (match && line == kMatchLine) ? std::string("the secret word is ") + kNeedle : textLine(rng);
      m += "\r\n";
    }
  };
  if (kind < 5) {
    m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    text(size);
  } else if (kind < 8) {
    m += "Content-Type: multipart/alternative; boundary=\"alt-" + std::to_string(n) + "\"\r\n\r\n";
    m += "--alt-" + std::to_string(n) + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    text(size / 2);
    m += "--alt-" + std::to_string(n) + "\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body>\r\n";
    while (m.size() < size) m += "<p>" + textLine(rng) + "</p>\r\n";
    m += "</body></html>\r\n--alt-" + std::to_string(n) + "--\r\n";
  } else {
    m += "Content-Type: multipart/mixed; boundary=\"mix-" + std::to_string(n) + "\"\r\n\r\n";
    m += "--mix-" + std::to_string(n) + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    text(std::min<std::size_t>(size, 2048));
    m += "--mix-" + std::to_string(n) +
         "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    while (m.size() < size) m += base64Line(rng) + "\r\n";
    m += "--mix-" + std::to_string(n) + "--\r\n";
  }
  return m;
}

int matchStep(int count) { return std::max(2, count / kMatches); }

int matchCount(int count) {
  const int step = matchStep(count);
  int matches = 0;
  for (int n = 1; n <= count; ++n) matches += n % step == step / 2 ? 1 : 0;
  return matches;
}

void writeMailbox(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  std::mt19937 rng(20260301);
  const int step = matchStep(count);
  for (int n = 1; n <= count; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%06d.eml", n);
    std::ofstream(dir + name, std::ios::binary) << makeMessage(n, step, rng);
  }
}

// ---- child processes --------------------------------------------------------------------

// The child of fork starts as a copy of this process, and the kernel keeps
// that copy's peak as the floor of the child's ru_maxrss across exec, so a child measured
// directly would report this benchmark's own memory whenever it is the larger. The measured
// program is therefore started by a fresh small instance of this binary ("--measure"), whose
// own peak (a few MB) lies below tarvex's, and that instance reports the figures.
constexpr const char* kMeasureFlag = "--measure";

tarvex::test::ProcessResult runMeasured(const std::vector<std::string>& args, const Env& env,
                                        const std::string& outFile) {
  const std::string stats = outFile + ".stats";
  std::vector<std::string> full = {std::filesystem::read_symlink("/proc/self/exe").string(), kMeasureFlag, outFile,
                                   stats};
  full.insert(full.end(), args.begin(), args.end());
  const tarvex::test::ProcessResult helper = runChild(full, env);
  std::fwrite(helper.err.data(), 1, helper.err.size(), stderr);
  tarvex::test::ProcessResult run;
  std::ifstream in(stats);
  if (helper.exitStatus != 0 || !(in >> run.exitStatus >> run.wallSeconds >> run.cpuSeconds >> run.peakKb)) {
    return tarvex::test::ProcessResult{};
  }
  std::ifstream out(outFile, std::ios::binary);
  run.out.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  return run;
}

// The "--measure OUT STATS PROGRAM ARGS..." side: runs the program with standard output into
// OUT and writes its status, wall and CPU seconds and peak memory (KB) into STATS.
int measureMain(int argc, char** argv) {
  const std::vector<std::string> args(argv + 4, argv + argc);
  const tarvex::test::ProcessResult run = runChild(args);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << run.out;
  std::ofstream stats(argv[3]);
  stats << run.exitStatus << ' ' << run.wallSeconds << ' ' << run.cpuSeconds << ' ' << run.peakKb << '\n';
  return stats && out ? 0 : 1;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- the benchmark ----------------------------------------------------------------------

bool gPassed = true;

void BM_FindAllAgainstBareClient(benchmark::State& state) {
  static Setup setup = [] {
    const int messages = envInt("TARVEX_BENCH_MESSAGES", kDefaultMessages);
    const auto write = [](const std::string& dir, int count) {
      writeMailbox(dir, count);
      return true;
    };
    return Setup(
        "tarvex-mailbox-bench",
        std::to_string(messages) + " messages of " + std::to_string(kMinKb) + " to " + std::to_string(kMaxKb) + " KB",
        {{kUser, messages}, {kSmallUser, 1}}, kPass, write, kTopLines, 1);
  }();
  if (!setup.ready) {
    state.SkipWithError(setup.error.c_str());
    gPassed = false;
    return;
  }
  const int rounds = envInt("TARVEX_BENCH_ROUNDS", kDefaultRounds);
  const int expectedMatches = matchCount(setup.messages);
  const std::string server = "127.0.0.1,";
  const std::string account = std::string(",") + kPass + "," + std::to_string(setup.server->tlsPort());
  const std::string login = server + kUser + account;
  const std::string outFile = (setup.work / "tarvex.out").string();
  const std::string caFile = setup.server->ca().caCertFile;
  const Env env = {{"SSL_CERT_FILE", caFile}};
  const char* other = std::getenv("TARVEX_BENCH_BINARY");
  const std::string binary = other != nullptr && *other != '\0' ? other : TARVEX_BINARY;
  // Every message of the one-message box matches, so the run reads it and ends normally.
  const tarvex::test::ProcessResult floor =
      runMeasured({binary, "-l", server + kSmallUser + account, "--range", "all"}, env, outFile);
  for (auto _ : state) {
    std::vector<double> bare, bareCpu, wall, cpu;
    long peakKb = 0;
    for (int r = 0; r < rounds; ++r) {
      const double cpuBefore = processCpuSeconds();
      const double b = bareWalk(setup.server->tlsPort(), caFile, kUser, kPass, setup.messages, kTopLines, 1);
      bareCpu.push_back(processCpuSeconds() - cpuBefore);
      const tarvex::test::ProcessResult t = runMeasured({binary, "-l", login, "--range", "all", kNeedle}, env, outFile);
      const auto lines = static_cast<int>(std::count(t.out.begin(), t.out.end(), '\n'));
      if (b < 0 || t.exitStatus != 0 || lines != expectedMatches) {
        state.SkipWithError(("run failed: bare " + std::to_string(b) + ", tarvex status " +
                             std::to_string(t.exitStatus) + ", matches " + std::to_string(lines) + " of " +
                             std::to_string(expectedMatches))
                                .c_str());
        gPassed = false;
        return;
      }
      bare.push_back(b);
      wall.push_back(t.wallSeconds);
      cpu.push_back(t.cpuSeconds);
      peakKb = std::max(peakKb, t.peakKb);
    }
    const double ratio = median(wall) / median(bare);
    state.SetIterationTime(median(wall));
    state.counters["messages"] = setup.messages;
    state.counters["bare_wall_s"] = median(bare);
    state.counters["tarvex_wall_s"] = median(wall);
    state.counters["wall_ratio"] = ratio;
    state.counters["cpu_us_per_msg"] = median(cpu) * 1e6 / setup.messages;
    state.counters["bare_cpu_us_per_msg"] = median(bareCpu) * 1e6 / setup.messages;
    state.counters["peak_rss_kb"] = static_cast<double>(peakKb);
    state.counters["one_msg_rss_kb"] = static_cast<double>(floor.peakKb);
    const bool ok = ratio <= kWallLimit && peakKb < kPeakLimitKb;
    gPassed = gPassed && ok;
    std::fprintf(
        stderr,
        "%d messages, %d rounds (medians): bare %.3f s, tarvex %.3f s, ratio %.3f (limit %.2f); "
        "CPU per message: tarvex %.1f us, bare %.1f us; peak memory %ld KB (limit %ld KB; %ld KB with a one-message "
        "mailbox): %s\n",
        setup.messages, rounds, median(bare), median(wall), ratio, kWallLimit, median(cpu) * 1e6 / setup.messages,
        median(bareCpu) * 1e6 / setup.messages, peakKb, kPeakLimitKb, floor.peakKb, ok ? "PASS" : "FAIL");
  }
}
BENCHMARK(BM_FindAllAgainstBareClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == kMeasureFlag) return measureMain(argc, argv);
  // "--write-mailbox DIR [COUNT]" only writes the generated messages, for profiling by hand.
  if (argc >= 3 && std::string(argv[1]) == "--write-mailbox") {
    writeMailbox(argv[2], argc >= 4 ? std::atoi(argv[3]) : kDefaultMessages);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gPassed ? 0 : 1;
}
