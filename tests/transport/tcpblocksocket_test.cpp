// The transport over real loopback sockets and real TLS, against the scripted fake server.
#include "transport/tcpblocksocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/fakeserver.h"
#include "support/longlines.h"
#include "support/testca.h"
#include "support/tlsenv.h"

namespace tarvex {
namespace {

using test::FakePop3Server;
using Clock = std::chrono::steady_clock;

constexpr int32_t kWaitMs = 5000;     // generous bound where nothing should time out
constexpr int32_t kShortMs = 200;     // timeout used by the timeout tests
constexpr int32_t kTooLongMs = 3000;  // a timeout test that takes this long has failed

// The steady clock does not jump when the system time is set, and the cast rounds down to whole
// milliseconds: 199.9 ms elapsed gives 199.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Reads lines until the transport reports an error; returns them and that error.
std::vector<std::string> readAll(TTCPBlockSocket& s, int32_t& error) {
  std::vector<std::string> lines;
  // The count ends the loop even if the transport never reports an error; error is then 0 and the
  // caller's check for SockErrClosed fails, instead of the test hanging.
  for (int i = 0; i < 1000; ++i) {
    std::string l = s.ReceiveLine(kWaitMs);
    // An empty string is also a valid line, so the error code, not the text, tells the end; it has
    // to be read before the line is kept.
    if (s.ErrorCode() != 0) break;
    lines.push_back(l);
  }
  error = s.ErrorCode();
  return lines;
}

void connect(TTCPBlockSocket& s, const FakePop3Server& srv, const std::string& host = "127.0.0.1") {
  s.Timeout = kWaitMs;
  s.ConnectTo(host, std::to_string(srv.port()));
  ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
}

TEST(TcpBlockSocket, LineEndsWholeAndByteByByte) {
  struct Case {
    std::string bytes;
    bool convert;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\n\rc\nd\re\r\n", true, {"a", "b", "c", "d", "e"}},
      {"\r\n\r\n\n\r", true, {"", "", ""}},
      {"x\n\ny\r\rz\r\n", true, {"x", "", "y", "", "z"}},
      {"one\r\ntwo", true, {"one"}},  // an unterminated tail is no line
      {std::string("n\0ul\r\n", 6), true, {std::string("n\0ul", 4)}},
      {"a\r\nb\rc\n\n", false, {"a", "b\rc", ""}},
      {"a\rb\rc\r\rd\ne\n\rf\r", true, {"a", "b", "c", "", "d", "e", "f"}},  // lone CRs before a far LF
  };
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE("case " + std::to_string(i) + ", chunk " + std::to_string(chunk));
      FakePop3Server::Options o;
      o.chunkBytes = chunk;
      FakePop3Server srv(o);
      srv.send(cases[i].bytes).close();
      srv.start();
      TTCPBlockSocket s;
      s.ConvertLineEnd = cases[i].convert;
      connect(s, srv);
      int32_t err = 0;
      EXPECT_EQ(readAll(s, err), cases[i].lines);
      EXPECT_EQ(err, sockErrClosed);
    }
  }
}

TEST(TcpBlockSocket, LongLinesAcrossManyReadsKeepEveryByte) {
  // Lengths around the read block and buffer sizes, one far beyond them, then short lines
  // again, every terminator kind in turn, so line ends land on every kind of read boundary.
  const std::vector<std::size_t> lengths = {0,     1,  70,    16383, 16384,  16385, 32767, 32768,
                                            32769, 70, 65536, 3,     200000, 0,     70,    16384};
  const auto [bytes, lines] = test::longLines(lengths);
  for (std::size_t chunk : {std::size_t{0}, std::size_t{4093}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FakePop3Server::Options o;
    o.chunkBytes = chunk;
    FakePop3Server srv(o);
    srv.send(bytes).close();
    srv.start();
    TTCPBlockSocket s;
    s.ConvertLineEnd = true;
    connect(s, srv);
    int32_t err = 0;
    const auto got = readAll(s, err);
    ASSERT_EQ(got.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(got[i] == lines[i]) << "line " << i;
    EXPECT_EQ(err, sockErrClosed);
  }
}

TEST(TcpBlockSocket, ReceiveLineIntoReusesTheStringAndClearsItOnFailure) {
  FakePop3Server srv;
  srv.send("first line\r\nsecond\r\n").close();
  srv.start();
  TTCPBlockSocket s;
  s.ConvertLineEnd = true;
  connect(s, srv);
  std::string line(100, 'x');
  EXPECT_TRUE(s.receiveLineInto(line, kWaitMs));
  EXPECT_EQ(line, "first line");
  EXPECT_TRUE(s.receiveLineInto(line, kWaitMs));
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(s.receiveLineInto(line, kWaitMs));
  EXPECT_EQ(line, "");
  EXPECT_EQ(s.ErrorCode(), sockErrClosed);
}

TEST(TcpBlockSocket, ReadTimesOutButSteadyDataKeepsTheWaitAlive) {
  FakePop3Server::Options o;
  o.chunkBytes = 1;
  FakePop3Server srv(o);
  const std::string slow(300, 'x');  // one byte every few ms: longer in total than the timeout
  srv.send("+OK\r\n").send(slow + "\r\n").stall(kTooLongMs * 2);
  srv.start();
  TTCPBlockSocket s;
  connect(s, srv);
  EXPECT_EQ(s.ReceiveLine(kShortMs), "+OK");
  constexpr int32_t kPerWaitMs = 400;  // far above the pause between bytes, below their sum
  auto t = Clock::now();
  EXPECT_EQ(s.ReceiveLine(kPerWaitMs), slow) << s.errorText();
  EXPECT_EQ(s.ErrorCode(), 0);
  EXPECT_GT(msSince(t), kPerWaitMs) << "the line came too fast to show the restarting bound";

  t = Clock::now();
  EXPECT_EQ(s.ReceiveLine(kShortMs), "");
  EXPECT_EQ(s.ErrorCode(), sockErrTimeout);
  EXPECT_GE(msSince(t), kShortMs - 20);
  EXPECT_LT(msSince(t), kTooLongMs);
}

TEST(TcpBlockSocket, MaxLineLength) {
  // Whole, byte by byte, and with the long line spread over many reads.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FakePop3Server::Options o;
    o.chunkBytes = chunk;
    FakePop3Server srv(o);
    srv.send("0123456789\r\n01234567890\r\n").close();
    srv.start();
    TTCPBlockSocket s;
    s.ConvertLineEnd = true;
    s.MaxLineLength = 10;
    connect(s, srv);
    EXPECT_EQ(s.ReceiveLine(kWaitMs), "0123456789");
    EXPECT_EQ(s.ReceiveLine(kWaitMs), "");
    EXPECT_EQ(s.ErrorCode(), sockErrLineTooLong);
  }
  FakePop3Server::Options o;
  o.chunkBytes = 5000;
  FakePop3Server srv(o);
  srv.send(std::string(40000, 'x') + "\r\n").close();
  srv.start();
  TTCPBlockSocket s;
  s.ConvertLineEnd = true;
  s.MaxLineLength = 32768;
  connect(s, srv);
  EXPECT_EQ(s.ReceiveLine(kWaitMs), "");
  EXPECT_EQ(s.ErrorCode(), sockErrLineTooLong);
}

TEST(TcpBlockSocket, SendsEveryByteAndNoSigpipeOnAClosedPeer) {
  FakePop3Server srv;
  srv.expect("first").close();
  srv.start();
  TTCPBlockSocket s;
  connect(s, srv);
  // Big enough to need several writes.
  std::string big(4 << 20, 'y');
  big.insert(0, "first\r\n");
  ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
  s.SendText(big);
  ASSERT_TRUE(srv.waitDone(kWaitMs));
  EXPECT_EQ(srv.transcript().front(), "first");
  for (int i = 0; i < 20 && s.ErrorCode() == 0; ++i) s.SendText(big);
  EXPECT_NE(s.ErrorCode(), 0);
  ::signal(SIGPIPE, SIG_IGN);
}

// Both sides write far more than the socket buffers hold before either reads: handed over
// with queueText, the client's bytes wait in its queue instead of blocking it, and go while
// it reads the server's, so neither side stalls.
void queuedTextDoesNotWaitForAPeerThatIsNotReading(const FakePop3Server::Options& options, bool tls) {
  constexpr std::size_t kLines = 4000;
  const std::string body(4000, 'q');
  std::string theirs;
  std::string ours;
  for (std::size_t i = 0; i < kLines; ++i) {
    theirs += std::to_string(i) + body + "\r\n";
    ours += std::to_string(i) + body + "\r\n";
  }
  FakePop3Server srv(options);
  srv.line("+OK").send(theirs);
  for (std::size_t i = 0; i < kLines; ++i) srv.expect(std::to_string(i) + body);
  srv.reply("QUIT", "+OK bye\r\n");
  srv.start();
  TTCPBlockSocket s;
  s.ConvertLineEnd = true;
  connect(s, srv, tls ? "localhost" : "127.0.0.1");
  if (tls) {
    s.StartTlsClient();
    ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
  }
  ASSERT_EQ(s.ReceiveLine(kWaitMs), "+OK");
  const auto t = Clock::now();
  s.queueText(ours);
  EXPECT_EQ(s.ErrorCode(), 0) << s.errorText();
  EXPECT_LT(msSince(t), kTooLongMs);
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::string line = s.ReceiveLine(kWaitMs);
    ASSERT_EQ(s.ErrorCode(), 0) << "line " << i << ": " << s.errorText();
    ASSERT_TRUE(line == std::to_string(i) + body) << "line " << i;
  }
  s.SendText("QUIT\r\n");
  EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK bye") << s.errorText();
  EXPECT_EQ(s.receivedBytes(), theirs.size() + std::string("+OK\r\n+OK bye\r\n").size());
  s.Disconnect();
  ASSERT_TRUE(srv.waitDone(kWaitMs));
  EXPECT_TRUE(srv.failures().empty()) << srv.failures().front();
  EXPECT_EQ(srv.transcript().size(), kLines + 1);
}

TEST(TcpBlockSocket, QueuedTextDoesNotWaitForAPeerThatIsNotReading) {
  queuedTextDoesNotWaitForAPeerThatIsNotReading({}, false);
}

TEST(TcpBlockSocket, ConnectFailuresAndLocalBinding) {
  TTCPBlockSocket s;
  s.Timeout = kWaitMs;
  // A port nobody listens on: take one from the system and close it again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  s.ConnectTo("127.0.0.1", std::to_string(ntohs(a.sin_port)));
  EXPECT_EQ(s.ErrorCode(), ECONNREFUSED);
  EXPECT_FALSE(s.connected());

  s.BindLocal("not an address", "0");
  EXPECT_NE(s.ErrorCode(), 0);
  s.BindLocal("0.0.0.0", "0");
  EXPECT_EQ(s.ErrorCode(), 0);

  FakePop3Server srv;
  srv.line("+OK bound");
  srv.start();
  s.BindLocal("127.0.0.1", "0");
  ASSERT_EQ(s.ErrorCode(), 0);
  s.ConnectTo("127.0.0.1", std::to_string(srv.port()));
  ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
  EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK bound");

  s.Disconnect();
  s.Disconnect();  // harmless twice
  EXPECT_EQ(s.ReceiveLine(kShortMs), "");
  EXPECT_EQ(s.ErrorCode(), sockErrNotConnected);
  s.StartTlsClient();
  EXPECT_EQ(s.ErrorCode(), sockErrNotConnected);
}

TEST(TcpBlockSocket, ConnectIsBoundedByTheTimeout) {
  // A listener whose queue is full drops further connection requests, so connect hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TTCPBlockSocket s;
  s.Timeout = kShortMs;
  const auto t = Clock::now();
  s.ConnectTo("127.0.0.1", std::to_string(ntohs(a.sin_port)));
  const auto took = msSince(t);
  for (int f : fillers) ::close(f);
  ::close(lfd);
  if (s.ErrorCode() == 0) GTEST_SKIP() << "this kernel accepted beyond the listen queue";
  EXPECT_EQ(s.ErrorCode(), sockErrTimeout) << s.errorText();
  EXPECT_LT(took, kTooLongMs);
}

TEST(TcpBlockSocket, Ipv6Loopback) {
  FakePop3Server::Options o;
  o.address = "::1";
  FakePop3Server srv(o);
  if (!srv.listenError().empty()) GTEST_SKIP() << "no IPv6 loopback here: " << srv.listenError();
  srv.line("+OK six");
  srv.start();
  TTCPBlockSocket s;
  connect(s, srv, "::1");
  EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK six");
}

class TlsTest : public ::testing::Test {
 protected:
  static const test::TlsTestEnv& tls() { return test::TlsTestEnv::shared(); }
  // This runs before each test because VerificationFailures points SSL_CERT_FILE at other
  // authorities; without it a later test would inherit that trust. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    ASSERT_TRUE(tls().ok()) << tls().error();
    tls().trustInProcess();
  }
  FakePop3Server::Options tlsOptions(bool implicit) const { return tls().serverOptions(implicit, kWaitMs); }
};

TEST_F(TlsTest, TrustedCertificateCarriesLinesBothWays) {
  // By name the client also tries ::1 first, where nothing listens.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    FakePop3Server srv(tlsOptions(true));
    srv.line("+OK secret greeting").reply("CAPA", "+OK\r\nX\r\n.\r\n");
    srv.start();
    TTCPBlockSocket s;
    s.ConvertLineEnd = true;
    s.Timeout = kWaitMs;
    s.ConnectTo(host, std::to_string(srv.port()));
    ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
    s.StartTlsClient();
    ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
    EXPECT_TRUE(s.tlsActive());
    EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK secret greeting");
    s.SendText("CAPA\r\n");
    EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK");
    EXPECT_EQ(s.ReceiveLine(kWaitMs), "X");
    EXPECT_EQ(s.ReceiveLine(kWaitMs), ".");
    s.Disconnect();
    ASSERT_TRUE(srv.waitDone(kWaitMs));
    EXPECT_TRUE(srv.failures().empty()) << srv.failures().front();
    // The server name goes out for host names only.
    EXPECT_EQ(srv.serverName(), host == "localhost" ? "localhost" : "");
  }
}

TEST_F(TlsTest, QueuedRecordsDoNotWaitForAPeerThatIsNotReading) {
  // TLS has to be implicit here: the shared body starts it before reading the greeting.
  queuedTextDoesNotWaitForAPeerThatIsNotReading(tlsOptions(true), true);
}

TEST_F(TlsTest, VerificationFailures) {
  test::TempDir otherDir{"tarvex-tls-other"};
  test::TestCa other;  // its certificate names only mail.test
  ASSERT_TRUE(test::makeTestCa(otherDir.path(), {"mail.test"}, {}, other));
  struct Case {
    const char* what;
    std::string host;  // connected to and checked
    const test::TestCa* served;
    std::string trusted;
  };
  const std::vector<Case> cases = {
      {"untrusted authority", "127.0.0.1", &tls().ca(), other.caCertFile},
      {"host name not in the certificate", "localhost", &other, other.caCertFile},
      {"IP address not in the certificate", "127.0.0.1", &other, other.caCertFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
    auto o = tlsOptions(true);
    o.certFile = c.served->chainFile;
    o.keyFile = c.served->keyFile;
    FakePop3Server srv(o);
    srv.line("+OK must not be read");
    srv.start();
    TTCPBlockSocket s;
    s.Timeout = kWaitMs;
    s.ConnectTo(c.host, std::to_string(srv.port()));
    ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
    s.StartTlsClient();
    EXPECT_NE(s.ErrorCode(), 0);
    EXPECT_FALSE(s.tlsActive());
    EXPECT_EQ(s.ErrorCode(), sockErrCertificate) << s.errorText();
    // What the user needs to check the certificate, though it was refused.
    EXPECT_EQ(s.peerCertificate().fingerprint.size(), 95u) << s.errorText();
  }
}

TEST_F(TlsTest, PlainTextServerAndSilentServerFailWithinTheTimeout) {
  {
    // A plain server that waits for a command reads the hello as garbage and hangs up.
    FakePop3Server srv;
    srv.expect("CAPA");
    srv.start();
    TTCPBlockSocket s;
    connect(s, srv);
    s.Timeout = kShortMs;  // the hello may hold no line end, then the server just waits
    s.StartTlsClient();
    EXPECT_NE(s.ErrorCode(), 0);
  }
  {
    // A plain server that greets at once: its bytes are waiting when TLS is to start.
    FakePop3Server srv;
    srv.line("+OK plain");
    srv.start();
    TTCPBlockSocket s;
    connect(s, srv);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.StartTlsClient();
    EXPECT_NE(s.ErrorCode(), 0);
  }
  {
    FakePop3Server srv;
    srv.stall(kTooLongMs * 2);
    srv.start();
    TTCPBlockSocket s;
    connect(s, srv);
    s.Timeout = kShortMs;
    const auto t = Clock::now();
    s.StartTlsClient();
    EXPECT_EQ(s.ErrorCode(), sockErrTimeout) << s.errorText();
    EXPECT_LT(msSince(t), kTooLongMs);
  }
}

// A peer that resets the connection before the hello lost it; it sent no plain text.
TEST_F(TlsTest, AResetBeforeTheHelloIsALostConnection) {
  uint16_t port = 0;
  const int listener = test::listenOnLoopback(port, 1);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  TTCPBlockSocket s;
  s.Timeout = kWaitMs;
  s.ConnectTo("127.0.0.1", std::to_string(port));
  ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
  // Closed with a zero linger: a reset, which loopback delivers before close returns.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(accepted);
  ::close(listener);
  s.StartTlsClient();
  EXPECT_EQ(s.ErrorCode(), ECONNRESET) << s.errorText();
  EXPECT_FALSE(s.tlsActive());
}

TEST_F(TlsTest, UpgradeRefusesPlainBytesWaitingBehindTheReply) {
  struct Case {
    const char* what;
    std::vector<std::string> sends;  // with a pause between them
    bool ok;
  };
  const std::vector<Case> cases = {
      {"clean reply", {"+OK go\r\n"}, true},
      {"CR LF split over two reads", {"+OK go\r", "\n"}, true},
      {"planted line in the same segment", {"+OK go\r\n-ERR planted\r\n"}, false},
      {"planted line just after", {"+OK go\r\n", "+OK planted\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePop3Server srv(tlsOptions(false));
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      if (i > 0) srv.stall(50);
      srv.send(c.sends[i]);
    }
    srv.startTls().line("+OK inside");
    srv.start();
    TTCPBlockSocket s;
    s.ConvertLineEnd = true;
    connect(s, srv);
    EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK go");
    // Give late bytes time to arrive, as a man in the middle would arrange.
    if (!c.ok || c.sends.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(c.ok ? 0 : 100));
    s.StartTlsClient();
    if (c.ok) {
      ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
      EXPECT_EQ(s.ReceiveLine(kWaitMs), "+OK inside");
    } else {
      EXPECT_EQ(s.ErrorCode(), sockErrTlsPlainData);
      EXPECT_FALSE(s.tlsActive());
      s.Disconnect();
      ASSERT_TRUE(srv.waitDone(kWaitMs));
      EXPECT_EQ(srv.rawReceived(), "") << "nothing may go out after a refused upgrade";
    }
  }
}

}  // namespace
}  // namespace tarvex
