// The POP3 client's reply handling over a scripted byte stream: the first input byte picks
// the session (how many TOPs, one by one, pipelined or queued, DELE), the rest is all the
// server sends before it closes. Checks what every caller relies on: a lost session sends and waits for
// nothing more, success means a "+OK" status line, stored lines hold no line end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "pop3/pop3send.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int32_t kTimeoutMs = 2000;
constexpr int kServeMs = 5000;

// A loopback listener for the whole run; each session is one connection.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    check(fd_ >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0);
    check(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Accepts one connection, sends bytes (reading and dropping what the client sends meanwhile),
// shuts its sending side, and drains until the client closes. Every wait is bounded.
void serve(int listenFd, std::string_view bytes) {
  pollfd lp{listenFd, POLLIN, 0};
  if (::poll(&lp, 1, kServeMs) != 1) return;
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServeMs);
  bool shut = false;
  char sink[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!shut && bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, kServeMs) <= 0) break;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0) break;
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
  }
  ::close(fd);
}

// After each operation: the reply's state is coherent, and once the session is lost the
// next command goes nowhere at once.
void checkReply(tarvex::TPOP3Send& c, bool ok) {
  check(ok == (c.ResultCode() == 1));
  if (ok) check(c.ResultString().compare(0, 3, "+OK") == 0 && !c.sessionLost());
  check(c.ResultString().size() <= tarvex::TPOP3Send::kStatusLineLimit);
  for (const std::string_view line : c.FullResult()) check(line.find_first_of("\r\n") == std::string_view::npos);
}

void session(tarvex::TPOP3Send& c, uint8_t plan) {
  const int tops = 1 + (plan & 3);
  const bool pipelined = (plan & 4) != 0;
  const bool dele = (plan & 8) != 0;
  const bool queued = (plan & 16) != 0;  // pipelined in one queued write
  // The login of the mailbox actions without APOP (its fallback needs a second connection).
  checkReply(c, c.OpenAndLogin());
  if (c.sessionLost()) return;
  checkReply(c, c.SendCapa());
  static_cast<void>(c.LookupCapability("stls"));
  static_cast<void>(c.LookupCapability("PIPELINING"));
  checkReply(c, c.SendUidl(0));
  if (pipelined && queued) {
    const int32_t numbers[] = {1, 2, 3, 4};
    static_cast<void>(c.queueTops(std::span<const int32_t>(numbers, static_cast<std::size_t>(tops)), 10));
    for (int n = 1; n <= tops; ++n) checkReply(c, c.ReadTopReply());
  } else if (pipelined) {
    for (int32_t n = 1; n <= tops; ++n) static_cast<void>(c.queueTops(std::vector<int32_t>{n}, 10));
    for (int n = 1; n <= tops; ++n) checkReply(c, c.ReadTopReply());
  } else {
    for (int n = 1; n <= tops; ++n) checkReply(c, c.SendTop(n, 10));
  }
  if (dele) checkReply(c, c.SendDele(1));
  const bool lost = c.sessionLost();
  const auto before = std::chrono::steady_clock::now();
  const bool quitOk = c.SendQuit();
  if (lost) {
    check(!quitOk && c.ResultString().empty());
    check(std::chrono::steady_clock::now() - before < std::chrono::milliseconds(kTimeoutMs / 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::thread server(serve, listener.fd(), bytes);
  {
    tarvex::TPOP3Send c;
    c.TargetPort = std::to_string(listener.port());
    c.Timeout = kTimeoutMs;
    // GCC 12 at -O3 sees an overlap in std::string's assignment that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    c.UserName = "u";
    c.Password = "p";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    c.AuthType = tarvex::POP3AuthLogin;
    session(c, data[0]);
    c.Sock().Disconnect();
  }
  server.join();
  return 0;
}
