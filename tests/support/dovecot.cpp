#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fakeserver.h"

namespace tarvex::test {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int32_t kRetryPauseMs = 20;
constexpr int32_t kStopWaitMs = 5000;
constexpr const char* kScript = TARVEX_SOURCE_DIR "/scripts/dovecot-instance";

bool fileExists(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when a "+OK" greeting arrives on address:port within ms.
bool greets(const char* address, uint16_t port, int32_t ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[4] = {};
    ok = ::poll(&p, 1, ms) == 1 && ::recv(fd, buf, 3, MSG_WAITALL) == 3 && std::memcmp(buf, "+OK", 3) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool Dovecot::available(std::string* why, bool privateNetwork) {
  if (privateNetwork && ::geteuid() != 0) {
    if (why) *why = "the private POP3 server runs only as root (it needs its own network namespace)";
    return false;
  }
  if (!fileExists("/usr/sbin/dovecot")) {
    if (why) *why = "dovecot is not installed (dovecot-core, dovecot-pop3d)";
    return false;
  }
  if (!fileExists(kScript)) {
    if (why) *why = std::string("missing ") + kScript;
    return false;
  }
  return true;
}

Dovecot::Dovecot(DovecotOptions options) : dir_(std::make_unique<TempDir>("tarvex-dovecot")) {
  if (options.plainPort != 0) plainPort_ = options.plainPort;
  if (options.tlsPort != 0) tlsPort_ = options.tlsPort;
  if (!available(&error_, options.privateNetwork)) return;
  if (dir_->path().empty()) {
    error_ = "cannot make a temporary directory";
    return;
  }
  if (options.privateNetwork && !enterPrivateNetNamespace(&error_)) return;
  // The server's users (dovecot, the mail owner) must reach the files below.
  fs::permissions(dir_->path(), fs::perms(0755));
  const std::string tls = dir_->file("ca");
  fs::create_directories(tls);
  if (!makeTestCa(tls, {"localhost"}, {"127.0.0.1", "::1"}, ca_, &error_)) return;

  std::vector<std::string> args = {kScript,           "start",
                                   dir_->file("srv"), "--foreground",
                                   "--port-plain",    std::to_string(plainPort_),
                                   "--port-tls",      std::to_string(tlsPort_),
                                   "--listen",        kAddress,
                                   "--cert",          options.certFile.empty() ? ca_.certFile : options.certFile,
                                   "--key",           options.keyFile.empty() ? ca_.keyFile : options.keyFile,
                                   "--time-limit",    std::to_string(options.timeLimitSeconds)};
  if (options.tokenLogins) {
    // Inside the server's network, started before it so that its first login finds it.
    tokens_ = std::make_unique<TokenEndpoint>(std::move(options.tokens));
    if (!tokens_->ok()) {
      error_ = "token endpoint: " + tokens_->error();
      return;
    }
    args.insert(args.end(), {"--oauth2-introspection", tokens_->url()});
  }
  if (options.ipv6) args.insert(args.end(), {"--listen", "::1"});
  if (options.noStlsAlias) args.insert(args.end(), {"--no-stls", kNoStlsAddress});
  for (std::size_t u = 0; u < options.users.size(); ++u) {
    const DovecotUser& user = options.users[u];
    args.insert(args.end(), {"--user", user.name, "--pass", user.password});
    if (!user.mailDir.empty()) {
      args.insert(args.end(), {"--maildir-from", user.mailDir});
      continue;
    }
    if (user.messages.empty()) continue;
    const std::string src = dir_->file("seed-" + std::to_string(u));
    fs::create_directories(src);
    for (std::size_t m = 0; m < user.messages.size(); ++m) {
      std::string name = std::to_string(m + 1);
      if (name.size() < 6) name.insert(0, 6 - name.size(), '0');
      std::ofstream(src + "/" + name, std::ios::binary) << user.messages[m];
    }
    args.insert(args.end(), {"--maildir-from", src});
  }

  const std::string console = dir_->file("console.log");
  int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    error_ = "cannot open the server's log";
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    // The server goes when this test process goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  if (child < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  child_ = child;

  const auto deadline = Clock::now() + std::chrono::milliseconds(options.startWaitMs);
  while (Clock::now() < deadline) {
    int status;
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      child_ = -1;
      error_ = "the server ended at start:\n" + logText();
      return;
    }
    if (greets(kAddress, plainPort_, 1000)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
  error_ = "no greeting from the server:\n" + logText();
  stop();
}

Dovecot::~Dovecot() { stop(); }

pid_t Dovecot::pid() const {
  if (child_ < 0) return 0;
  const std::string text = readFile(dir_->file("srv/run/master.pid"));
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool Dovecot::stop() {
  if (child_ < 0) return true;
  // The master ends its own children; the time-limit wrapper (our child) follows it.
  const pid_t master = pid();
  if (master > 0) ::kill(master, SIGTERM);
  ::kill(child_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
  int status;
  bool stopped = false;
  while (Clock::now() < deadline) {
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
  if (!stopped) {
    if (master > 0) ::kill(master, SIGKILL);
    ::kill(child_, SIGKILL);
    ::waitpid(child_, &status, 0);
  }
  child_ = -1;
  return stopped;
}

std::size_t Dovecot::messageCount(const std::string& user) const {
  std::size_t n = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_->file("srv/home/" + user + "/Maildir/" + sub), ec)) {
      if (e.is_regular_file()) ++n;
    }
  }
  return n;
}

std::string Dovecot::logText() const {
  return readFile(dir_->file("srv/log/dovecot.log")) + readFile(dir_->file("console.log"));
}

bool Dovecot::logHas(std::string_view text, int waitMs) const { return logCountReaches(text, 1, waitMs); }

std::string Dovecot::lastLogin() const {
  const std::string log = logText();
  const std::size_t at = log.rfind("Login: ");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

std::string Dovecot::loginAfter(std::size_t before, int waitMs) const {
  if (!logCountReaches("Login: ", before + 1, waitMs)) return "";
  const std::string log = logText();
  std::size_t at = log.find("Login: ");
  for (std::size_t i = 0; i < before && at != std::string::npos; ++i) at = log.find("Login: ", at + 1);
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

std::size_t Dovecot::logCount(std::string_view text) const {
  const std::string log = logText();
  std::size_t n = 0;
  const std::size_t step = std::max<std::size_t>(text.size(), 1);
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + step)) ++n;
  return n;
}

bool Dovecot::logCountReaches(std::string_view text, std::size_t n, int waitMs) const {
  constexpr int kPollMs = 20;
  for (int waited = 0;; waited += kPollMs) {
    if (logCount(text) >= n) return true;
    if (waited >= waitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace tarvex::test
