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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "support/pop3proxy.h"

extern char** environ;

namespace {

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
constexpr int kServerSeconds = 3600;
constexpr int kPortTries = 20;
constexpr int kChildSeconds = 600;
constexpr std::size_t kReadBuffer = 64 * 1024;
const char* const kUser = "bench";
const char* const kSmallUser = "small";
const char* const kPass = "bench-secret";
const char* const kNeedle = "quokkafeather";  // the word mailbox_bench puts in a few messages

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct TRun {
  int Status = -1;
  double Wall = 0;
  std::string Out;
};

TRun runChild(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outFile) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  TRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  // Bounded: a child past its time is killed by its pid.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return run;
    if (seconds(start) > kChildSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
    usleep(1000);
  }
  run.Wall = seconds(start);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(outFile, std::ios::binary);
  run.Out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

struct TServer {
  std::string Dir;
  std::string Script;
  int TlsPort = 0;
  bool Running = false;

  bool start(const std::string& mail, const std::string& small, const std::string& dir) {
    Dir = dir;
    Script = std::string(TARVEX_SOURCE_DIR) + "/scripts/dovecot-instance";
    std::random_device seed;
    for (int i = 0; i < kPortTries && !Running; ++i) {
      const int plain = 20000 + static_cast<int>(seed() % 20000);
      TlsPort = plain + 1;
      Running = runChild({Script, "start", Dir, "--port-plain", std::to_string(plain), "--port-tls",
                          std::to_string(TlsPort), "--time-limit", std::to_string(kServerSeconds), "--user", kUser,
                          "--pass", kPass, "--maildir-from", mail, "--user", kSmallUser, "--pass", kPass,
                          "--maildir-from", small},
                         {}, Dir + ".pid")
                    .Status == 0;
    }
    return Running;
  }
  std::string ca() const { return Dir + "/tls/ca.pem"; }
  void stop() {
    if (Running) runChild({Script, "stop", Dir}, {}, "/dev/null");
    Running = false;
  }
  ~TServer() { stop(); }
};

// POP3 over TLS with nothing on top; TOP commands go out up to a window ahead of the replies.
class TBareClient {
 public:
  ~TBareClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  bool connect(int port, const std::string& caFile) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set1_host(ssl_, "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  bool line(std::string& out) {
    for (;;) {
      const auto nl = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end(), '\n');
      if (nl != buf_.end()) {
        const auto endPos = static_cast<std::size_t>(nl - buf_.begin());
        std::size_t len = endPos - pos_;
        if (len > 0 && buf_[pos_ + len - 1] == '\r') --len;
        out.assign(buf_, pos_, len);
        pos_ = endPos + 1;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[kReadBuffer];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  bool send(const std::string& text) {
    const std::string wire = text + "\r\n";
    return SSL_write(ssl_, wire.data(), static_cast<int>(wire.size())) > 0;
  }

  bool reply(bool multi, std::vector<std::string>* keep = nullptr) {
    std::string l;
    if (!line(l) || l.compare(0, 3, "+OK") != 0) return false;
    if (!multi) return true;
    while (line(l)) {
      if (l == ".") return true;
      if (keep != nullptr) keep->push_back(l);
    }
    return false;
  }

  bool command(const std::string& text, bool multi, std::vector<std::string>* keep = nullptr) {
    return send(text) && reply(multi, keep);
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Log in, UIDL, a TOP for every listed message with up to kBareWindow in flight, QUIT.
// Returns the wall time, or a negative value on failure.
double bareWalk(int port, const std::string& caFile, int expected) {
  const auto start = std::chrono::steady_clock::now();
  TBareClient c;
  std::string greeting;
  std::vector<std::string> listing;
  if (!c.connect(port, caFile) || !c.line(greeting)) return -1;
  if (!c.command(std::string("USER ") + kUser, false) || !c.command(std::string("PASS ") + kPass, false)) return -1;
  if (!c.command("UIDL", true, &listing) || static_cast<int>(listing.size()) != expected) return -1;
  std::size_t sent = 0;
  for (std::size_t read = 0; read < listing.size(); ++read) {
    while (sent < listing.size() && sent - read < kBareWindow) {
      const std::string& entry = listing[sent++];
      if (!c.send("TOP " + entry.substr(0, entry.find(' ')) + " " + std::to_string(kTopLines))) return -1;
    }
    if (!c.reply(true)) return -1;
  }
  c.command("QUIT", false);
  return seconds(start);
}

struct TSetup {
  std::filesystem::path Work;
  TServer Server;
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
    if (runChild({MAILBOX_BENCH, "--write-mailbox", big, std::to_string(Messages)}, {}, "/dev/null").Status != 0 ||
        runChild({MAILBOX_BENCH, "--write-mailbox", small, std::to_string(kSmallMessages)}, {}, "/dev/null")
                .Status != 0) {
      Error = "cannot write the mailboxes";
      return;
    }
    Matches = countMatches(big);
    SmallMatches = countMatches(small);
    std::fprintf(stderr, "starting Dovecot...\n");
    if (!Server.start(big, small, (Work / "dovecot").string())) {
      Error = "Dovecot did not start";
      return;
    }
    fs::remove_all(big);
    fs::remove_all(small);
    std::fprintf(stderr, "warming up...\n");
    if (bareWalk(Server.TlsPort, Server.ca(), Messages) < 0) {
      Error = "the bare client failed against the server";
      return;
    }
    Ready = true;
  }
  ~TSetup() {
    Server.stop();
    std::error_code ec;
    std::filesystem::remove_all(Work, ec);
  }
};

bool gPassed = true;

// Of measured times; a failed run (negative) comes first, so any failure shows when most fail.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.front() < 0 ? -1 : v[v.size() / 2];
}

void BM_PipelinedWalkThroughDelay(benchmark::State& state) {
  static TSetup setup;
  if (!setup.Ready) {
    state.SkipWithError(setup.Error.c_str());
    gPassed = false;
    return;
  }
  const int rtt = static_cast<int>(state.range(0));
  const int rounds = envInt("TARVEX_BENCH_ROUNDS", kDefaultRounds);
  const std::string ca = setup.Server.ca();
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + ca};
  const std::string outFile = (setup.Work / "tarvex.out").string();

  TPop3Proxy::TOptions relay;
  relay.UpstreamPort = static_cast<uint16_t>(setup.Server.TlsPort);
  relay.Terminate = false;
  relay.OneWayDelayMs = rtt / 2;
  TPop3Proxy::TOptions hiding = relay;
  hiding.Terminate = true;
  hiding.CertFile = setup.Server.Dir + "/tls/server.pem";
  hiding.KeyFile = setup.Server.Dir + "/tls/server-key.pem";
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
    const TRun t = runChild({TARVEX_BINARY, "-l", std::string("127.0.0.1,") + user + "," + kPass + "," +
                             std::to_string(port), "--range", "all", kNeedle}, env, outFile);
    const auto lines = static_cast<int>(std::count(t.Out.begin(), t.Out.end(), '\n'));
    return t.Status == 0 && lines == matches ? t.Wall : -1.0;
  };

  for (auto _ : state) {
    // The pipelined walks are short: the median of a few rounds, taken in turns.
    std::vector<double> directs, bares, pipes;
    for (int r = 0; r < rounds; ++r) {
      // The same client straight to the server: what the proxy itself costs.
      directs.push_back(bareWalk(setup.Server.TlsPort, ca, setup.Messages));
      bares.push_back(bareWalk(pass.Port(), ca, setup.Messages));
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
