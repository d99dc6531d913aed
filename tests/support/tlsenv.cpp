/*
 * Makes one temporary directory with a test authority and a localhost certificate, then hands out
 * settings that point a fake server, a child process or this process at those files.
 */
#include "support/tlsenv.h"

#include <cstdlib>

namespace tarvex::test {

TlsTestEnv::TlsTestEnv() : dir_(std::make_unique<TempDir>("tarvex-tls")) {
  if (dir_->Path().empty()) {
    error_ = "cannot make a temporary directory";
  } else if (!makeTestCa(dir_->Path(), {"localhost"}, {"127.0.0.1"}, ca_, &error_) && error_.empty()) {
    error_ = "cannot make the test authority";
  }
}

const TlsTestEnv& TlsTestEnv::shared() {
  // Built on first use, even with several threads calling, and destroyed at normal exit, which
  // removes the directory; a setup failure stays in error_ for all users.
  static const TlsTestEnv env;
  return env;
}

FakePop3Server::Options TlsTestEnv::serverOptions(bool implicitTls, int32_t waitMs) const {
  FakePop3Server::Options o;
  o.Tls = implicitTls;
  o.CertFile = ca_.ChainFile;
  o.KeyFile = ca_.KeyFile;
  o.WaitMs = waitMs;
  return o;
}

ProcessOptions TlsTestEnv::tarvexOptions() const {
  ProcessOptions o;
  o.SetEnv = {{"SSL_CERT_FILE", ca_.CaCertFile}, {"TZ", "UTC"}};
  return o;
}

void TlsTestEnv::trustInProcess() const {
  ::setenv("SSL_CERT_FILE", ca_.CaCertFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

}  // namespace tarvex::test
