// The TLS set-up the client tests share: a throw-away authority with a server certificate
// for localhost and 127.0.0.1, fake-server options that present it, and the ways a client
// (this process or a tarvex child) is made to trust that authority alone. Only for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/testca.h"

namespace tarvex::test {

class TlsTestEnv {
 public:
  static constexpr int32_t kDefaultWaitMs = 10000;

  // Makes the authority in a fresh temporary directory; check ok().
  TlsTestEnv();
  // One per test program, made on first use and removed at exit: certificates are costly
  // enough that a suite should not make one per test.
  static const TlsTestEnv& shared();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const TestCa& ca() const { return ca_; }

  // A fake server presenting the certificate chain: TLS from the first byte when
  // implicitTls, else plain until its StartTls step.
  FakePop3Server::Options serverOptions(bool implicitTls, int32_t waitMs = kDefaultWaitMs) const;
  // For a tarvex child: trusts this authority (SSL_CERT_FILE) and reads dates in UTC.
  ProcessOptions tarvexOptions() const;
  // Makes clients in this process trust this authority and nothing else.
  void trustInProcess() const;

 private:
  std::unique_ptr<TempDir> dir_;
  TestCa ca_;
  std::string error_;
};

}  // namespace tarvex::test
