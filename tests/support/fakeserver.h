// A scripted POP3 server on loopback for faults a real server will not produce. It runs
// its script in a thread, plain or TLS, records every byte the client sends, and bounds
// every wait. Only for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace tarvex::test {

// Puts the calling process (threads and children started later) into a new, empty network
// namespace with loopback up, once per process; later calls do nothing. Needs root. Call
// it before starting threads (a fake server included): only the calling thread moves.
// Returns false and sets *why when it cannot be done.
bool enterPrivateNetNamespace(std::string* why = nullptr);

// A port of 127.0.0.1 where nothing listens: taken from the system and given back.
uint16_t closedPort();

// A socket (close-on-exec) listening on 127.0.0.1 at a port the system chose, which goes into
// port; -1 with errno set when that fails.
int listenOnLoopback(uint16_t& port, int backlog = 16);

// "+OK\r\n", each line dot-stuffed and ended by CR LF, then ".\r\n".
std::string multiLineReply(const std::vector<std::string>& lines, const std::string& status = "+OK");

// What one script step does; the builder methods of the same names add each kind.
enum class StepKind { send, expect, startTls, stall, close, accept, shutdown, cut, reset, flood, discard };

// One step as data, so a script can be written, kept and varied as a table.
struct ScriptStep {
  StepKind kind = StepKind::send;
  std::string text = {};  // send: the bytes exactly; expect: the command line, no line end
  int32_t ms = 0;         // stall: the pause
  std::size_t bytes = 0;  // flood: how many bytes in all
};

// "send", "expect", ...: for failure messages and test names.
const char* stepKindName(StepKind kind);

// The USER/PASS login of tarvex where no STLS comes first: greeting, CAPA, USER, PASS, the
// CAPA after the login and, when a listing is given, UIDL; FakePop3Server::login scripts it.
struct ScriptedLogin {
  std::string greeting = "+OK fake ready";
  std::vector<std::string> caps = {};  // CAPA's lines, before the login and, unless set below, after it
  std::optional<std::vector<std::string>> capsAfterLogin = {};
  std::string user = "u";
  std::string userReply = "+OK\r\n";
  std::string pass = "p";
  std::string passReply = "+OK\r\n";                     // a reply that is not +OK ends the script after it
  std::optional<std::vector<std::string>> listing = {};  // UIDL's lines
};

class FakePop3Server {
 public:
  // The answer to each client line after the last step.
  static constexpr const char* kNotScripted = "-ERR not scripted\r\n";

  struct Options {
    std::string address = "127.0.0.1";  // IPv4 or IPv6 literal to listen on
    uint16_t port = 0;                  // 0: chosen by the system, see port()
    bool tls = false;                   // TLS from the first byte on every connection
    std::string certFile;               // PEM certificate (chain) for TLS and StartTls
    std::string keyFile;                // PEM private key
    int32_t waitMs = 10000;             // bound for each wait (accept, read, write)
    // Non-zero: every send goes out in pieces of this many bytes, a short pause between,
    // so the client sees them in separate reads.
    std::size_t chunkBytes = 0;
  };

  // Listens at once (port() is valid after construction; listenError() tells failures).
  explicit FakePop3Server(Options options);
  FakePop3Server() : FakePop3Server(Options{}) {}
  // Stops the script, closes every socket and joins the thread.
  ~FakePop3Server();
  FakePop3Server(const FakePop3Server&) = delete;
  FakePop3Server& operator=(const FakePop3Server&) = delete;

  // Script steps, added before start(), run in order on the current connection. The first
  // connection is accepted before the first step.
  // Sends bytes exactly as given.
  FakePop3Server& send(std::string bytes);
  // Sends text + CR LF.
  FakePop3Server& line(const std::string& text);
  // Reads one command line and records it; a different command (or none) is recorded as a
  // failure and ends the script (the connection is closed).
  FakePop3Server& expect(const std::string& command);
  // expect(command), then send(replyBytes) exactly.
  FakePop3Server& reply(const std::string& command, std::string replyBytes);
  // The steps of a login as ScriptedLogin says.
  FakePop3Server& login(const ScriptedLogin& script);
  // Runs the server side of a TLS handshake on the current connection.
  FakePop3Server& startTls();
  // Sends nothing for ms milliseconds (ends early when the server stops).
  FakePop3Server& stall(int32_t ms);
  // Throws away what the client has sent and the script has not read, and all it sends
  // until ms pass without more: a server that takes one command at a time.
  FakePop3Server& discard(int32_t ms);
  // Closes the current connection.
  FakePop3Server& close();
  // Closes the current connection and accepts the next one (TLS when Tls is set).
  FakePop3Server& accept();
  // Faults that end the server's side of the connection. Shutdown sends TLS close_notify (on
  // TLS) and the TCP FIN; Cut sends the FIN alone, so a TLS stream ends without its
  // close_notify. After both the server keeps reading: the tail records whatever the
  // client still sends, answering nothing. Reset aborts the connection (TCP RST).
  FakePop3Server& shutdown();
  FakePop3Server& cut();
  FakePop3Server& reset();
  // Sends piece again and again, totalBytes in all (the last piece cut to fit), as a server
  // that never stops would; a client that hangs up ends it early, and that is no failure.
  FakePop3Server& flood(std::string piece, std::size_t totalBytes);
  // Any step or table of steps, as the builder methods would add them.
  FakePop3Server& addStep(ScriptStep step);
  FakePop3Server& addSteps(const std::vector<ScriptStep>& steps);
  // The script so far, in order.
  const std::vector<ScriptStep>& steps() const { return steps_; }

  // After the last step the server keeps recording what the client sends, answering each
  // line with kNotScripted (nothing after Shutdown or Cut), until the client closes or
  // WaitMs pass in silence.
  void start();
  // Waits up to ms for the script and its tail to end. True when it ended.
  bool waitDone(int32_t ms);

  uint16_t port() const { return port_; }
  const std::string& listenError() const { return listenError_; }
  // Every command line received so far, in order, without line ends, over all connections.
  std::vector<std::string> transcript() const;
  // Every byte received so far, exactly as sent by the client.
  std::string rawReceived() const;
  // Mismatches and failures of the script ("" entries never appear). Empty = as scripted.
  std::vector<std::string> failures() const;
  // Connections accepted so far.
  int connections() const;
  // True when the client closed a connection while the server was waiting for input.
  bool clientClosed() const;
  // The server name the client sent (SNI) in the last TLS handshake; "" when none.
  std::string serverName() const;

 private:
  struct Conn;
  void run();
  bool acceptOne(Conn& conn);
  bool readLine(Conn& conn, std::string& line);
  // Reads what has arrived into conn.buf, waiting until deadline; false on timeout or end.
  bool readMore(Conn& conn, std::chrono::steady_clock::time_point deadline);
  bool sendAll(Conn& conn, const std::string& bytes);
  bool tlsAccept(Conn& conn, const std::string& where);
  void fail(std::string what);
  bool stopping() const;

  Options options_;
  std::vector<ScriptStep> steps_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string listenError_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, SSL_CTX_free};

  mutable std::mutex mutex_;
  std::condition_variable doneCv_;
  bool done_ = false;
  bool stop_ = false;
  std::vector<std::string> transcript_;
  std::string raw_;
  std::vector<std::string> failures_;
  int connections_ = 0;
  bool clientClosed_ = false;
  std::string serverName_;
  std::thread thread_;
};

}  // namespace tarvex::test
