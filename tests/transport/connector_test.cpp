// How ConnectTo picks among a host's addresses: the order of the attempts, and the race
// itself over real sockets in a private network namespace, where one route silently drops
// packets and names resolve through a hosts file of the test's own.
#include "transport/connector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakeserver.h"
#include "support/privatenet.h"
#include "transport/tcpblocksocket.h"

namespace tarvex {
namespace {

using Clock = std::chrono::steady_clock;

// Well beyond what a connect over loopback beside one silent attempt takes, far below the
// 60 s timeout that trying the silent address alone would cost.
constexpr int64_t kQuickMs = 5000;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(AttemptOrder, FamiliesTakeTurnsIpv6FirstEachInResolverOrder) {
  // Addresses as family digit and name; the resolver's order, then the order of attempts.
  struct Case {
    std::string resolved;
    std::string tried;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"4a", "4a"},
      {"6a", "6a"},
      {"4a 6a", "6a 4a"},
      {"4a 4b 6a 6b", "6a 4a 6b 4b"},
      {"6a 6b 6c 4a", "6a 4a 6b 6c"},
      {"4a 4b 4c 6a", "6a 4a 4b 4c"},
      {"6a 4a 4b 6b 4c", "6a 4a 6b 4b 4c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("resolved " + c.resolved);
    std::vector<std::string> names;
    std::istringstream in(c.resolved);
    for (std::string name; in >> name;) names.push_back(name);
    std::vector<addrinfo> nodes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      nodes[i].ai_family = names[i][0] == '6' ? AF_INET6 : AF_INET;
      nodes[i].ai_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    std::string tried;
    for (const addrinfo* ai : attemptOrder(nodes.empty() ? nullptr : nodes.data())) {
      if (!tried.empty()) tried += ' ';
      tried += names[static_cast<std::size_t>(ai - nodes.data())];
    }
    EXPECT_EQ(tried, c.tried);
  }
}

// The kernel's count of TCP connects this network namespace has begun, both families.
long activeOpens() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(in, names)) {
    if (names.rfind("Tcp:", 0) == 0 && std::getline(in, values)) break;
  }
  std::istringstream n(names);
  std::istringstream v(values);
  std::string name;
  std::string value;
  while (n >> name && v >> value) {
    if (name == "ActiveOpens") return std::stol(value);
  }
  return -1;
}

// Sockets of this network namespace still waiting for the answer to their connect.
int connectsUnderWay() {
  int count = 0;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      std::string remote;
      std::string state;
      if (fields >> slot >> local >> remote >> state && state == "02") ++count;  // SYN_SENT
    }
  }
  return count;
}

// The addresses the system resolver gives for name, in its order, so a test knows its hosts
// file is the one read.
std::vector<std::string> resolved(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(name.c_str(), "110", &hints, &res) != 0) return addresses;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    addresses.emplace_back(text);
  }
  freeaddrinfo(res);
  return addresses;
}

// In the private network: 2001:db8::/64 and 192.0.2.0/24 lead to an interface that drops
// every packet, loopback works as usual.
class ConnectRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private network needs root";
    std::string why;
    ASSERT_TRUE(test::addSilentRoute(&why)) << why;
  }
};

TEST_F(ConnectRace, ASilentIpv6RouteDelaysTheConnectByOneAttemptOnly) {
  // The resolver gives IPv6 first here, as it does on most machines; attemptOrder's test
  // shows the other case.
  test::FileOverlay hosts("/etc/hosts", "127.0.0.1 race.test\n2001:db8::5 race.test\n");
  ASSERT_EQ(hosts.error(), "");
  ASSERT_EQ(resolved("race.test").size(), 2u) << "the hosts file of the test is not read";
  struct Case {
    const char* what;
    std::string bindTo;  // BindLocal's address; "" for any
    long attempts;       // connects begun
  };
  const std::vector<Case> cases = {
      {"any local address", "", 2},
      // The IPv6 attempt fails before a packet goes out, and the IPv4 one starts at once.
      {"bound to an IPv4 address", "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakePop3Server srv;
    srv.line("+OK over IPv4");
    srv.start();
    TTCPBlockSocket s;  // with the 60 s default timeout
    if (!c.bindTo.empty()) s.BindLocal(c.bindTo, "0");
    ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
    const long before = activeOpens();
    const auto t = Clock::now();
    s.ConnectTo("race.test", std::to_string(srv.port()));
    const int64_t took = msSince(t);
    ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
    EXPECT_LT(took, kQuickMs);
    RecordProperty(std::string("connect_ms ") + c.what, std::to_string(took));
    EXPECT_EQ(activeOpens() - before, c.attempts) << "the IPv6 address was not tried as it should be";
    EXPECT_EQ(connectsUnderWay(), 0) << "the losing attempt was left open";
    EXPECT_EQ(s.ReceiveLine(kQuickMs), "+OK over IPv4") << s.errorText();
  }
}

TEST_F(ConnectRace, EveryAddressRefusingFailsWithoutWaitingBetweenAttempts) {
  test::FileOverlay hosts("/etc/hosts",
                          "::1 refuse.test\n127.0.0.1 refuse.test\n127.0.0.2 refuse.test\n127.0.0.3 refuse.test\n");
  ASSERT_EQ(hosts.error(), "");
  ASSERT_EQ(resolved("refuse.test").size(), 4u) << "the hosts file of the test is not read";
  TTCPBlockSocket s;
  const long before = activeOpens();
  const auto t = Clock::now();
  s.ConnectTo("refuse.test", std::to_string(test::closedPort()));
  const int64_t took = msSince(t);
  EXPECT_EQ(s.ErrorCode(), ECONNREFUSED) << s.errorText();
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(activeOpens() - before, 4);
  // Waiting out the delay after each refusal would take three of them.
  EXPECT_LT(took, 3 * kAttemptDelayMs);
}

TEST_F(ConnectRace, AFailedAttemptLetsTheNextStartAtOnce) {
  // Tried in this order: silent, refused, silent, listening. The refusal comes while the
  // first attempt is still pending, and the third starts at once instead of after the delay.
  test::FileOverlay hosts("/etc/hosts",
                          "2001:db8::5 mix.test\n2001:db8::6 mix.test\n127.0.0.1 mix.test\n127.0.0.2 mix.test\n");
  ASSERT_EQ(hosts.error(), "");
  const std::vector<std::string> order = {"2001:db8::5", "2001:db8::6", "127.0.0.1", "127.0.0.2"};
  ASSERT_EQ(resolved("mix.test"), order) << "the hosts file of the test is not read as expected";
  test::FakePop3Server::Options o;
  o.address = "127.0.0.2";  // 127.0.0.1 refuses the same port
  test::FakePop3Server srv(o);
  srv.line("+OK fourth");
  srv.start();
  TTCPBlockSocket s;
  const long before = activeOpens();
  const auto t = Clock::now();
  s.ConnectTo("mix.test", std::to_string(srv.port()));
  const int64_t took = msSince(t);
  ASSERT_EQ(s.ErrorCode(), 0) << s.errorText();
  EXPECT_EQ(activeOpens() - before, 4);
  // Two delays (before the refused attempt and before the last one), not a third.
  EXPECT_LT(took, 2 * kAttemptDelayMs + kAttemptDelayMs / 2);
  EXPECT_EQ(s.ReceiveLine(kQuickMs), "+OK fourth") << s.errorText();
}

TEST_F(ConnectRace, OneTimeoutBoundsEveryAttempt) {
  test::FileOverlay hosts("/etc/hosts", "2001:db8::5 silent.test\n2001:db8::6 silent.test\n192.0.2.5 silent.test\n");
  ASSERT_EQ(hosts.error(), "");
  ASSERT_EQ(resolved("silent.test").size(), 3u) << "the hosts file of the test is not read";
  constexpr int32_t kTimeoutMs = 1000;  // a timeout for each attempt would take three
  TTCPBlockSocket s;
  s.Timeout = kTimeoutMs;
  const long before = activeOpens();
  const auto t = Clock::now();
  s.ConnectTo("silent.test", "110");
  const int64_t took = msSince(t);
  EXPECT_EQ(s.ErrorCode(), sockErrTimeout) << s.errorText();
  EXPECT_FALSE(s.connected());
  EXPECT_GE(took, kTimeoutMs - 20);
  EXPECT_LT(took, 2 * kTimeoutMs);
  EXPECT_EQ(activeOpens() - before, 3) << "every address gets its attempt within the timeout";
  EXPECT_EQ(connectsUnderWay(), 0) << "an attempt was left open";
}

}  // namespace
}  // namespace tarvex
