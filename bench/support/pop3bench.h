// What the POP3 walk benchmarks share: child processes with their figures and a private
// Dovecot on high loopback ports (both from the test support), and a bare POP3-over-TLS
// client with nothing on top.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/dovecot.h"
#include "support/process.h"

namespace tarvex::bench {

constexpr int kServerSeconds = 3600;
constexpr int kPortTries = 20;
constexpr int kChildSeconds = 600;
constexpr int kServerStartSeconds = 600;  // copying 10,000 messages into the Maildir comes first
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

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs args to its end with env entries added or replaced; a child past kChildSeconds is
// killed and reported as failed (ExitStatus -1).
inline test::ProcessResult runChild(const std::vector<std::string>& args, const Env& env = {}) {
  test::ProcessOptions options;
  options.setEnv = env;
  options.timeLimit = std::chrono::seconds(kChildSeconds);
  return test::runProcess(args, options);
}

// A private Dovecot, TLS from the first byte on a random high loopback port (tried again on
// another when taken), in this process's network; stopped by its pid when this goes.
inline std::unique_ptr<test::Dovecot> startServer(const std::vector<test::DovecotUser>& users, std::string& error) {
  std::random_device seed;
  for (int i = 0; i < kPortTries; ++i) {
    test::DovecotOptions options;
    options.users = users;
    options.privateNetwork = false;
    options.timeLimitSeconds = kServerSeconds;
    options.startWaitMs = kServerStartSeconds * 1000;
    options.plainPort = static_cast<uint16_t>(20000 + seed() % 20000);
    options.tlsPort = static_cast<uint16_t>(options.plainPort + 1);
    auto server = std::make_unique<test::Dovecot>(options);
    if (server->ok()) return server;
    error = server->error();
  }
  return nullptr;
}

// CPU seconds of the finished children of process pid (a server's finished sessions), once
// the count has stopped moving for a moment: a session's processes are reaped on their own
// time after the client has gone. -1 when it cannot be read.
inline double reapedChildCpu(pid_t pid) {
  constexpr int kSettleTries = 40;
  constexpr int kSettleMicros = 25000;
  const long ticks = sysconf(_SC_CLK_TCK);
  auto read = [&]() -> double {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name; cutime and cstime are fields 16 and 17.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < stat.size()) {
      const std::size_t blank = stat.find(' ', at);
      fields.push_back(stat.substr(at, blank - at));
      if (blank == std::string::npos) break;
      at = blank + 1;
    }
    constexpr std::size_t kCutime = 16 - 3;
    if (fields.size() <= kCutime + 1) return -1;
    return static_cast<double>(std::atoll(fields[kCutime].c_str()) + std::atoll(fields[kCutime + 1].c_str())) /
           static_cast<double>(ticks);
  };
  constexpr int kFirstWaitMicros = 100000;
  usleep(kFirstWaitMicros);
  double last = read();
  for (int i = 0; i < kSettleTries && last >= 0; ++i) {
    usleep(kSettleMicros);
    const double now = read();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// POP3 over TLS with nothing on top: a big read buffer, replies scanned for their end and
// dropped unless asked for. It checks the server's certificate as tarvex does.
class BareClient {
 public:
  BareClient() = default;
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;
  ~BareClient() {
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

  bool send(const std::string& text) { return sendRaw(text + "\r\n"); }

  // Bytes as they are, in one SSL_write.
  bool sendRaw(const std::string& wire) { return SSL_write(ssl_, wire.data(), static_cast<int>(wire.size())) > 0; }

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

// A window without limit: every TOP goes out at once, in one write, before any reply is read.
constexpr std::size_t kNoWindowLimit = static_cast<std::size_t>(-1);

// Log in, UIDL, a TOP with topLines for every listed message with up to window in flight
// (1: one at a time), QUIT. Each refill of the window goes out in one write. Returns the
// wall time, or a negative value on failure.
inline double bareWalk(int port, const std::string& caFile, const std::string& user, const std::string& pass,
                       int expected, int topLines, std::size_t window) {
  const auto start = std::chrono::steady_clock::now();
  BareClient c;
  std::string greeting;
  std::vector<std::string> listing;
  if (!c.connect(port, caFile) || !c.line(greeting)) return -1;
  if (!c.command("USER " + user, false) || !c.command("PASS " + pass, false)) return -1;
  if (!c.command("UIDL", true, &listing) || static_cast<int>(listing.size()) != expected) return -1;
  std::size_t sent = 0;
  const std::string tail = " " + std::to_string(topLines) + "\r\n";
  std::string refill;
  for (std::size_t read = 0; read < listing.size(); ++read) {
    refill.clear();
    while (sent < listing.size() && sent - read < window) {
      const std::string& entry = listing[sent++];
      refill += "TOP " + entry.substr(0, entry.find(' ')) + tail;
    }
    if (!refill.empty() && !c.sendRaw(refill)) return -1;
    if (!c.reply(true)) return -1;
  }
  c.command("QUIT", false);
  return secondsSince(start);
}

// What a walk benchmark runs against: a private Dovecot serving each mailbox from a work
// folder under /tmp, warmed up by a bare walk over the first mailbox. The mail is written
// into the folder, handed to the server and removed; the folder goes with this. When
// construction fails, ready stays false and error says why.
struct Setup {
  struct Mailbox {
    std::string user;
    int messages = 0;
  };
  // Writes a Maildir of that many messages into dir; false when it cannot.
  using Writer = std::function<bool(const std::string& dir, int messages)>;

  std::filesystem::path work;
  std::unique_ptr<test::Dovecot> server;
  int messages = 0;          // in the first mailbox
  std::vector<int> matches;  // per mailbox, with a needle: its messages that hold it
  bool ready = false;
  std::string error;

  // name: the work folder's prefix; what: the mail, as the line before writing names it.
  // The warm-up walk reads topLines of every message with up to window TOPs in flight.
  Setup(const std::string& name, const std::string& what, const std::vector<Mailbox>& mailboxes,
        const std::string& pass, const Writer& write, int topLines, std::size_t window,
        const std::string& needle = {}) {
    messages = mailboxes.front().messages;
    std::string tmpl = "/tmp/" + name + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      error = "cannot make a temporary directory";
      return;
    }
    work = tmpl;
    namespace fs = std::filesystem;
    // As root the server reads the mail as an unprivileged user, who must reach it.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::fprintf(stderr, "generating %s...\n", what.c_str());
    std::vector<test::DovecotUser> users;
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
      const std::string dir = (work / ("mail" + std::to_string(i))).string();
      if (!write(dir, mailboxes[i].messages)) {
        error = "cannot write the mailboxes";
        return;
      }
      if (!needle.empty()) matches.push_back(countHolding(dir, needle));
      users.push_back({mailboxes[i].user, pass, {}, dir});
    }
    std::fprintf(stderr, "starting Dovecot...\n");
    server = startServer(users, error);
    if (!server) {
      error = "Dovecot did not start: " + error;
      return;
    }
    for (const test::DovecotUser& u : users) fs::remove_all(u.mailDir);
    // The first walk builds the server's indexes and warms its caches for every client.
    std::fprintf(stderr, "warming up...\n");
    if (bareWalk(server->tlsPort(), server->ca().caCertFile, mailboxes.front().user, pass, messages, topLines, window) <
        0) {
      error = "the bare client failed against the server";
      return;
    }
    ready = true;
  }
  ~Setup() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // The files of dir that hold text anywhere.
  static int countHolding(const std::string& dir, const std::string& text) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      n += bytes.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

}  // namespace tarvex::bench
