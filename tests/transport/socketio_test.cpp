// The TLS layer's reads over a real socket pair: records as they arrive in pieces of any size
// are handed out whole or in parts, never past the end of one record.
#include "transport/socketio.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/tcpblocksocket.h"

namespace tarvex {
namespace {

constexpr int32_t kWaitMs = 5000;
constexpr std::size_t kHeader = 5;

// A record of the given body length; the body bytes count up from seed.
std::string record(std::size_t length, unsigned seed) {
  std::string r = {'\x17', '\x03', '\x03', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  for (std::size_t i = 0; i < length; ++i) r += static_cast<char>((seed + i) & 0xff);
  return r;
}

TEST(SocketIoRecords, EveryPieceStaysInsideOneRecord) {
  // Empty and tiny bodies, one as long as a header, one beyond a read-ahead buffer.
  const std::vector<std::size_t> all = {0, 1, 4, 5, 300, 16401, 0, 65535, 17, 4096};
  const std::vector<std::size_t> small = {0, 1, 4, 5, 300, 2, 0, 9};
  struct Case {
    std::size_t piece;  // bytes per write by the peer; 0: all at once
    std::size_t ask;    // bytes asked for per read
    const std::vector<std::size_t>& lengths;
  };
  const std::vector<Case> cases = {{0, 100000, all}, {0, 7, all},        {4099, 100000, all},
                                   {70000, 5, all},  {1, 100000, small}, {3, 4096, small}};
  for (const Case& c : cases) {
    SCOPED_TRACE("piece " + std::to_string(c.piece) + ", ask " + std::to_string(c.ask));
    std::string wire;
    std::vector<std::size_t> ends;  // where each record ends on the wire
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      wire += record(c.lengths[i], static_cast<unsigned>(i * 31));
      ends.push_back(wire.size());
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    SocketIo io;
    io.fd = UniqueFd(fds[0]);
    std::thread peer([&wire, piece = c.piece, fd = fds[1]] {
      const std::size_t step = piece == 0 ? wire.size() : piece;
      for (std::size_t at = 0; at < wire.size();) {
        const ssize_t n = ::send(fd, wire.data() + at, std::min(step, wire.size() - at), MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        }
        // Small pieces arrive one by one while the reader waits; a full pipe drains.
        if (piece != 0 || n < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::close(fd);
    });
    std::string got;
    std::vector<char> dst(c.ask);
    std::size_t record = 0;
    bool inside = true;
    for (int i = 0; i < 200000 && got.size() < wire.size(); ++i) {
      const std::size_t n = io.readRecord(dst.data(), dst.size(), kWaitMs);
      if (n == 0) break;
      while (record < ends.size() && ends[record] <= got.size()) ++record;
      inside = inside && record < ends.size() && got.size() + n <= ends[record];
      got.append(dst.data(), n);
    }
    EXPECT_TRUE(inside) << "a read crossed the end of record " << record;
    EXPECT_TRUE(got == wire) << got.size() << " of " << wire.size() << " bytes";
    EXPECT_EQ(io.readRecord(dst.data(), dst.size(), kWaitMs), 0u);
    EXPECT_EQ(io.error, sockErrClosed);
    peer.join();
    io.close();
  }
}

TEST(SocketIoRecords, AHeaderCutShortByTheCloseIsNoRecord) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  SocketIo io;
  io.fd = UniqueFd(fds[0]);
  const std::string wire = record(2, 0) + record(9, 1).substr(0, kHeader - 2);
  ASSERT_EQ(::send(fds[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  ::close(fds[1]);
  char dst[64];
  ASSERT_EQ(io.readRecord(dst, sizeof dst, kWaitMs), kHeader + 2);
  EXPECT_EQ(std::string(dst, kHeader + 2), record(2, 0));
  EXPECT_EQ(io.readRecord(dst, sizeof dst, kWaitMs), 0u);
  EXPECT_EQ(io.error, sockErrClosed);
  io.close();
}

}  // namespace
}  // namespace tarvex
