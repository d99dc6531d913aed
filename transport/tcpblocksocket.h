// A blocking TCP client connection with an optional TLS layer (OpenSSL), read line by line.
// Every failure is reported through ErrorCode(); nothing here throws or raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

// Non-zero values of ErrorCode() that are not an errno value of the failing system call.
enum SockError : int32_t {
  sockErrNone = 0,
  sockErrTimeout = -1,       // no data (or no progress) within the timeout
  sockErrClosed = -2,        // the peer closed the connection
  sockErrNotConnected = -3,  // the operation needs an open connection
  sockErrResolve = -4,       // the host or local address could not be resolved
  sockErrLineTooLong = -5,   // a line grew beyond MaxLineLength
  sockErrTls = -6,           // TLS set-up, handshake or certificate check failed
  sockErrTlsPlainData = -7,  // plain-text bytes were waiting when TLS was to start
  sockErrConnect = -8,       // no address of the host accepted the connection
};

class TTCPBlockSocket {
 public:
  TTCPBlockSocket();
  ~TTCPBlockSocket();
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  // Line ends CR LF, LF CR, lone LF and lone CR all end a line when on; when off only LF
  // ends a line and a CR right before it is removed.
  bool ConvertLineEnd = false;
  // Longest line ReceiveLine accepts, terminator excluded; 0 means no limit.
  std::size_t MaxLineLength = 0;
  // Bound in milliseconds for connecting (all addresses together), for the TLS handshake and
  // for each wait while sending; values below 1 mean 1.
  int32_t Timeout = 60000;

  // Closes the connection (TLS session included) if one is open; harmless when none is.
  void Disconnect();
  // Drops received bytes not yet handed out as lines.
  void DiscardInput();
  // Chooses the local address and port for the next ConnectTo; "0.0.0.0" with "0" means
  // any (no bind, so IPv6 targets work). Clears the error state first; an address that
  // does not resolve sets ErrorCode.
  void BindLocal(const std::string& address, const std::string& port);
  // Resolves host (name, IPv4 or IPv6 literal) and connects to one of its addresses within
  // Timeout for the whole connect (the name lookup keeps the resolver's own bounds). The
  // addresses race (Happy Eyeballs, RFC 8305): IPv6 and IPv4 take turns, IPv6 first; each
  // attempt has 250 ms alone before the next starts beside it, or none when it fails; the
  // first to connect wins and the others are closed. So a family whose route silently drops
  // packets costs 250 ms, not the timeout. On failure ErrorCode is sockErrTimeout when
  // Timeout passed first, else that of the last attempt to fail: an errno value such as
  // ECONNREFUSED, or sockErrResolve when the BindLocal address does not fit the family.
  // Remembers host for the certificate check.
  void ConnectTo(const std::string& host, const std::string& port);
  // Runs a TLS 1.2+ client handshake on the open connection: the chain must verify against
  // the default trusted authorities (SSL_CERT_FILE / SSL_CERT_DIR apply) and the
  // certificate must match TargetHost(). Fails, without starting, when received bytes are
  // still waiting (they could only be plain text planted before the handshake).
  void StartTlsClient();
  // Sends all bytes of text (through TLS when it is on), after any queued by queueText.
  // Sets ErrorCode on failure.
  void SendText(std::string_view text);
  // Hands text over without waiting, in one write (one TLS record up to 16 KB): what the
  // socket cannot take at once is written whenever it can while later reads wait for data,
  // or before the next SendText. So a pipelining caller never blocks on a peer that stopped
  // reading until its replies are read. Sets ErrorCode when the connection has failed.
  void queueText(std::string_view text);
  // Bytes received on this connection so far (after TLS).
  uint64_t receivedBytes() const;
  // Returns the next line without its terminator; each wait for data is bounded by
  // timeoutMs, restarting whenever data arrives. On timeout, a closed connection, a line
  // over MaxLineLength or any other failure sets ErrorCode and returns "".
  std::string ReceiveLine(int32_t timeoutMs);
  // ReceiveLine into line, reusing its storage; true when a line came. On failure line is
  // "" and ErrorCode is set as for ReceiveLine.
  bool receiveLineInto(std::string& line, int32_t timeoutMs);
  // ReceiveLine appended to the end of text, which is left as it was on failure; true when
  // a line came. Many lines can so be gathered in one buffer without a copy each.
  bool receiveLineAppend(std::string& text, int32_t timeoutMs);

  // 0 after a successful last operation; an errno value or a SockError otherwise.
  int32_t ErrorCode() const { return errorCode_; }
  // A short human-readable description of the last failure ("" after success).
  const std::string& errorText() const { return errorText_; }
  // The host given to the last ConnectTo.
  const std::string& TargetHost() const { return targetHost_; }
  // True while a connection is open.
  bool connected() const;
  // True once a TLS session runs on the connection.
  bool tlsActive() const;
  // The standard name of the TLS session's cipher suite; "" without one.
  std::string tlsCipherSuite() const;

 private:
  struct State;
  void resetError();
  void setError(int32_t code, std::string text);

  std::unique_ptr<State> state_;
  int32_t errorCode_ = 0;
  std::string errorText_;
  std::string targetHost_;
};

}  // namespace tarvex
