#include "transport/connector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "transport/tcpblocksocket.h"

namespace tarvex {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// What a step did: code 0, or an errno value or a SockError with a text for ErrorText.
struct Outcome {
  int32_t code = 0;
  std::string text;
};

Outcome systemFailure(const char* call, int err) { return {err, std::string(call) + ": " + std::strerror(err)}; }

// local's address for sockets of family (AF_UNSPEC: any family); the getaddrinfo code.
int resolveLocal(const LocalAddress& local, int family, AddrInfoPtr& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(local.address.empty() ? nullptr : local.address.c_str(),
                             local.port.empty() ? "0" : local.port.c_str(), &hints, &raw);
  out.reset(raw);
  return rc;
}

Outcome resolveHost(const std::string& host, const std::string& port, AddrInfoPtr& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  out.reset(raw);
  if (rc != 0) return {SockErrResolve, "resolve " + host + ": " + gai_strerror(rc)};
  return {};
}

// A non-blocking socket for target, bound to local unless that is any.
Outcome openSocket(const addrinfo& target, const LocalAddress& local, UniqueFd& out) {
  out = UniqueFd(::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, target.ai_protocol));
  if (!out.valid()) return systemFailure("socket", errno);
  if (local.any) return {};
  AddrInfoPtr bindTo;
  if (resolveLocal(local, target.ai_family, bindTo) != 0) {
    return {SockErrResolve, "local address " + local.address + " does not fit the target's family"};
  }
  if (::bind(out.get(), bindTo->ai_addr, bindTo->ai_addrlen) != 0) return systemFailure("bind", errno);
  return {};
}

// connect() on the non-blocking socket: 0 when connected at once, EINPROGRESS while it
// goes on, else the errno value.
int startConnect(int fd, const addrinfo& target) {
  for (;;) {
    if (::connect(fd, target.ai_addr, target.ai_addrlen) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// How a connect that went on in the background ended: 0 or the errno value.
int connectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

ConnectResult failed(Outcome outcome) {
  ConnectResult result;
  result.code = outcome.code;
  result.text = std::move(outcome.text);
  return result;
}

Outcome connectWithin(int fd, const addrinfo& target, int32_t timeoutMs) {
  int err = startConnect(fd, target);
  if (err == EINPROGRESS) {
    const int ready = pollFor(fd, POLLOUT, timeoutMs);
    if (ready == 0) return {SockErrTimeout, "connect timed out"};
    err = ready < 0 ? errno : connectResult(fd);
  }
  return err == 0 ? Outcome{} : systemFailure("connect", err);
}

}  // namespace

std::string checkLocalAddress(const LocalAddress& local) {
  if (local.any) return "";
  AddrInfoPtr res;
  const int rc = resolveLocal(local, AF_UNSPEC, res);
  return rc == 0 ? "" : std::string("local address: ") + gai_strerror(rc);
}

ConnectResult connectTcp(const std::string& host, const std::string& port, const LocalAddress& local,
                         int32_t timeoutMs) {
  AddrInfoPtr targets;
  Outcome last = resolveHost(host, port, targets);
  if (last.code != 0) return failed(std::move(last));
  last = {SockErrConnect, "no address"};
  for (const addrinfo* target = targets.get(); target != nullptr; target = target->ai_next) {
    ConnectResult result;
    Outcome step = openSocket(*target, local, result.fd);
    if (step.code == 0) step = connectWithin(result.fd.get(), *target, timeoutMs);
    if (step.code == 0) {
      // Commands are short and each is waited for or sent in one piece on purpose.
      const int one = 1;
      ::setsockopt(result.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return result;
    }
    last = std::move(step);
  }
  return failed(std::move(last));
}

}  // namespace tarvex
