#include "support/tlsenv.h"

#include <cstdlib>

namespace tarvex::test {

TlsTestEnv::TlsTestEnv() : dir_(std::make_unique<TempDir>("tarvex-tls")) {
  if (dir_->path().empty()) {
    error_ = "cannot make a temporary directory";
  } else if (!makeTestCa(dir_->path(), {"localhost"}, {"127.0.0.1"}, ca_, &error_) && error_.empty()) {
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
  o.tls = implicitTls;
  o.certFile = ca_.chainFile;
  o.keyFile = ca_.keyFile;
  o.waitMs = waitMs;
  return o;
}

ProcessOptions TlsTestEnv::tarvexOptions() const {
  ProcessOptions o;
  o.setEnv = {{"SSL_CERT_FILE", ca_.caCertFile}, {"TZ", "UTC"}};
  return o;
}

void TlsTestEnv::trustInProcess() const {
  ::setenv("SSL_CERT_FILE", ca_.caCertFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

}  // namespace tarvex::test
