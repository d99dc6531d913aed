// The scripted server's step table: steps given as data run as the builder methods'
// steps do, and a failure names the step that failed.
#include "support/fakeserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarvex::test {
namespace {

// Given to the servers as WaitMs and used for the client's poll and WaitDone, so neither end
// outwaits the other by much.
constexpr int32_t kWaitMs = 5000;

// A bare plain-text client: every wait bounded by kWaitMs.
class Client {
 public:
  // A failed connect resets fd_ to -1, which connected() reports and the destructor skips.
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
  // SIGPIPE that would kill the test program. The result is dropped on purpose, since the tests
  // judge by what comes back.
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string got;
    char buf[512];
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) or poll error (-1) also ends the loop, so the caller gets whatever arrived
    // until then and the comparison shows what is lacking.
    while (::poll(&p, 1, kWaitMs) == 1) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

TEST(FakeServerScript, StepTableRunsAsTheBuilderSteps) {
  FakePop3Server::Options o;
  o.waitMs = kWaitMs;
  FakePop3Server built(o);
  built.line("+OK hi").reply("CAPA", multiLineReply({"UIDL"})).stall(10).close();
  FakePop3Server table(o);
  table.addSteps({{StepKind::send, "+OK hi\r\n"},
                  {StepKind::expect, "CAPA"},
                  {StepKind::send, multiLineReply({"UIDL"})},
                  {StepKind::stall, {}, 10},
                  {StepKind::close}});
  ASSERT_EQ(table.steps().size(), built.steps().size());
  for (std::size_t i = 0; i < built.steps().size(); ++i) {
    EXPECT_EQ(table.steps()[i].kind, built.steps()[i].kind) << "step " << i;
    EXPECT_EQ(table.steps()[i].text, built.steps()[i].text) << "step " << i;
    EXPECT_EQ(table.steps()[i].ms, built.steps()[i].ms) << "step " << i;
  }

  table.start();
  Client c(table.port());
  ASSERT_TRUE(c.connected());
  c.send("CAPA\r\n");
  EXPECT_EQ(c.readAll(), "+OK hi\r\n+OK\r\nUIDL\r\n.\r\n");
  ASSERT_TRUE(table.waitDone(kWaitMs));
  EXPECT_EQ(table.failures(), std::vector<std::string>{});
  EXPECT_EQ(table.transcript(), std::vector<std::string>{"CAPA"});
}

TEST(FakeServerScript, MismatchNamesTheStepAndEndsTheScript) {
  FakePop3Server::Options o;
  o.waitMs = kWaitMs;
  FakePop3Server srv(o);
  srv.line("+OK hi").reply("USER u", "+OK\r\n").line("never sent");
  srv.start();
  Client c(srv.port());
  ASSERT_TRUE(c.connected());
  c.send("USER x\r\n");
  EXPECT_EQ(c.readAll(), "+OK hi\r\n");
  ASSERT_TRUE(srv.waitDone(kWaitMs));
  EXPECT_EQ(srv.failures(), std::vector<std::string>{"step 1 (expect): expected \"USER u\", got \"USER x\""});
}

}  // namespace
}  // namespace tarvex::test
