// Opening the TCP connection of ConnectTo: the host's addresses, the local binding and the
// connect, bounded by one timeout. Internal to the transport.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/deadline.h"
#include "transport/socketio.h"

namespace tarvex {

// How long an attempt has alone before the next address is tried beside it: what RFC 8305
// recommends, long enough for a working path to answer, short enough that a path which
// silently drops packets costs little.
constexpr int32_t kAttemptDelayMs = 250;

// The local end BindLocal chose: any leaves address and port to the system, without a bind.
struct LocalAddress {
  bool any = true;
  std::string address;
  std::string port;
};

// "" when local can be bound (any, or a numeric address with its port), else why not.
std::string checkLocalAddress(const LocalAddress& local);

struct ConnectResult {
  UniqueFd fd;       // the connected, non-blocking socket when code is 0
  int32_t code = 0;  // else an errno value or a SockError
  std::string text;  // what failed, for errorText
};

// Resolves host (name, IPv4 or IPv6 literal) and connects to one of its addresses, bound to
// local, the lookup and all attempts together before deadline, as TTCPBlockSocket::ConnectTo
// describes.
ConnectResult connectTcp(const std::string& host, const std::string& port, const LocalAddress& local,
                         const Deadline& deadline);

// The order in which connectTcp tries the resolved addresses: IPv6 and IPv4 take turns, IPv6
// first, each family in the resolver's order. A test seam.
std::vector<const addrinfo*> attemptOrder(const addrinfo* resolved);

}  // namespace tarvex
