// A private Dovecot POP3 server for tests and benchmarks, run through
// scripts/dovecot-instance. For tests it runs inside a network namespace of the test
// process, on ports 110 (plain, STLS offered) and 995 (TLS from the first byte), and needs
// root (tests skip without it); benchmarks keep their network and give high ports. Users log
// in with their passwords (USER/PASS, APOP, SASL PLAIN and LOGIN) and, when asked for, with
// OAuth access tokens (SASL XOAUTH2 and OAUTHBEARER).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/testca.h"
#include "support/tokenendpoint.h"

namespace tarvex::test {

struct DovecotUser {
  std::string name;
  std::string password;
  std::vector<std::string> messages;  // whole message texts, kept in this order
  // Or a directory of message files, taken by sorted name (too many to hold in memory).
  std::string mailDir = {};
};

struct DovecotOptions {
  std::vector<DovecotUser> users;
  bool ipv6 = false;               // also listen on ::1
  bool noStlsAlias = false;        // also listen on kNoStlsAddress, where STLS is not offered
  int32_t timeLimitSeconds = 120;  // the server stops by itself after this
  // Bound for seeding the Maildirs and the first greeting; a benchmark's large mailbox
  // takes longer to copy.
  int32_t startWaitMs = 10000;
  // False: the server stays in this process's network (no root needed) and listens on
  // the ports below, which must then be given.
  bool privateNetwork = true;
  uint16_t plainPort = 0;  // 0: Dovecot::kPlainPort
  uint16_t tlsPort = 0;    // 0: Dovecot::kTlsPort
  // True: SASL XOAUTH2 and OAUTHBEARER are offered too, their access tokens checked by a
  // token introspection endpoint the server owns (in its network), which grants these.
  bool tokenLogins = false;
  std::vector<TokenGrant> tokens = {};
  // The certificate (chain) and key the server presents; empty: the test authority's
  // server certificate.
  std::string certFile = {};
  std::string keyFile = {};
};

class Dovecot {
 public:
  static constexpr uint16_t kPlainPort = 110;
  static constexpr uint16_t kTlsPort = 995;
  static constexpr const char* kAddress = "127.0.0.1";
  static constexpr const char* kNoStlsAddress = "127.0.0.2";

  // True when a server can run here (dovecot installed, and root for a private network);
  // else *why says why not, for GTEST_SKIP.
  static bool available(std::string* why, bool privateNetwork = true);

  // Enters the private network namespace (unless options say otherwise), makes a test
  // authority (certificate for localhost, 127.0.0.1 and ::1), seeds the Maildirs and starts
  // the server, waiting for its greeting (bounded). Check ok() afterwards.
  explicit Dovecot(DovecotOptions options);
  // Stops the server by its pid (bounded) and removes its directory.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The authority that signed the server certificate (point SSL_CERT_FILE at CaCertFile),
  // unless the options named another.
  const TestCa& ca() const { return ca_; }
  const std::string& dir() const { return dir_->path(); }
  // The ports it listens on.
  uint16_t plainPort() const { return plainPort_; }
  uint16_t tlsPort() const { return tlsPort_; }
  // Pid of the server's master process (0 when not running).
  pid_t pid() const;
  // Messages stored in the user's Maildir right now.
  std::size_t messageCount(const std::string& user) const;
  // The server's log, for failure messages.
  std::string logText() const;
  // Whether the log holds text within waitMs: the login processes write it on their own time.
  bool logHas(std::string_view text, int waitMs = 5000) const;
  // The log's last "Login: " line, without its line end ("" when there is none).
  std::string lastLogin() const;
  // The "Login: " line that follows the first `before` of them, once it is there: Dovecot
  // writes a session's line on its own time, maybe after the client has gone, and a later
  // session's line may come first. "" when none came within waitMs.
  std::string loginAfter(std::size_t before, int waitMs = 5000) const;
  // How often the log holds text now / whether it holds it at least n times within waitMs.
  std::size_t logCount(std::string_view text) const;
  bool logCountReaches(std::string_view text, std::size_t n, int waitMs = 5000) const;
  // Stops the server now (the destructor does it too). True when it stopped in time.
  bool stop();
  // The introspection endpoint of TokenLogins (nullptr without): which tokens it was asked.
  const TokenEndpoint* tokenEndpoint() const { return tokens_.get(); }

 private:
  std::unique_ptr<TempDir> dir_;
  TestCa ca_;
  std::unique_ptr<TokenEndpoint> tokens_;
  std::string error_;
  pid_t child_ = -1;
  uint16_t plainPort_ = kPlainPort;
  uint16_t tlsPort_ = kTlsPort;
};

}  // namespace tarvex::test
