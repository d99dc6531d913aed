#include "transport/connector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "transport/deadline.h"
#include "transport/tcpblocksocket.h"

namespace tarvex {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// What a step did: code 0, or an errno value or a SockError with a text for errorText.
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

// One lookup of getaddrinfo_a with what it reads, which must stay in place until it ends.
struct Lookup {
  std::string name;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

// Lookups given up while glibc's helper thread still ran them: that thread writes into them
// when it ends, so each is kept until it has ended, then freed with its result when the next
// one is given up. A run that waits for mail connects every round, so they must not pile up.
void abandon(std::unique_ptr<Lookup> lookup) {
  static auto* abandoned = new std::vector<std::unique_ptr<Lookup>>;
  std::erase_if(*abandoned, [](const std::unique_ptr<Lookup>& old) {
    if (gai_error(&old->request) == EAI_INPROGRESS) return false;
    freeaddrinfo(old->request.ar_result);
    return true;
  });
  abandoned->push_back(std::move(lookup));
}

// The resolver's words for a getaddrinfo code.
std::string resolverWords(int rc, int err) {
  return rc == EAI_SYSTEM ? std::string(std::strerror(err)) : std::string(gai_strerror(rc));
}

// Resolves host through getaddrinfo_a, so that the lookup, which may wait on name servers
// for far longer than the timeout, can be given up when the deadline passes.
Outcome resolveHost(const std::string& host, const std::string& port, const Deadline& deadline, AddrInfoPtr& out) {
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->service = port;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_protocol = IPPROTO_TCP;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &none);
  if (rc != 0) {
    // A failure after the request was queued (out of memory) leaves it to the helper thread.
    const int err = errno;
    if (gai_error(&lookup->request) == EAI_INPROGRESS) abandon(std::move(lookup));
    return {sockErrResolve, resolverWords(rc, err)};
  }
  for (;;) {
    rc = gai_error(&lookup->request);
    if (rc != EAI_INPROGRESS) break;
    const int32_t leftMs = deadline.leftMs();
    if (leftMs == 0) {
      if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        abandon(std::move(lookup));
      } else {
        // Cancelled, or ended meanwhile: either way its result is ours to free.
        freeaddrinfo(lookup->request.ar_result);
      }
      return {sockErrResolveTimeout, "no answer from the resolver within the timeout"};
    }
    const timespec wait{leftMs / 1000, (leftMs % 1000) * 1000000L};
    const gaicb* const waitList[] = {&lookup->request};
    gai_suspend(waitList, 1, &wait);
  }
  out.reset(lookup->request.ar_result);
  if (rc != 0) return {sockErrResolve, resolverWords(rc, errno)};
  return {};
}

// A non-blocking socket for target, bound to local unless that is any.
Outcome openSocket(const addrinfo& target, const LocalAddress& local, UniqueFd& out) {
  out = UniqueFd(::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, target.ai_protocol));
  if (!out.valid()) return systemFailure("socket", errno);
  if (local.any) return {};
  AddrInfoPtr bindTo;
  if (resolveLocal(local, target.ai_family, bindTo) != 0) {
    return {sockErrResolve, "local address " + local.address + " does not fit the target's family"};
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

// The attempts of one connect, started in attemptOrder: an attempt has kAttemptDelayMs
// alone before the next starts beside it, or none when it fails; the first socket to
// connect wins.
class AddressRace {
 public:
  AddressRace(const addrinfo* resolved, const LocalAddress& local) : order_(attemptOrder(resolved)), local_(local) {}

  ConnectResult run(const Deadline& deadline) {
    while (!winner_.valid()) {
      if (pending_.empty() && next_ == order_.size()) return failed(std::move(last_));
      if (deadline.passed()) return failed({sockErrTimeout, "connect timed out"});
      if (next_ < order_.size() && (pending_.empty() || nextStart_.passed())) {
        startNext();
      } else {
        await(next_ < order_.size() ? std::min(deadline.leftMs(), nextStart_.leftMs()) : deadline.leftMs());
      }
    }
    // Commands are short and each is waited for or sent in one piece on purpose.
    const int one = 1;
    ::setsockopt(winner_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectResult result;
    result.fd = std::move(winner_);
    return result;  // the attempts still pending close here
  }

 private:
  void startNext() {
    const addrinfo& target = *order_[next_++];
    UniqueFd fd;
    Outcome step = openSocket(target, local_, fd);
    if (step.code == 0) {
      const int err = startConnect(fd.get(), target);
      if (err == 0) {
        winner_ = std::move(fd);
        return;
      }
      if (err == EINPROGRESS) {
        pending_.push_back(std::move(fd));
        nextStart_ = Deadline(kAttemptDelayMs);
        return;
      }
      step = systemFailure("connect", err);
    }
    fail(std::move(step));
  }

  // Waits up to waitMs for the pending attempts to connect or fail.
  void await(int32_t waitMs) {
    polls_.clear();
    for (const UniqueFd& fd : pending_) polls_.push_back({fd.get(), POLLOUT, 0});
    const int ready = ::poll(polls_.data(), polls_.size(), waitMs);
    if (ready < 0 && errno == EINTR) return;
    if (ready < 0) {
      // Nothing can be waited for: every attempt ends with the failure.
      last_ = systemFailure("poll", errno);
      pending_.clear();
      return;
    }
    // Oldest first, so of two that connected together the one tried first wins.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < polls_.size(); ++i) {
      const int err = polls_[i].revents == 0 ? EINPROGRESS : connectResult(pending_[i].get());
      if (err == 0) {
        winner_ = std::move(pending_[i]);
        return;
      }
      if (err == EINPROGRESS) {
        pending_[kept++] = std::move(pending_[i]);
      } else {
        fail(systemFailure("connect", err));
      }
    }
    pending_.resize(kept);
  }

  // An attempt failed: the next one need not wait.
  void fail(Outcome outcome) {
    last_ = std::move(outcome);
    nextStart_ = Deadline(0);
  }

  const std::vector<const addrinfo*> order_;
  const LocalAddress& local_;
  std::size_t next_ = 0;  // the first address not yet tried
  std::vector<UniqueFd> pending_;
  std::vector<pollfd> polls_;
  UniqueFd winner_;
  Deadline nextStart_{0};  // when the next attempt may start beside those pending
  Outcome last_{sockErrConnect, "no address"};
};

}  // namespace

std::string checkLocalAddress(const LocalAddress& local) {
  if (local.any) return "";
  AddrInfoPtr res;
  const int rc = resolveLocal(local, AF_UNSPEC, res);
  return rc == 0 ? "" : std::string("local address: ") + gai_strerror(rc);
}

std::vector<const addrinfo*> attemptOrder(const addrinfo* resolved) {
  std::vector<const addrinfo*> six;
  std::vector<const addrinfo*> others;
  for (const addrinfo* ai = resolved; ai != nullptr; ai = ai->ai_next) {
    (ai->ai_family == AF_INET6 ? six : others).push_back(ai);
  }
  std::vector<const addrinfo*> order;
  order.reserve(six.size() + others.size());
  for (std::size_t i = 0; i < std::max(six.size(), others.size()); ++i) {
    if (i < six.size()) order.push_back(six[i]);
    if (i < others.size()) order.push_back(others[i]);
  }
  return order;
}

ConnectResult connectTcp(const std::string& host, const std::string& port, const LocalAddress& local,
                         const Deadline& deadline) {
  AddrInfoPtr resolved;
  Outcome outcome = resolveHost(host, port, deadline, resolved);
  if (outcome.code != 0) return failed(std::move(outcome));
  return AddressRace(resolved.get(), local).run(deadline);
}

}  // namespace tarvex
