// Set-ups for tests of how connections are made: a route that silently drops packets, and
// names that resolve as the test says. Both live in namespaces of the test process's own
// (network and mount), so nothing outside it changes. Need root; only for tests.
#pragma once

#include <string>

#include "support/testca.h"

namespace tarvex::test {

// Enters the private network namespace (enterPrivateNetNamespace) and adds to it, once per
// process, an interface that drops every packet sent through it, holding 2001:db8::1/64 and
// 192.0.2.1/24: every other address of those two prefixes is routed there and never
// answers, as on a network whose IPv6 route is broken. False with *why when it cannot be
// done. Call it before starting threads.
bool addSilentRoute(std::string* why);

// Lays text over a system file while it lives: in a mount namespace of the calling thread's
// own (made once per process; threads and children started later share it), so nothing
// outside the process sees a change. Over /etc/hosts, which the system resolver reads on
// every lookup, names resolve as the test says. The file must exist. Call it before
// starting threads.
class FileOverlay {
 public:
  FileOverlay(const std::string& path, const std::string& text);
  ~FileOverlay();
  FileOverlay(const FileOverlay&) = delete;
  FileOverlay& operator=(const FileOverlay&) = delete;

  // Empty when text is in place, else why not.
  const std::string& error() const { return error_; }

 private:
  TempDir dir_{"tarvex-overlay"};
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace tarvex::test
