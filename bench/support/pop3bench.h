// What the POP3 walk benchmarks share: child processes with their figures, a private Dovecot
// on high loopback ports, and a bare POP3-over-TLS client with nothing on top.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace tarvex::bench {

constexpr int kServerSeconds = 3600;
constexpr int kPortTries = 20;
constexpr int kChildSeconds = 600;
constexpr std::size_t kReadBuffer = 64 * 1024;

inline int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

inline double secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The median of the rounds; -1 when any round failed (gave a negative time).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.front() < 0 ? -1 : v[v.size() / 2];
}

struct TRun {
  int Status = -1;
  double WallSeconds = 0;
  double CpuSeconds = 0;
  long PeakKb = 0;
  std::string Out;
};

// Runs argv with extra environment entries, standard output into a file, standard error kept.
// Bounded: a child past kChildSeconds is killed by its pid and reported as failed.
inline TRun runChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& outFile) {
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
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return run;
    if (secondsSince(start) > kChildSeconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
    usleep(1000);
  }
  run.WallSeconds = secondsSince(start);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.PeakKb = usage.ru_maxrss;
  std::ifstream in(outFile, std::ios::binary);
  run.Out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

struct TMailboxUser {
  std::string Name;
  std::string Password;
  std::string MailDir;
};

// A private Dovecot through scripts/dovecot-instance, TLS from the first byte on a random
// high loopback port; stopped by its pid when this goes.
struct TServer {
  std::string Dir;
  std::string Script;
  std::string CaFile;
  int TlsPort = 0;
  bool Running = false;

  bool start(const std::string& dir, const std::vector<TMailboxUser>& users) {
    Dir = dir;
    Script = std::string(TARVEX_SOURCE_DIR) + "/scripts/dovecot-instance";
    std::random_device seed;
    for (int i = 0; i < kPortTries && !Running; ++i) {
      const int plain = 20000 + static_cast<int>(seed() % 20000);
      TlsPort = plain + 1;
      std::vector<std::string> args = {Script, "start", Dir, "--port-plain", std::to_string(plain),
                                       "--port-tls", std::to_string(TlsPort), "--time-limit",
                                       std::to_string(kServerSeconds)};
      for (const TMailboxUser& u : users) {
        args.insert(args.end(), {"--user", u.Name, "--pass", u.Password, "--maildir-from", u.MailDir});
      }
      Running = runChild(args, {}, Dir + ".pid").Status == 0;
    }
    CaFile = Dir + "/tls/ca.pem";
    return Running;
  }
  void stop() {
    if (Running) runChild({Script, "stop", Dir}, {}, "/dev/null");
    Running = false;
  }
  ~TServer() { stop(); }
};

// POP3 over TLS with nothing on top: a big read buffer, replies scanned for their end and
// dropped unless asked for. It checks the server's certificate as tarvex does.
class TBareClient {
 public:
  TBareClient() = default;
  TBareClient(const TBareClient&) = delete;
  TBareClient& operator=(const TBareClient&) = delete;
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

  // Reads one line without its CR LF; false on a closed or failed connection.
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

  // Reads one reply; its data lines go to keep when given.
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

// Log in, UIDL, a TOP with topLines for every listed message with up to window in flight
// (1: one at a time), QUIT. Returns the wall time, or a negative value on failure.
inline double bareWalk(int port, const std::string& caFile, const std::string& user, const std::string& pass,
                       int expected, int topLines, std::size_t window) {
  const auto start = std::chrono::steady_clock::now();
  TBareClient c;
  std::string greeting;
  std::vector<std::string> listing;
  if (!c.connect(port, caFile) || !c.line(greeting)) return -1;
  if (!c.command("USER " + user, false) || !c.command("PASS " + pass, false)) return -1;
  if (!c.command("UIDL", true, &listing) || static_cast<int>(listing.size()) != expected) return -1;
  std::size_t sent = 0;
  for (std::size_t read = 0; read < listing.size(); ++read) {
    while (sent < listing.size() && sent - read < window) {
      const std::string& entry = listing[sent++];
      if (!c.send("TOP " + entry.substr(0, entry.find(' ')) + " " + std::to_string(topLines))) return -1;
    }
    if (!c.reply(true)) return -1;
  }
  c.command("QUIT", false);
  return secondsSince(start);
}

}  // namespace tarvex::bench
