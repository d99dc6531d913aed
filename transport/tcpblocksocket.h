// A blocking TCP client connection with an optional TLS layer (OpenSSL), read line by line.
// Every failure is reported through ErrorCode(); nothing here throws or raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/certificate.h"
#include "transport/sockerror.h"

namespace tarvex {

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
  // Bound in milliseconds for setting a connection up (see ConnectTo) and for each wait
  // while sending; values below 1 mean 1.
  int32_t Timeout = 60000;

  // Which server certificates later handshakes accept (the system's authorities until set).
  void setTrust(const TlsTrust& trust);
  // The certificate the server presented in the last handshake, accepted or not; empty
  // when there was none.
  const CertificateInfo& peerCertificate() const;

  // Closes the connection (TLS session included) if one is open; harmless when none is.
  void Disconnect();
  // Drops received bytes not yet handed out as lines.
  void DiscardInput();
  // Chooses the local address and port for the next ConnectTo; "0.0.0.0" with "0" means
  // any (no bind, so IPv6 targets work). Clears the error state first; an address that
  // does not resolve sets ErrorCode.
  void BindLocal(const std::string& address, const std::string& port);
  // Resolves host (name, IPv4 or IPv6 literal) and connects to one of its addresses. One
  // bound of Timeout, started here, covers the name lookup, the connect, and then every
  // handshake and every wait for data until setUpDone(): what a server has to answer before
  // it can be told from one that is not there. The addresses race (Happy Eyeballs, RFC 8305): IPv6 and IPv4 take turns,
  // IPv6 first; each attempt has 250 ms alone before the next starts beside it, or none when it fails; the first to
  // connect wins and the others are closed. So a family whose route silently drops packets costs 250 ms, not the
  // timeout. On failure ErrorCode is sockErrTimeout when Timeout passed first, else that of the last attempt to fail:
  // an errno value such as ECONNREFUSED, or sockErrResolve when the BindLocal address does not fit the family. A lookup
  // that does not end within the bound is cancelled: sockErrResolveTimeout. Remembers host for the certificate check.
  void ConnectTo(const std::string& host, const std::string& port);
  // Ends the set-up bound of ConnectTo: from now on only each wait's own timeout applies.
  void setUpDone();
  // Runs a TLS 1.2+ client handshake on the open connection: the chain must verify against
  // the trusted authorities (by default the system's; SSL_CERT_FILE / SSL_CERT_DIR apply)
  // and the certificate must match TargetHost(), unless a pin of setTrust decides. A
  // refused certificate is sockErrCertificate, a peer that answers in plain text
  // sockErrNotTls. Fails, without starting, when received bytes are still waiting (they
  // could only be plain text planted before the handshake).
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
