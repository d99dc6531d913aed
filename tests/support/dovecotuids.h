// The UIDs a private Dovecot lists for a user, read with the POP3 client over USER/PASS and TLS
// from the first byte (its authority trusted through SSL_CERT_FILE): for tests that compare
// the mailbox before and after a run, or need a message's UID. Empty when the login or the listing fails. Header only,
// so the support library needs no POP3 client; a test that includes it links tarvex_pop3.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "pop3/pop3send.h"
#include "support/dovecot.h"

namespace tarvex::test {

inline std::vector<std::string> dovecotUids(const Dovecot& server, const std::string& user, const std::string& pass) {
  TPOP3Send c;
  c.TargetHost = Dovecot::kAddress;
  c.TargetPort = std::to_string(Dovecot::kTlsPort);
  c.UserName = user;
  c.Password = pass;
  c.AuthType = POP3AuthLogin;
  c.FullSSL = true;
  ::setenv("SSL_CERT_FILE", server.ca().caCertFile.c_str(), 1);
  std::vector<std::string> out;
  if (!c.OpenAndLogin() || !c.SendUidl(0)) return out;
  for (const auto& line : c.FullResult()) out.emplace_back(line.substr(line.find(' ') + 1));
  c.SendQuit();
  return out;
}

}  // namespace tarvex::test
