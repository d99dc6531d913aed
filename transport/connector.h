// Opening the TCP connection of ConnectTo: the host's addresses, the local binding and the
// connect, bounded by one timeout. Internal to the transport.
#pragma once

#include <cstdint>
#include <string>

#include "transport/socketio.h"

namespace tarvex {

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
  std::string text;  // what failed, for ErrorText
};

// Resolves host (name, IPv4 or IPv6 literal) and connects to the first of its addresses that
// accepts, trying each in turn, bound to local, each within timeoutMs.
ConnectResult connectTcp(const std::string& host, const std::string& port, const LocalAddress& local,
                         int32_t timeoutMs);

}  // namespace tarvex
