// Why a login failed, as the value TPOP3Send::failure() reports: one scripted server per
// cause, the set-up bound over resolve, connect, greeting and handshake, and a resolver that
// never answers (in namespaces of the test's own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pop3/pop3send.h"
#include "support/fakeserver.h"
#include "support/privatenet.h"
#include "support/tlsenv.h"

namespace tarvex {
namespace {

using test::closedPort;
using test::FakePop3Server;
using test::multiLineReply;
using Clock = std::chrono::steady_clock;

constexpr int32_t kTimeoutMs = 600;
// Slack for a bound to be seen as kept: scheduling on a loaded machine.
constexpr int32_t kSlackMs = 400;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::unique_ptr<TPOP3Send> client(const std::string& host, uint16_t port) {
  auto c = std::make_unique<TPOP3Send>();
  c->TargetHost = host;
  c->TargetPort = std::to_string(port);
  c->Timeout = kTimeoutMs;
  c->UserName = "u";
  c->Password = "p";
  c->AuthType = POP3AuthLogin;
  return c;
}

const test::TlsTestEnv& tls() { return test::TlsTestEnv::shared(); }

// Relays one connection to a server on 127.0.0.1: the client's bytes at once, the server's
// one byte at a time, gapMs apart, once the client has been read from `fastReads` times
// (before that at once). Ends when either side closes, or after limitMs.
class TrickleRelay {
 public:
  TrickleRelay(uint16_t upstream, int32_t gapMs, int fastReads, int32_t limitMs = 8000) {
    listen_ = test::listenOnLoopback(port_, 1);
    if (listen_ >= 0) thread_ = std::thread([=, this] { run(upstream, gapMs, fastReads, limitMs); });
  }
  ~TrickleRelay() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  TrickleRelay(const TrickleRelay&) = delete;
  TrickleRelay& operator=(const TrickleRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  void run(uint16_t upstream, int32_t gapMs, int fastReads, int32_t limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    const auto left = [&] {
      return static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    };
    pollfd l{listen_, POLLIN, 0};
    if (::poll(&l, 1, left()) != 1) return;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string held;  // the server's bytes not yet passed on
    int clientReads = 0;
    if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[4096];
      for (bool open = true; open && left() > 0;) {
        const bool trickle = clientReads >= fastReads;
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, !held.empty() && trickle ? std::min(gapMs, left()) : left()) < 0) break;
        if (p[0].revents != 0) {
          const ssize_t n = ::read(client, buf, sizeof buf);
          open = n > 0 && ::write(server, buf, static_cast<std::size_t>(n)) == n;
          ++clientReads;
        }
        if (p[1].revents != 0) {
          const ssize_t n = ::read(server, buf, sizeof buf);
          if (n <= 0 && held.empty()) open = false;
          if (n > 0) held.append(buf, static_cast<std::size_t>(n));
        }
        if (held.empty()) continue;
        const std::size_t pass = trickle ? 1 : held.size();
        if (::write(client, held.data(), pass) != static_cast<ssize_t>(pass)) break;
        held.erase(0, pass);
      }
    }
    if (client >= 0) ::close(client);
    ::close(server);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(LoginCauses, EachFailureHasItsCause) {
  ASSERT_TRUE(tls().ok()) << tls().error();
  tls().trustInProcess();
  const std::string login = multiLineReply({"USER", "STLS"});
  struct Case {
    const char* what;
    std::vector<test::ScriptStep> script;  // empty: nothing listens
    bool implicitTls;                      // the client speaks TLS from the first byte
    bool serverTls;                        // the server does (only with implicitTls)
    LoginCause cause;
    std::string detail;
  };
  using test::StepKind;
  const auto send = [](std::string text) { return test::ScriptStep{StepKind::send, std::move(text)}; };
  const auto expect = [](std::string text) { return test::ScriptStep{StepKind::expect, std::move(text)}; };
  const auto stall = [](int32_t ms) { return test::ScriptStep{StepKind::stall, "", ms}; };
  const test::ScriptStep close{StepKind::close};
  const std::vector<Case> cases = {
      {"nothing listens", {}, false, false, LoginCause::refused, ""},
      {"greeting -ERR",
       {send("-ERR busy, try later\r\n")},
       false,
       false,
       LoginCause::greetingRefused,
       "-ERR busy, try later"},
      {"closed before the greeting", {close}, false, false, LoginCause::noGreeting, ""},
      {"no greeting", {stall(5000)}, false, false, LoginCause::timedOut, "greeting"},
      {"plain text on a TLS port",
       {send("+OK plain\r\n"), stall(2000)},
       true,
       false,
       LoginCause::plainTextOnTlsPort,
       ""},
      {"silent on a TLS port", {stall(5000)}, true, false, LoginCause::timedOut, "TLS handshake"},
      {"STLS refused",
       {send("+OK\r\n"), expect("CAPA"), send(login), expect("STLS"), send("-ERR not now\r\n")},
       false,
       false,
       LoginCause::stlsRefused,
       "-ERR not now"},
      {"login refused with a response code",
       {send("+OK\r\n"), expect("CAPA"), send(multiLineReply({"USER"})), expect("USER u"), send("+OK\r\n"),
        expect("PASS p"), send("-ERR [IN-USE] mailbox locked\r\n")},
       true,
       true,
       LoginCause::loginRefused,
       "-ERR [IN-USE] mailbox locked"},
      {"lost in the login",
       {send("+OK\r\n"), expect("CAPA"), send(multiLineReply({"USER"})), expect("USER u"), close},
       true,
       true,
       LoginCause::connectionLost,
       "connection closed by the peer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<FakePop3Server> srv;
    uint16_t port = closedPort();
    if (!k.script.empty()) {
      srv = std::make_unique<FakePop3Server>(tls().serverOptions(k.serverTls));
      srv->addSteps(k.script);
      srv->start();
      port = srv->port();
    }
    auto c = client("127.0.0.1", port);
    c->FullSSL = k.implicitTls;
    c->AutoTLS = !k.implicitTls;
    const auto t = Clock::now();
    EXPECT_FALSE(c->OpenAndLogin());
    EXPECT_LT(msSince(t), kTimeoutMs + kSlackMs);
    EXPECT_EQ(static_cast<int>(c->failure().cause), static_cast<int>(k.cause)) << c->Sock().errorText();
    EXPECT_EQ(c->failure().detail, k.detail);
    c->Sock().Disconnect();
  }
}

TEST(LoginCauses, ARefusedCertificateIsDescribed) {
  ASSERT_TRUE(tls().ok()) << tls().error();
  test::TempDir dir;
  test::TestCa other;
  ASSERT_TRUE(test::makeTestCa(dir.path(), {"localhost"}, {"127.0.0.1"}, other));
  ::setenv("SSL_CERT_FILE", other.caCertFile.c_str(), 1);
  FakePop3Server::Options o = tls().serverOptions(true);
  o.certFile = tls().ca().certFile;  // without the authority behind it
  FakePop3Server srv(o);
  srv.line("+OK must not be read");
  srv.start();
  auto c = client("127.0.0.1", srv.port());
  c->FullSSL = true;
  EXPECT_FALSE(c->OpenAndLogin());
  const LoginFailure& f = c->failure();
  EXPECT_EQ(static_cast<int>(f.cause), static_cast<int>(LoginCause::certificateRefused));
  EXPECT_EQ(f.detail, "unable to get local issuer certificate");
  EXPECT_EQ(f.certificate.fingerprint.size(), 95u);
  EXPECT_EQ(f.certificate.subject, "CN=localhost");
  EXPECT_EQ(f.certificate.issuer, "CN=tarvex test authority");
  EXPECT_NE(f.certificate.notAfter.find("GMT"), std::string::npos) << f.certificate.notAfter;
  c->Sock().Disconnect();
  srv.waitDone(5000);
  EXPECT_EQ(srv.transcript(), std::vector<std::string>{});
}

// One bound covers the whole set-up: a greeting that trickles in, each byte within the
// per-wait timeout, still ends within it.
TEST(LoginCauses, TheSetUpBoundCoversTheGreeting) {
  FakePop3Server srv;
  for (const char ch : std::string("+OK slowly\r\n")) srv.send(std::string(1, ch)).stall(kTimeoutMs / 3);
  srv.start();
  auto c = client("127.0.0.1", srv.port());
  c->allowPlaintext = true;
  const auto t = Clock::now();
  EXPECT_FALSE(c->OpenAndLogin());
  EXPECT_LT(msSince(t), kTimeoutMs + kSlackMs);
  EXPECT_EQ(static_cast<int>(c->failure().cause), static_cast<int>(LoginCause::timedOut));
  EXPECT_EQ(c->failure().detail, "greeting");
}

// And over TLS, where the library reads many times inside one call: a handshake, or a
// greeting record after a quick handshake, whose bytes trickle in ends within it too.
TEST(LoginCauses, TheSetUpBoundCoversTlsThatTrickles) {
  ASSERT_TRUE(tls().ok()) << tls().error();
  tls().trustInProcess();
  struct Case {
    const char* what;
    int fastReads;  // the client's reads (its hello, then its Finished) before the trickle
    const char* detail;
  } const cases[] = {{"handshake", 0, "TLS handshake"}, {"greeting", 2, "greeting"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakePop3Server srv(tls().serverOptions(true));
    srv.line("+OK a greeting long enough to trickle for a while, byte after byte");
    srv.start();
    TrickleRelay relay(srv.port(), kTimeoutMs / 3, k.fastReads);
    ASSERT_NE(relay.port(), 0);
    auto c = client("127.0.0.1", relay.port());
    c->FullSSL = true;
    const auto t = Clock::now();
    EXPECT_FALSE(c->OpenAndLogin());
    EXPECT_LT(msSince(t), kTimeoutMs + kSlackMs);
    EXPECT_EQ(static_cast<int>(c->failure().cause), static_cast<int>(LoginCause::timedOut)) << c->Sock().errorText();
    EXPECT_EQ(c->failure().detail, k.detail);
    c->Sock().Disconnect();
  }
}

// In the private network: no route but loopback, and a name server that never answers.
class PrivateResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private namespaces need root";
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetNamespace(&why)) << why;
  }
};

TEST_F(PrivateResolver, ASilentResolverIsCutOffByTheTimeout) {
  // Bound but never read: queries go unanswered, as to a name server that is down.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  test::FileOverlay conf("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  ASSERT_EQ(conf.error(), "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second finds the first's lookup still under way
    auto c = client("mail.silent.test", 995);
    c->FullSSL = true;
    const auto t = Clock::now();
    EXPECT_FALSE(c->OpenAndLogin());
    const int64_t took = msSince(t);
    EXPECT_LT(took, kTimeoutMs + kSlackMs);
    EXPECT_GE(took, kTimeoutMs - 10);
    RecordProperty("silent_resolver_ms_" + std::to_string(round), std::to_string(took));
    EXPECT_EQ(static_cast<int>(c->failure().cause), static_cast<int>(LoginCause::resolverTimeout));
  }
  ::close(udp);
}

TEST_F(PrivateResolver, ANameThatDoesNotExistSaysSo) {
  test::FileOverlay nss("/etc/nsswitch.conf", "hosts: files\n");
  ASSERT_EQ(nss.error(), "");
  test::FileOverlay hosts("/etc/hosts", "127.0.0.1 localhost\n");
  ASSERT_EQ(hosts.error(), "");
  auto c = client("no-such-host.test", 995);
  EXPECT_FALSE(c->OpenAndLogin());
  EXPECT_EQ(static_cast<int>(c->failure().cause), static_cast<int>(LoginCause::nameNotResolved));
  EXPECT_EQ(c->failure().detail, "Name or service not known");
}

TEST_F(PrivateResolver, AnUnreachableNetworkSaysSo) {
  // The private network has a route to loopback only.
  auto c = client("198.51.100.7", 995);
  EXPECT_FALSE(c->OpenAndLogin());
  EXPECT_EQ(static_cast<int>(c->failure().cause), static_cast<int>(LoginCause::unreachable));
  EXPECT_EQ(c->failure().detail, "network unreachable");
}

}  // namespace
}  // namespace tarvex
