// What the index of --cache saves, over a home line: a private Dovecot holding the CPU
// benchmark's typical mail behind a proxy that delays each direction by 50 ms and caps it at
// 20 Mbit/s, counting the bytes both ways. A find over every message for a word none holds
// (so every message is judged) is run
//
//   without an index (the base),
//   with an empty index (a first run, which records every message),
//   with that index full (a repeat search, nothing new),
//   after 50 new messages came (their TOPs and the listing),
//
// each a few rounds (median). A last part measures the CPU (user + system) and peak memory of
// the tarvex process for a warm search of a larger mailbox on loopback without the proxy,
// and the index's size per message.
//
// Goals: a repeat search reads at most 2 % of the bytes of the base and takes at most 0.15
// times its time; a first run at most 1.10 times the base; 50 new messages read about 50
// messages' worth of bytes more than the repeat search; the warm larger search at most
// 1.5 s of CPU within 24 MB; at most 2 KB of index per message. Exit status 1 when one is
// missed.
//
// Run it with scripts/bench-index. Environment: TARVEX_BENCH_MESSAGES (default 10000),
// TARVEX_BENCH_WARM_MESSAGES (default 100000), TARVEX_BENCH_ROUNDS (default 3),
// TARVEX_BENCH_BINARY (another tarvex to measure).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/pop3bench.h"
#include "support/pop3proxy.h"

namespace {

using namespace tarvex::bench;
using tarvex::test::Pop3Proxy;

constexpr int kDefaultMessages = 10000;
constexpr int kDefaultWarmMessages = 100000;
constexpr int kDefaultRounds = 3;
constexpr int kNewMessages = 50;
constexpr int kOneWayDelayMs = 50;
constexpr int64_t kLineBytesPerSecond = 20'000'000 / 8;
constexpr double kRepeatBytesLimit = 0.02;
constexpr double kRepeatTimeLimit = 0.15;
constexpr double kFirstRunLimit = 1.10;
constexpr double kNewBytesSlack = 1.5;  // 50 new messages may read this much over their share
constexpr double kWarmCpuLimit = 1.5;
constexpr long kWarmPeakLimitKb = 24 * 1024;
constexpr double kBytesPerMessageLimit = 2048;
const char* const kUser = "bench";
const char* const kWarmUser = "warm";
const char* const kPass = "bench-secret";
const char* const kNeedle = "quokkafeather";  // no message of the corpus holds it

const char* tarvexBinary() {
  const char* other = std::getenv("TARVEX_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : TARVEX_BINARY;
}

struct Figures {
  double seconds = -1;
  double bytes = 0;  // both ways, as the proxy saw them (TLS records and all)
  double cpu = 0;
  long peakKb = 0;
  std::string verbose;
};

bool gPassed = true;

void check(bool ok, const char* what) {
  std::printf("  %-58s %s\n", what, ok ? "PASS" : "FAIL");
  gPassed = gPassed && ok;
}

// One find over every message through port; -1 seconds when it did not end as a search
// that matched nothing does.
Figures search(const Env& env, uint16_t port, const char* user, const std::string& index, const Pop3Proxy* proxy,
               bool verbose = false) {
  std::vector<std::string> argv = {
      tarvexBinary(), "-l",  std::string("127.0.0.1,") + user + "," + kPass + "," + std::to_string(port),
      "--range",      "all", kNeedle};
  if (!index.empty()) argv.insert(argv.end(), {"--cache", index});
  if (verbose) argv.push_back("--verbose");
  const uint64_t before = proxy == nullptr ? 0 : proxy->clientBytes() + proxy->serverBytes();
  const tarvex::test::ProcessResult r = runChild(argv, env);
  Figures f;
  f.seconds = r.exitStatus == 1 && r.out.empty() ? r.wallSeconds : -1;
  if (f.seconds < 0) std::fprintf(stderr, "tarvex failed (%d): %s\n", r.exitStatus, r.err.c_str());
  if (proxy != nullptr) f.bytes = static_cast<double>(proxy->clientBytes() + proxy->serverBytes() - before);
  f.cpu = r.cpuSeconds;
  f.peakKb = r.peakKb;
  for (std::size_t at = r.err.find("Index: "); at != std::string::npos; at = std::string::npos) {
    f.verbose = r.err.substr(at, r.err.find('\n', at) - at);
  }
  return f;
}

Figures medianOf(const std::vector<Figures>& runs) {
  std::vector<double> s, b;
  for (const Figures& f : runs) {
    s.push_back(f.seconds);
    b.push_back(f.bytes);
  }
  Figures m = runs.front();
  m.seconds = median(s);
  m.bytes = median(b);
  return m;
}

// Writes count messages of the typical corpus into dir.
bool writeCorpus(const std::filesystem::path& dir, int count) {
  return runChild({CPU_CORPUS, "write", dir.string(), std::to_string(count)}).exitStatus == 0;
}

// Delivers the corpus messages of dir into the user's Maildir as new mail, owned as the rest.
bool deliver(const tarvex::test::Dovecot& server, const char* user, const std::filesystem::path& dir) {
  const std::string maildir = server.dir() + "/srv/home/" + user + "/Maildir/";
  struct stat owner {};
  if (::stat(maildir.c_str(), &owner) != 0) return false;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
    const std::string name = maildir + "new/" + std::to_string(2000000000 + n) + ".M" + std::to_string(n) + "P9.new";
    std::filesystem::copy_file(e.path(), name);
    if (::chown(name.c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  return true;
}

int run() {
  const int messages = envInt("TARVEX_BENCH_MESSAGES", kDefaultMessages);
  const int warmMessages = envInt("TARVEX_BENCH_WARM_MESSAGES", kDefaultWarmMessages);
  const int rounds = envInt("TARVEX_BENCH_ROUNDS", kDefaultRounds);
  char tmpl[] = "/tmp/tarvex-index-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::filesystem::path work = tmpl;
  namespace fs = std::filesystem;
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  std::fprintf(stderr, "generating %d and %d messages of the typical corpus...\n", messages, warmMessages);
  if (!writeCorpus(work / "mail", messages) || !writeCorpus(work / "warm", warmMessages) ||
      !writeCorpus(work / "new", kNewMessages)) {
    std::fprintf(stderr, "cannot write the corpus\n");
    return 2;
  }
  std::fprintf(stderr, "starting Dovecot...\n");
  std::string error;
  std::unique_ptr<tarvex::test::Dovecot> server = startServer(
      {{kUser, kPass, {}, (work / "mail").string()}, {kWarmUser, kPass, {}, (work / "warm").string()}}, error);
  if (!server) {
    std::fprintf(stderr, "Dovecot did not start: %s\n", error.c_str());
    return 2;
  }
  fs::remove_all(work / "mail");
  fs::remove_all(work / "warm");
  const Env env = {{"SSL_CERT_FILE", server->ca().caCertFile}};

  Pop3Proxy::Options po;
  po.upstreamPort = server->tlsPort();
  po.terminate = false;
  po.oneWayDelayMs = kOneWayDelayMs;
  po.bytesPerSecond = kLineBytesPerSecond;
  po.idleMs = kChildSeconds * 1000;
  Pop3Proxy proxy(po);
  if (!proxy.error().empty()) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().c_str());
    return 2;
  }

  std::fprintf(stderr, "warming up...\n");
  search(env, proxy.port(), kUser, "", &proxy);
  std::vector<Figures> base, first, repeat;
  const std::string index = (work / "index" / "index.db").string();
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d...\n", r + 1, rounds);
    base.push_back(search(env, proxy.port(), kUser, "", &proxy));
    fs::remove_all(work / "index");
    first.push_back(search(env, proxy.port(), kUser, index, &proxy));
    repeat.push_back(search(env, proxy.port(), kUser, index, &proxy, true));
  }
  const Figures b = medianOf(base), f = medianOf(first), w = medianOf(repeat);
  const double indexBytes = static_cast<double>(fs::file_size(index));
  const double bytesPerMessage = indexBytes / messages;
  if (!deliver(*server, kUser, work / "new")) {
    std::fprintf(stderr, "cannot deliver the new messages\n");
    return 2;
  }
  const Figures n = search(env, proxy.port(), kUser, index, &proxy, true);
  const double perMessage = (f.bytes - w.bytes) / messages;

  std::printf("\nindex, %d messages of typical mail, 50 ms each way, 20 Mbit/s each way, %d rounds (median)\n",
              messages, rounds);
  std::printf("  %-24s %9.2f s %12.0f bytes\n", "without the index", b.seconds, b.bytes);
  std::printf("  %-24s %9.2f s %12.0f bytes  %.3fx time\n", "first run, empty index", f.seconds, f.bytes,
              f.seconds / b.seconds);
  std::printf("  %-24s %9.2f s %12.0f bytes  %.3fx time  %.2f %% bytes  (%s)\n", "repeat, nothing new", w.seconds,
              w.bytes, w.seconds / b.seconds, 100 * w.bytes / b.bytes, w.verbose.c_str());
  std::printf("  %-24s %9.2f s %12.0f bytes  +%.0f bytes over the repeat, %d new at %.0f each  (%s)\n",
              "50 new messages", n.seconds, n.bytes, n.bytes - w.bytes, kNewMessages, perMessage, n.verbose.c_str());
  std::printf("  index file %.0f bytes, %.0f bytes per message\n", indexBytes, bytesPerMessage);
  check(b.seconds > 0 && f.seconds > 0 && w.seconds > 0 && n.seconds > 0, "every run ended as a search without match");
  check(w.bytes <= kRepeatBytesLimit * b.bytes, "repeat search reads <= 2 % of the bytes");
  check(w.seconds <= kRepeatTimeLimit * b.seconds, "repeat search takes <= 0.15x the time");
  check(f.seconds <= kFirstRunLimit * b.seconds, "first run with an empty index <= 1.10x");
  check(n.bytes - w.bytes <= kNewBytesSlack * kNewMessages * perMessage, "50 new messages cost about their TOPs");
  check(bytesPerMessage <= kBytesPerMessageLimit, "index <= 2 KB per message");

  // The warm larger search on loopback, no proxy: the tarvex process's own CPU and memory.
  std::fprintf(stderr, "filling the index of %d messages...\n", warmMessages);
  const std::string warmIndex = (work / "warm.db").string();
  const Figures cold = search(env, server->tlsPort(), kWarmUser, warmIndex, nullptr);
  std::vector<Figures> warm;
  for (int r = 0; r < rounds; ++r) {
    // Measured through a small helper, so the fork's copy of this process does not count.
    const std::string out = (work / "warm.out").string();
    const std::string stats = out + ".stats";
    const tarvex::test::ProcessResult helper =
        runChild({MAILBOX_BENCH, "--measure", out, stats, tarvexBinary(), "-l",
                  std::string("127.0.0.1,") + kWarmUser + "," + kPass + "," + std::to_string(server->tlsPort()),
                  "--range", "all", kNeedle, "--cache", warmIndex},
                 env);
    Figures f2;
    int status = -1;
    std::ifstream in(stats);
    if (helper.exitStatus == 0 && (in >> status >> f2.seconds >> f2.cpu >> f2.peakKb) && status == 1) {
      warm.push_back(f2);
    } else {
      warm.push_back(Figures{});
    }
  }
  std::vector<double> cpu, peak, wall;
  for (const Figures& x : warm) {
    cpu.push_back(x.seconds < 0 ? -1 : x.cpu);
    peak.push_back(static_cast<double>(x.peakKb));
    wall.push_back(x.seconds);
  }
  const double warmIndexBytes = static_cast<double>(fs::file_size(warmIndex));
  std::printf(
      "\nwarm search of %d known messages on loopback (cold run %.1f s): %.2f s wall, %.3f s CPU, %.0f KB peak; "
      "index %.0f bytes per message\n",
      warmMessages, cold.seconds, median(wall), median(cpu), median(peak), warmIndexBytes / warmMessages);
  check(median(cpu) >= 0 && median(cpu) <= kWarmCpuLimit, "warm search CPU <= 1.5 s");
  check(median(peak) <= kWarmPeakLimitKb, "warm search peak <= 24 MB");
  server.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return gPassed ? 0 : 1;
}

}  // namespace

int main() { return run(); }
