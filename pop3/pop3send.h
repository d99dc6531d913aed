// POP3 client: greeting and APOP time stamp, TLS from the first byte or by STLS, APOP,
// USER/PASS or SASL (AUTH), CAPA, UTF8, UIDL, TOP, DELE and QUIT; TOP commands may go ahead
// pipelined.
// No operation throws; each reports success as a Boolean (or ResultCode()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pop3/authmechanisms.h"
#include "pop3/sasl.h"
#include "strtools/packedlines.h"
#include "strtools/stringlist.h"
#include "transport/certificate.h"
#include "transport/tcpblocksocket.h"

namespace tarvex {

// Connection settings shared by network clients.
class TNetClient {
 public:
  std::string TargetHost = "127.0.0.1";
  std::string TargetPort = "0";
  std::string IPInterface = "0.0.0.0";  // local address to bind; "0.0.0.0" = any
  // Milliseconds: one bound for setting a connection up (name lookup, connect, greeting, TLS
  // handshake), then one for each wait for a reply and each wait while sending.
  int32_t Timeout = 5000;
  std::string UserName;
  std::string Password;
};

// Why OpenAndLogin failed, as a value: what the caller reports, and what a caller that
// tries again can tell apart (a refused password from a server that is not up yet).
enum class LoginCause : uint8_t {
  none,
  localAddress,        // IPInterface could not be used; detail: why
  nameNotResolved,     // detail: the resolver's words
  resolverTimeout,     // the resolver gave no answer within the timeout
  refused,             // the server's host refused the connection
  unreachable,         // detail: which of host or network
  timedOut,            // detail: the step that waited ("connect", "greeting", "TLS handshake")
  noGreeting,          // the connection closed, or something other than POP3 came, first
  greetingRefused,     // detail: the "-ERR" greeting
  plainTextOnTlsPort,  // the server answered the TLS hello in plain text
  tlsFailed,           // detail: what the TLS library said
  certificateRefused,  // detail: the verify result in words; certificate: the server's
  stlsRefused,         // detail: the reply to STLS
  noStls,              // no TLS to log in over; detail: the refused CAPA's reply, "" when
                       // CAPA did not list STLS
  loginRefused,        // detail: the server's reply (RFC 2449/3206 codes such as [IN-USE])
  saslUnavailable,     // the SASL mechanism is not listed, or the connection has no TLS
  connectionLost,      // detail: the transport's words
};

struct LoginFailure {
  LoginCause cause = LoginCause::none;
  std::string detail;
  CertificateInfo certificate;  // for certificateRefused
};

// When commands may go ahead of their replies: only when the server lists PIPELINING
// (RFC 2449), always (for servers that take it without saying so), or never.
enum class PipelineUse : uint8_t { whenListed, always, never };

class TPOP3Send : public TNetClient {
 public:
  TPOP3Send();
  // Frees the transport; sends nothing (the caller sends QUIT first).
  ~TPOP3Send();
  TPOP3Send(const TPOP3Send&) = delete;
  TPOP3Send& operator=(const TPOP3Send&) = delete;

  TPOP3AuthType AuthType = POP3AuthAll;
  bool AutoTLS = false;  // upgrade a plain connection with STLS when the server lists it
  bool FullSSL = false;  // TLS from the first byte
  // Whether USER/PASS or APOP may go over a connection without TLS. Off, a login that found
  // no TLS sends nothing secret and fails with LoginCause::noStls.
  bool allowPlaintext = false;
  PipelineUse pipelining = PipelineUse::whenListed;

  // 1 after a reply whose status line begins with "+OK", else 0.
  int32_t ResultCode() const { return resultCode_; }
  // Status line of the last reply without its line end ("" when none could be read).
  const std::string& ResultString() const { return resultString_; }
  // Data lines of the last reply (dot-unstuffed); for a single-line reply the status text.
  // They lie in one buffer (PackedLines) that the next reply refills: views taken from it
  // hold until the next command.
  const PackedLines& FullResult() const { return fullResult_; }
  // Moves the data lines of the last reply out, cut to their size, leaving FullResult
  // empty: a caller that keeps a long listing in another form need not hold two copies.
  PackedLines takeFullResult();
  // Moves the data lines of the last reply into lines and keeps the storage lines had for
  // the next reply (FullResult is empty until then): a walk that hands every reply on this
  // way neither copies nor allocates it.
  void takeFullResult(PackedLines& lines);
  // APOP time stamp of the greeting, angle brackets included; "" when it had none.
  const std::string& TimeStamp() const { return timeStamp_; }
  // Lines of the last successful CAPA reply.
  const TStringList& CapabilityList() const { return capabilityList_; }
  // Whether a line of the capability list is word, whole (ASCII case ignored).
  bool hasCapability(std::string_view word) const { return listsCapability(word, false); }
  // Whether commands go ahead now: by pipelining and the last capability list.
  bool pipelines() const;
  // The decoded text of the last challenge that reported a failed SASL login (a JSON
  // object from OAuth servers); "" when there was none.
  const std::string& saslFailure() const { return saslFailure_; }
  TTCPBlockSocket& Sock() { return sock_; }
  const TTCPBlockSocket& Sock() const { return sock_; }

  // Why the last OpenAndLogin failed; cause none after one that succeeded.
  const LoginFailure& failure() const { return failure_; }
  // Whether the last OpenAndLogin sent a password or an APOP digest without TLS.
  bool plaintextLogin() const { return plaintextLogin_; }

  // True once the session is over: the transport failed (closed, reset, timeout, TLS error,
  // a reply over the size limits) or a status line began with neither "+OK" nor "-ERR", so
  // the stream is out of step. From then on no command is sent and no reply is waited for;
  // only OpenConnection starts afresh. A whole "-ERR" reply does not end the session.
  bool sessionLost() const { return lost_; }

  // Reads one reply: the status line, then (multi and "+OK") data lines up to ".".
  // Returns 1 for "+OK" with no transport error, else 0; lines read before an error stay.
  // A status line over kStatusLineLimit bytes, a data line over kReplyLineLimit or a
  // multi-line reply over kMultiLineLimit (a UIDL listing: kListingLimit) is a transport
  // failure. Returns 0 at once, reading nothing, when the session is lost.
  int32_t ReadReply(bool multi);
  // Sends text + CR LF and reads the reply; true when ReadReply gave 1. Text holding CR, LF
  // or NUL is not sent and the command fails (ResultCode 0, empty ResultString/FullResult).
  bool SendCommand(std::string_view text, bool multi);
  // Closes any earlier connection, binds IPInterface, connects, runs TLS when FullSSL.
  // Does not read the greeting. True when the transport reports no error.
  bool OpenConnection();
  // Connects, reads the greeting, upgrades with STLS when AutoTLS and offered, and logs in
  // (APOP with a USER/PASS fallback on a fresh connection, or SASL, per AuthType). When
  // commands may go ahead, USER and PASS go in one write. Without TLS nothing secret is
  // sent unless allowPlaintext. On failure, failure() says why.
  bool OpenAndLogin();
  // "STLS" then the TLS handshake; false when refused or the handshake fails.
  bool SendStls();
  // "CAPA"; on success CapabilityList() holds the reply lines (so does FullResult()).
  bool SendCapa();
  // "CAPA" and "UIDL" (and "LIST" when withList) in one write; reads the CAPA reply as
  // SendCapa does, and the next SendUidl(0) (then sendList) reads its listing without
  // sending the command again. Any other reply read first reads the listings ahead of it
  // and drops them, and SendUidl(0) or sendList then asks again.
  bool sendCapaWithUidl(bool withList = false);
  // First capability line that begins with key (ASCII case ignored), as received; or "".
  std::string LookupCapability(std::string_view key) const;
  bool AuthenticateUserPass();
  // AUTH with the mechanism (UserName, Password, TargetHost, TargetPort): true once the
  // server says +OK. Sends nothing when the mechanism is not on the SASL capability line
  // or the connection has no TLS.
  bool authenticateSasl(SaslMechanism mechanism);
  // Whether the SASL capability line lists the mechanism (ASCII case ignored).
  bool offersSasl(SaslMechanism mechanism) const;
  // "APOP user digest", the digest being lower-case hex MD5 of TimeStamp() + Password.
  bool AuthenticateApop();
  // "UIDL" (multi-line) for 0, else "UIDL n" (single line).
  bool SendUidl(int32_t msgNum);
  // "LIST" (multi-line): "number size" of every message.
  bool sendList();
  // "TOP n lines" (multi-line).
  bool SendTop(int32_t msgNum, int32_t lines);
  // "DELE n".
  bool SendDele(int32_t msgNum);
  // Pipelining: "TOP n lines" for each of msgNums, all in one write, without reading the
  // replies and without waiting for the socket: what it cannot take now goes while later
  // replies are read (TTCPBlockSocket::queueText), so any number of replies may be in flight.
  // False when the transport reports a send error; then nothing more is sent, but the
  // replies already in flight can still be read (a later read failure ends the session).
  bool queueTops(std::span<const int32_t> msgNums, int32_t lines);
  // Reads the next reply of a TOP sent with queueTops (replies come in command order),
  // by the ReadReply(multi) rules; true when it gave 1.
  bool readTopReply();
  // "QUIT", then disconnects whatever the reply; true when the reply was "+OK".
  bool SendQuit();

  // Reply size limits, in bytes. Each stored data line also counts kStoredLineCost, so that a
  // flood of empty lines is bounded like one of long lines.
  static constexpr std::size_t kStatusLineLimit = 64 * 1024;
  static constexpr std::size_t kReplyLineLimit = 16 * 1024 * 1024;
  static constexpr std::size_t kMultiLineLimit = 64 * 1024 * 1024;
  static constexpr std::size_t kListingLimit = 256 * 1024 * 1024;
  static constexpr std::size_t kStoredLineCost = 32;

 private:
  // Sends each line + CR LF, all in one write, unless one holds CR, LF or NUL (then false,
  // nothing sent); false too when the session is lost or an earlier send failed. A send
  // error sets sendBroken_.
  bool sendLines(std::initializer_list<std::string_view> lines);
  // sendLines, and on failure the result cleared and, when the connection could not carry
  // the lines, the session ended.
  bool sendOrEnd(std::initializer_list<std::string_view> lines);
  // ResultCode 0, no status line, no data lines.
  void clearResult();
  // Reads the listings still ahead and drops them, then the reply (readNextReply).
  int32_t readReplyWithin(bool multi, std::size_t limit);
  // Reads the next reply on the wire, whoever's it is.
  int32_t readNextReply(bool multi, std::size_t limit);
  // SendCommand with limit in place of kMultiLineLimit.
  bool sendCommandWithin(std::string_view text, bool multi, std::size_t limit);
  // Whether a line of the capability list is keyword alone or, when parametersMayFollow,
  // keyword, a blank and its parameters (ASCII case ignored). Unlike LookupCapability, a
  // longer word that begins with keyword is not it.
  bool listsCapability(std::string_view keyword, bool parametersMayFollow) const;
  // "UTF8" when the capability list offers it; false only when its reply was lost.
  bool requestUtf8IfOffered();
  // The login steps of OpenAndLogin.
  bool connectAndGreet();
  bool secureAndListCapabilities(bool& upgraded);
  bool retryWithoutApop(bool upgraded);
  bool login(bool upgraded);
  bool loginSasl(SaslMechanism mechanism);
  // SendStls, setting failure() when it fails.
  bool upgrade();
  // Sets failure() and returns false.
  bool fail(LoginCause cause, std::string detail = {});
  // fail() with the cause the transport's last error stands for; step names a timeout.
  bool failFromSocket(std::string_view step);
  // fail() for a reply that did not come (lost) or came as "-ERR" (refusal).
  bool failReply(LoginCause refusal, std::string_view step);
  // Reads a status line; "+" alone or "+ text" is a SASL challenge only when challengeAllowed.
  enum class Status : uint8_t { ok, err, challenge, lost };
  Status readStatus(bool challengeAllowed);
  // Ends the session: nothing more is sent or read on this connection.
  void loseSession();

  // Members in this order so destruction frees Sock, CapabilityList, FullResult.
  int32_t resultCode_ = 0;
  std::string resultString_;
  PackedLines fullResult_;
  std::string timeStamp_;
  TStringList capabilityList_;
  TTCPBlockSocket sock_;
  bool lost_ = false;
  bool sendBroken_ = false;
  // Listings sent with the last CAPA whose replies are still to be read, in wire order.
  enum class Ahead : uint8_t { none, uidl, uidlList, list };
  Ahead ahead_ = Ahead::none;
  // Reads the reply of the listing command sent ahead, when it is next on the wire (the
  // ones before it read and dropped): true, with the reply's result in ok. False when
  // no such reply is in flight.
  bool readAhead(Ahead command, bool& ok);
  std::string saslFailure_;
  LoginFailure failure_;
  bool plaintextLogin_ = false;
  std::string capaRefusal_;  // the status line of the login's refused CAPA; "" when answered
  // The step of OpenConnection that ran last, so a failure can be told by its step.
  enum class OpenStep : uint8_t { bind, connect, tls };
  OpenStep openStep_ = OpenStep::bind;
};

// Lower-case hex MD5 (RFC 1321) of the bytes of text.
std::string md5Hex(std::string_view text);

}  // namespace tarvex
