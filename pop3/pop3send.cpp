#include "pop3/pop3send.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "pop3/sasl.h"
#include "strtools/ascii.h"

namespace tarvex {

namespace {

constexpr int32_t kPop3Timeout = 60000;
constexpr const char* kPop3Port = "110";
constexpr const char* kCrLf = "\r\n";
// Reply storage kept from reply to reply: capacity above kKeptBytes is given back when it is
// more than kSlackFactor times what the reply used, so a long listing does not pin its memory
// for the short replies after it.
constexpr std::size_t kKeptBytes = 256 * 1024;
constexpr std::size_t kSlackFactor = 4;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Time stamp of a greeting: "<" + the text between the first "<" and the next ">" with
// bytes up to 32 trimmed at both ends + ">", or "" when that changes nothing.
[[gnu::cold]] std::string greetingTimeStamp(const std::string& greeting) {
  const std::size_t lt = greeting.find('<');
  if (lt == std::string::npos) return {};
  const std::string_view after = std::string_view(greeting).substr(lt + 1);
  std::string_view inner = after.substr(0, after.find('>'));
  while (!inner.empty() && static_cast<unsigned char>(inner.front()) <= 32) inner.remove_prefix(1);
  while (!inner.empty() && static_cast<unsigned char>(inner.back()) <= 32) inner.remove_suffix(1);
  if (inner == after) return {};
  std::string ts;
  ts.reserve(inner.size() + 2);
  ts += '<';
  ts += inner;
  ts += '>';
  return ts;
}

}  // namespace

[[gnu::cold]] std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

[[gnu::cold]] TPOP3Send::TPOP3Send() {
  // Only LF ends a line (a CR before it goes with it). A server dot-stuffs only lines that
  // begin after a line end of its own, so if a lone CR in a mail ended a line, a mail holding
  // CR "." CR LF would end the reply early and pass its own text off as the next reply.
  sock_.ConvertLineEnd = false;
  Timeout = kPop3Timeout;
  TargetPort = kPop3Port;
}

TPOP3Send::~TPOP3Send() = default;

int32_t TPOP3Send::ReadReply(bool multi) { return readReplyWithin(multi, kMultiLineLimit); }

void TPOP3Send::loseSession() { lost_ = true; }

TPOP3Send::Status TPOP3Send::readStatus(bool challengeAllowed) {
  if (lost_) {
    resultString_.clear();
    return Status::lost;
  }
  sock_.MaxLineLength = kStatusLineLimit;
  if (!sock_.receiveLineInto(resultString_, Timeout)) {
    loseSession();
    return Status::lost;
  }
  if (resultString_.compare(0, 3, "+OK") == 0) return Status::ok;
  if (resultString_.compare(0, 4, "-ERR") == 0) return Status::err;
  if (challengeAllowed && (resultString_ == "+" || resultString_.compare(0, 2, "+ ") == 0)) return Status::challenge;
  // Neither answer: a data line of an earlier reply or no POP3 at all. Whatever follows
  // cannot be matched to a command.
  loseSession();
  return Status::lost;
}

int32_t TPOP3Send::readReplyWithin(bool multi, std::size_t limit) {
  // A listing sent ahead with CAPA is its own command's alone. Any other reply comes after
  // it on the wire, so the listing is read and dropped first, not taken for that reply.
  while (ahead_ != Ahead::none) {
    ahead_ = ahead_ == Ahead::uidlList ? Ahead::list : Ahead::none;
    readNextReply(true, kListingLimit);
  }
  return readNextReply(multi, limit);
}

int32_t TPOP3Send::readNextReply(bool multi, std::size_t limit) {
  // Data lines go from the transport straight into the one buffer of FullResult, which the
  // last reply leaves behind: a walk over many replies of similar size allocates nothing.
  fullResult_.clear();
  int32_t result = readStatus(false) == Status::ok ? 1 : 0;
  if (multi && result == 1) {
    sock_.MaxLineLength = kReplyLineLimit;
    std::size_t budget = limit;
    for (;;) {
      std::string& text = fullResult_.openLine();
      const std::size_t start = text.size();
      if (!sock_.receiveLineAppend(text, Timeout)) {
        loseSession();
        break;
      }
      const std::string_view line = fullResult_.openText();
      if (line == ".") {
        fullResult_.dropOpenLine();
        break;
      }
      const std::size_t cost = line.size() + kStoredLineCost;
      if (cost > budget) {
        fullResult_.dropOpenLine();
        loseSession();
        break;
      }
      budget -= cost;
      if (!line.empty() && line[0] == '.') text.erase(start, 1);
      fullResult_.closeLine();
    }
  }
  if (!multi && result == 1) {
    const std::size_t blank = resultString_.find(' ');
    fullResult_.push_back(std::string_view(resultString_).substr(blank == std::string::npos ? 0 : blank + 1));
  }
  fullResult_.releaseSlack(kKeptBytes, kSlackFactor);
  if (lost_) result = 0;
  resultCode_ = result;
  return result;
}

PackedLines TPOP3Send::takeFullResult() {
  PackedLines lines = std::exchange(fullResult_, {});
  lines.releaseSlack(0, 1);
  return lines;
}

void TPOP3Send::takeFullResult(PackedLines& lines) {
  lines.swap(fullResult_);
  fullResult_.clear();
}

void TPOP3Send::clearResult() {
  resultCode_ = 0;
  resultString_.clear();
  fullResult_.clear();
}

bool TPOP3Send::sendOrEnd(std::initializer_list<std::string_view> lines) {
  if (sendLines(lines)) return true;
  // A command the connection could not carry ends the session; one refused for its text
  // does not.
  if (sendBroken_) loseSession();
  clearResult();
  return false;
}

bool TPOP3Send::sendLines(std::initializer_list<std::string_view> lines) {
  if (lost_ || sendBroken_) return false;
  std::string out;
  for (const std::string_view text : lines) {
    // A user name or password from outside could otherwise smuggle further commands.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
    out.reserve(out.size() + text.size() + 2);
    out += text;
    out += kCrLf;
  }
  sock_.SendText(out);
  if (sock_.ErrorCode() != 0) {
    sendBroken_ = true;
    return false;
  }
  return true;
}

bool TPOP3Send::SendCommand(std::string_view text, bool multi) {
  return sendCommandWithin(text, multi, kMultiLineLimit);
}

bool TPOP3Send::sendCommandWithin(std::string_view text, bool multi, std::size_t limit) {
  if (!sendOrEnd({text})) return false;
  return readReplyWithin(multi, limit) == 1;
}

[[gnu::cold]] bool TPOP3Send::OpenConnection() {
  lost_ = false;
  sendBroken_ = false;
  sock_.Disconnect();
  sock_.DiscardInput();
  sock_.Timeout = Timeout;
  openStep_ = OpenStep::bind;
  sock_.BindLocal(IPInterface, "0");
  if (sock_.ErrorCode() != 0) return false;
  openStep_ = OpenStep::connect;
  sock_.ConnectTo(TargetHost, TargetPort);
  if (sock_.ErrorCode() != 0) return false;
  openStep_ = OpenStep::tls;
  if (FullSSL) sock_.StartTlsClient();
  return sock_.ErrorCode() == 0;
}

[[gnu::cold]] bool TPOP3Send::SendStls() {
  if (!SendCommand("STLS", false)) return false;
  sock_.StartTlsClient();
  if (sock_.ErrorCode() == 0) return true;
  loseSession();
  return false;
}

[[gnu::cold]] bool TPOP3Send::upgrade() {
  if (SendStls()) return true;
  if (resultCode_ == 1) return failFromSocket("TLS handshake");
  return failReply(LoginCause::stlsRefused, "STLS");
}

[[gnu::cold]] bool TPOP3Send::SendCapa() {
  capabilityList_.clear();
  const bool ok = SendCommand("CAPA", true);
  if (ok) capabilityList_ = fullResult_.toStringList();
  return ok;
}

[[gnu::cold]] bool TPOP3Send::sendCapaWithUidl(bool withList) {
  capabilityList_.clear();
  const bool sent = withList ? sendOrEnd({"CAPA", "UIDL", "LIST"}) : sendOrEnd({"CAPA", "UIDL"});
  if (!sent) return false;
  const bool ok = ReadReply(true) == 1;
  // Set once the CAPA reply is read: the next replies on the wire are the listings.
  ahead_ = withList ? Ahead::uidlList : Ahead::uidl;
  if (ok) capabilityList_ = fullResult_.toStringList();
  return ok;
}

[[gnu::cold]] std::string TPOP3Send::LookupCapability(std::string_view key) const {
  for (const auto& line : capabilityList_) {
    if (startsWithNoCase(line, key)) return line;
  }
  return {};
}

[[gnu::cold]] bool TPOP3Send::listsCapability(std::string_view keyword, bool parametersMayFollow) const {
  return std::any_of(capabilityList_.begin(), capabilityList_.end(), [&](const std::string& line) {
    return startsWithNoCase(line, keyword) &&
           (line.size() == keyword.size() || (parametersMayFollow && line[keyword.size()] == ' '));
  });
}

[[gnu::cold]] bool TPOP3Send::pipelines() const {
  switch (pipelining) {
    case PipelineUse::always: return true;
    case PipelineUse::never: return false;
    case PipelineUse::whenListed: return hasCapability("PIPELINING");
  }
  return false;
}

[[gnu::cold]] bool TPOP3Send::AuthenticateUserPass() {
  if (!pipelines()) {
    if (!SendCommand("USER " + UserName, false)) return false;
    return SendCommand("PASS " + Password, false);
  }
  // One round trip instead of two. A refused USER still has its PASS answered, which is
  // read so that nothing is left in flight; the login fails all the same.
  if (!sendOrEnd({"USER " + UserName, "PASS " + Password})) return false;
  const bool user = ReadReply(false) == 1;
  if (lost_) return false;
  std::string userRefusal = user ? std::string() : resultString_;
  const bool pass = ReadReply(false) == 1;
  if (user || lost_) return pass;
  // The refusal that decided is USER's, whatever PASS got.
  resultCode_ = 0;
  resultString_ = std::move(userRefusal);
  fullResult_.clear();
  return false;
}

[[gnu::cold]] bool TPOP3Send::offersSasl(SaslMechanism mechanism) const {
  const std::string line = LookupCapability("SASL ");
  std::string_view names = std::string_view(line).substr(std::min(line.size(), sizeof "SASL" - 1));
  for (;;) {
    const std::size_t start = names.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    names.remove_prefix(start);
    const std::size_t end = std::min(names.find(' '), names.size());
    if (equalsNoCase(names.substr(0, end), saslName(mechanism))) return true;
    names.remove_prefix(end);
  }
}

[[gnu::cold]] bool TPOP3Send::authenticateSasl(SaslMechanism mechanism) {
  saslFailure_.clear();
  clearResult();
  // The mechanism list may change with STLS; the capability list is the latest one.
  if (!offersSasl(mechanism) || !sock_.tlsActive()) return false;

  SaslExchange exchange(mechanism, {UserName, Password, TargetHost, TargetPort});
  if (!sendOrEnd({exchange.command()})) return false;
  for (;;) {
    const Status status = readStatus(true);
    if (status != Status::challenge) {
      resultCode_ = status == Status::ok ? 1 : 0;
      return status == Status::ok;
    }
    const std::string_view challenge =
        std::string_view(resultString_).substr(std::min<std::size_t>(2, resultString_.size()));
    if (exchange.responseSent()) {
      const std::optional<std::string> text = base64Decode(challenge);
      saslFailure_ = text ? *text : std::string(challenge);
    }
    const std::optional<std::string> answer = exchange.answer(challenge);
    if (!answer) {
      loseSession();
      return false;
    }
    if (!sendOrEnd({*answer})) return false;
  }
}

[[gnu::cold]] bool TPOP3Send::AuthenticateApop() {
  std::string digest = md5Hex(timeStamp_ + Password);
  if (digest.empty()) {
    clearResult();
    return false;
  }
  return SendCommand("APOP " + UserName + " " + digest, false);
}

[[gnu::cold]] bool TPOP3Send::fail(LoginCause cause, std::string detail) {
  failure_.cause = cause;
  failure_.detail = std::move(detail);
  return false;
}

[[gnu::cold]] bool TPOP3Send::failFromSocket(std::string_view step) {
  const int32_t code = sock_.ErrorCode();
  std::string text = sock_.errorText();
  switch (code) {
    case sockErrResolve: return fail(LoginCause::nameNotResolved, std::move(text));
    case sockErrResolveTimeout: return fail(LoginCause::resolverTimeout);
    case sockErrTimeout: return fail(LoginCause::timedOut, std::string(step));
    case sockErrNotTls: return fail(LoginCause::plainTextOnTlsPort);
    case sockErrCertificate:
      fail(LoginCause::certificateRefused, std::move(text));
      failure_.certificate = sock_.peerCertificate();
      return false;
    case sockErrTlsPlainData:
      // On a TLS port a server that greets in plain text may do so before the hello goes out.
      if (FullSSL) return fail(LoginCause::plainTextOnTlsPort);
      return fail(LoginCause::tlsFailed, std::move(text));
    case sockErrTls: return fail(LoginCause::tlsFailed, std::move(text));
    case ECONNREFUSED: return fail(LoginCause::refused);
    case EHOSTUNREACH:
    case EHOSTDOWN: return fail(LoginCause::unreachable, "host unreachable");
    case ENETUNREACH:
    case ENETDOWN: return fail(LoginCause::unreachable, "network unreachable");
    default: return fail(LoginCause::connectionLost, std::move(text));
  }
}

[[gnu::cold]] bool TPOP3Send::failReply(LoginCause refusal, std::string_view step) {
  if (lost_ && sock_.ErrorCode() == sockErrTimeout) return fail(LoginCause::timedOut, std::string(step));
  if (lost_) return fail(LoginCause::connectionLost, sock_.ErrorCode() != 0 ? sock_.errorText() : resultString_);
  return fail(refusal, resultString_);
}

[[gnu::cold]] bool TPOP3Send::connectAndGreet() {
  timeStamp_.clear();
  ahead_ = Ahead::none;
  if (!OpenConnection()) {
    if (openStep_ == OpenStep::bind) return fail(LoginCause::localAddress, sock_.errorText());
    return failFromSocket(openStep_ == OpenStep::tls ? "TLS handshake" : "connect");
  }
  if (ReadReply(false) != 1) {
    if (!lost_) return fail(LoginCause::greetingRefused, resultString_);
    return sock_.ErrorCode() == sockErrTimeout ? fail(LoginCause::timedOut, "greeting") : fail(LoginCause::noGreeting);
  }
  // The set-up bound ends with the greeting: each reply after it has a timeout of its own.
  sock_.setUpDone();
  timeStamp_ = greetingTimeStamp(resultString_);
  return true;
}

// A refused CAPA only means no upgrade; a lost one ends the login like any lost reply.
[[gnu::cold]] bool TPOP3Send::secureAndListCapabilities(bool& upgraded) {
  upgraded = false;
  const bool capa = SendCapa();
  if (lost_) return failReply(LoginCause::connectionLost, "CAPA");
  capaRefusal_ = capa ? std::string() : resultString_;
  if (capa && AutoTLS && !LookupCapability("STLS").empty()) {
    if (!upgrade()) return false;
    upgraded = true;
    SendCapa();
    if (lost_) return failReply(LoginCause::connectionLost, "CAPA");
  }
  return requestUtf8IfOffered();
}

// Some servers will not take USER after a refused APOP, hence the fresh connection.
[[gnu::cold]] bool TPOP3Send::retryWithoutApop(bool upgraded) {
  if (!connectAndGreet()) return false;
  if (upgraded) {
    // The fresh connection must be as protected as the first before the password goes.
    if (!SendCapa()) return failReply(LoginCause::noStls, "CAPA");
    if (LookupCapability("STLS").empty()) return fail(LoginCause::noStls);
    if (!upgrade()) return false;
    SendCapa();
    if (lost_) return failReply(LoginCause::connectionLost, "CAPA");
  }
  return requestUtf8IfOffered();
}

// RFC 6856: after "UTF8" the server keeps raw 8-bit header bytes as they are, where some
// otherwise replace the whole message by a notice. Only a lost reply stops the login.
[[gnu::cold]] bool TPOP3Send::requestUtf8IfOffered() {
  // The capability may carry parameters ("UTF8 USER").
  if (listsCapability("UTF8", true)) SendCommand("UTF8", false);
  return !lost_ || failReply(LoginCause::connectionLost, "UTF8");
}

[[gnu::cold]] bool TPOP3Send::OpenAndLogin() {
  failure_ = {};
  plaintextLogin_ = false;
  bool upgraded = false;
  if (connectAndGreet() && secureAndListCapabilities(upgraded)) {
    if (login(upgraded)) return true;
    if (failure_.cause == LoginCause::none) failReply(LoginCause::loginRefused, "login");
  }
  // A login the client itself gave up (no TLS, a mechanism not offered) leaves no "+OK" of
  // an earlier command as if it were the login's answer.
  if (resultCode_ == 1) clearResult();
  return false;
}

[[gnu::cold]] bool TPOP3Send::loginSasl(SaslMechanism mechanism) {
  if (!sock_.tlsActive()) return fail(LoginCause::saslUnavailable, "SASL logins are made only over TLS");
  if (!offersSasl(mechanism)) {
    return fail(LoginCause::saslUnavailable, "the server does not list SASL " + std::string(saslName(mechanism)));
  }
  return authenticateSasl(mechanism);
}

[[gnu::cold]] bool TPOP3Send::login(bool upgraded) {
  if (const std::optional<SaslMechanism> sasl = authMechanism(AuthType).sasl) return loginSasl(*sasl);
  // Without TLS a path that deleted STLS from the CAPA reply would read the password (or
  // try the APOP digest against a dictionary): nothing secret goes unless asked for.
  if (!sock_.tlsActive()) {
    if (!allowPlaintext) return fail(LoginCause::noStls, capaRefusal_);
    plaintextLogin_ = true;
  }
  if (AuthType == POP3AuthLogin) return AuthenticateUserPass();
  if (timeStamp_.empty()) return AuthType == POP3AuthAll ? AuthenticateUserPass() : fail(LoginCause::loginRefused);
  if (AuthenticateApop()) return true;
  // A lost reply is no refusal: the server may have taken it, so nothing is tried again.
  // The fresh connection is made for APOP alone too, as it always was.
  if (lost_) return false;
  const std::string apopRefusal = resultString_;
  if (!retryWithoutApop(upgraded)) return false;
  if (AuthType != POP3AuthAll) return fail(LoginCause::loginRefused, apopRefusal);
  return AuthenticateUserPass();
}

bool TPOP3Send::readAhead(Ahead command, bool& ok) {
  if (command == Ahead::uidl) {
    if (ahead_ != Ahead::uidl && ahead_ != Ahead::uidlList) return false;
    ahead_ = ahead_ == Ahead::uidlList ? Ahead::list : Ahead::none;
  } else {
    if (ahead_ == Ahead::none) return false;
    if (ahead_ == Ahead::uidlList) {
      // The UIDL listing comes first on the wire; nobody asked for it, so it goes.
      ahead_ = Ahead::list;
      readNextReply(true, kListingLimit);
    }
    if (ahead_ != Ahead::list) return false;
    ahead_ = Ahead::none;
  }
  ok = readNextReply(true, kListingLimit) == 1;
  return true;
}

bool TPOP3Send::SendUidl(int32_t msgNum) {
  if (msgNum == 0) {
    bool ok = false;
    if (readAhead(Ahead::uidl, ok)) return ok;
    return sendCommandWithin("UIDL", true, kListingLimit);
  }
  return SendCommand("UIDL " + std::to_string(msgNum), false);
}

[[gnu::cold]] bool TPOP3Send::sendList() {
  bool ok = false;
  if (readAhead(Ahead::list, ok)) return ok;
  return sendCommandWithin("LIST", true, kListingLimit);
}

bool TPOP3Send::SendTop(int32_t msgNum, int32_t lines) {
  return SendCommand("TOP " + std::to_string(msgNum) + " " + std::to_string(lines), true);
}

[[gnu::cold]] bool TPOP3Send::SendDele(int32_t msgNum) { return SendCommand("DELE " + std::to_string(msgNum), false); }

bool TPOP3Send::queueTops(std::span<const int32_t> msgNums, int32_t lines) {
  if (lost_ || sendBroken_) return false;
  // Appended rather than " " + ...: GCC 12 at -O3 reports a false overlap in the prefix insert.
  std::string tail = " ";
  tail += std::to_string(lines);
  tail += kCrLf;
  std::string text;
  text.reserve(msgNums.size() * (tail.size() + sizeof "TOP 2147483647"));
  for (const int32_t n : msgNums) {
    text += "TOP ";
    text += std::to_string(n);
    text += tail;
  }
  sock_.queueText(text);
  if (sock_.ErrorCode() == 0) return true;
  sendBroken_ = true;
  return false;
}

bool TPOP3Send::readTopReply() { return ReadReply(true) == 1; }

[[gnu::cold]] bool TPOP3Send::SendQuit() {
  const bool ok = SendCommand("QUIT", false);
  sock_.Disconnect();
  return ok;
}

}  // namespace tarvex
