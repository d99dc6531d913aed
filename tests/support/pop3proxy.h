// A POP3 proxy on loopback for tests and benchmarks: it delays each direction by a fixed
// time (a round trip of twice that), and, when it ends TLS itself, can drop the
// "PIPELINING" line from CAPA replies and record every line in the order it saw them.
// Each connection runs in its own thread; every wait is bounded. Only for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace tarvex::test {

// The TOP commands in flight in a run of Pop3Proxy events (without stamps), taken one at a
// time: a TOP seen from the client is pending until its whole reply has come from the server.
// Every reply seen while a TOP is pending belongs to the oldest one.
class TopsInFlight {
 public:
  void add(std::string_view event);
  std::size_t pending() const { return pending_; }
  // The largest pending() so far.
  std::size_t most() const { return most_; }

 private:
  std::size_t pending_ = 0;
  std::size_t most_ = 0;
  bool inData_ = false;  // inside the data lines of the oldest pending reply
};

class Pop3Proxy {
 public:
  struct Options {
    uint16_t upstreamPort = 0;  // server on 127.0.0.1
    // True: TLS with the client (certFile/keyFile) and with the server (TLS from the first
    // byte), the lines seen in plain text. False: bytes relayed untouched (no filter, no record).
    bool terminate = true;
    std::string certFile;  // PEM chain presented to the client
    std::string keyFile;
    std::string upstreamCaFile;  // checks the server's certificate when not empty
    int32_t oneWayDelayMs = 0;   // added to every piece of data in each direction
    // Each direction carries at most this many bytes a second (0: no cap), as a link of that
    // rate would: data waits for what went before it, then takes its time on the line.
    int64_t bytesPerSecond = 0;
    bool recordLines = false;  // keep every line, see events()
    bool stampEvents = false;  // each event begins with the milliseconds since the start and a blank
    int32_t idleMs = 30000;    // a connection silent this long both ways is closed
  };

  // Listens on 127.0.0.1 at once (port() valid after construction; error() tells failures).
  explicit Pop3Proxy(Options options);
  // Closes every connection and joins the threads.
  ~Pop3Proxy();
  Pop3Proxy(const Pop3Proxy&) = delete;
  Pop3Proxy& operator=(const Pop3Proxy&) = delete;

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // From now on (connections started later too), the line "PIPELINING" (any case) is left
  // out of the data lines of CAPA replies. Needs Terminate.
  void setDropPipelining(bool drop) { drop_ = drop; }
  // With RecordLines: "C:" + each client line and "S:" + each server line, without line
  // ends, in the order they reached the proxy (so a client line recorded before a server
  // line was sent before the client could have seen it).
  std::vector<std::string> events() const;
  void clearEvents();
  // Connections accepted so far.
  int connections() const { return connections_; }
  // Bytes received from clients so far, as they came (TLS records unless Terminate).
  uint64_t clientBytes() const { return clientBytes_; }
  // Bytes received from the server so far, likewise.
  uint64_t serverBytes() const { return serverBytes_; }

 private:
  void acceptLoop();
  void serve(int clientFd);
  void record(std::string event);

  Options options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string error_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> serverCtx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> clientCtx_{nullptr, SSL_CTX_free};
  std::atomic<bool> drop_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> clientBytes_{0};
  std::atomic<uint64_t> serverBytes_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::thread acceptThread_;
};

}  // namespace tarvex::test
