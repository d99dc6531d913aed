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

// The TOP commands in flight in a run of TPop3Proxy events (without stamps), taken one at a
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

class TPop3Proxy {
 public:
  struct TOptions {
    uint16_t UpstreamPort = 0;        // server on 127.0.0.1
    // True: TLS with the client (CertFile/KeyFile) and with the server (TLS from the first
    // byte), the lines seen in plain text. False: bytes relayed untouched (no filter, no record).
    bool Terminate = true;
    std::string CertFile;             // PEM chain presented to the client
    std::string KeyFile;
    std::string UpstreamCaFile;       // checks the server's certificate when not empty
    int32_t OneWayDelayMs = 0;        // added to every piece of data in each direction
    bool RecordLines = false;         // keep every line, see Events()
    bool StampEvents = false;         // each event begins with the milliseconds since the start and a blank
    int32_t IdleMs = 30000;           // a connection silent this long both ways is closed
  };

  // Listens on 127.0.0.1 at once (Port() valid after construction; Error() tells failures).
  explicit TPop3Proxy(TOptions options);
  // Closes every connection and joins the threads.
  ~TPop3Proxy();
  TPop3Proxy(const TPop3Proxy&) = delete;
  TPop3Proxy& operator=(const TPop3Proxy&) = delete;

  uint16_t Port() const { return FPort; }
  const std::string& Error() const { return FError; }
  // From now on (connections started later too), the line "PIPELINING" (any case) is left
  // out of the data lines of CAPA replies. Needs Terminate.
  void SetDropPipelining(bool drop) { FDrop = drop; }
  // With RecordLines: "C:" + each client line and "S:" + each server line, without line
  // ends, in the order they reached the proxy (so a client line recorded before a server
  // line was sent before the client could have seen it).
  std::vector<std::string> Events() const;
  void ClearEvents();
  // Connections accepted so far.
  int Connections() const { return FConnections; }
  // Bytes received from clients so far, as they came (TLS records unless Terminate).
  uint64_t ClientBytes() const { return FClientBytes; }

 private:
  struct TConn;
  void acceptLoop();
  void serve(int clientFd);
  void record(std::string event);

  TOptions FOptions;
  int FListenFd = -1;
  int FStopPipe[2] = {-1, -1};
  uint16_t FPort = 0;
  std::string FError;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> FServerCtx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> FClientCtx{nullptr, SSL_CTX_free};
  std::atomic<bool> FDrop{false};
  std::atomic<int> FConnections{0};
  std::atomic<uint64_t> FClientBytes{0};
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  mutable std::mutex FMutex;
  std::vector<std::string> FEvents;
  std::vector<std::thread> FThreads;  // guarded by FMutex
  std::thread FAcceptThread;
};

}  // namespace tarvex::test
