#include "pop3/pop3send.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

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
std::string greetingTimeStamp(const std::string& greeting) {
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

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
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

TPOP3Send::TPOP3Send() {
  sock_.ConvertLineEnd = true;
  Timeout = kPop3Timeout;
  TargetPort = kPop3Port;
}

TPOP3Send::~TPOP3Send() = default;

int32_t TPOP3Send::ReadReply(bool multi) { return readReply(multi, kMultiLineLimit); }

void TPOP3Send::loseSession() { lost_ = true; }

int32_t TPOP3Send::readReply(bool multi, std::size_t limit) {
  // Data lines go from the transport straight into the one buffer of FullResult, which the
  // last reply leaves behind: a walk over many replies of similar size allocates nothing.
  int32_t result = 0;
  fullResult_.clear();
  if (lost_) {
    resultString_.clear();
  } else {
    sock_.MaxLineLength = kStatusLineLimit;
    if (!sock_.ReceiveLineInto(resultString_, Timeout)) {
      loseSession();
    } else if (resultString_.compare(0, 3, "+OK") == 0) {
      result = 1;
    } else if (resultString_.compare(0, 4, "-ERR") != 0) {
      // Neither answer: a data line of an earlier reply or no POP3 at all. Whatever follows
      // cannot be matched to a command.
      loseSession();
    }
  }
  if (multi && result == 1) {
    sock_.MaxLineLength = kReplyLineLimit;
    std::size_t budget = limit;
    for (;;) {
      std::string& text = fullResult_.OpenLine();
      const std::size_t start = text.size();
      if (!sock_.ReceiveLineAppend(text, Timeout)) {
        loseSession();
        break;
      }
      const std::string_view line = fullResult_.OpenText();
      if (line == ".") {
        fullResult_.DropOpenLine();
        break;
      }
      const std::size_t cost = line.size() + kStoredLineCost;
      if (cost > budget) {
        fullResult_.DropOpenLine();
        loseSession();
        break;
      }
      budget -= cost;
      if (!line.empty() && line[0] == '.') text.erase(start, 1);
      fullResult_.CloseLine();
    }
  }
  if (!multi && result == 1) {
    const std::size_t blank = resultString_.find(' ');
    fullResult_.push_back(std::string_view(resultString_).substr(blank == std::string::npos ? 0 : blank + 1));
  }
  fullResult_.Trim(kKeptBytes, kSlackFactor);
  if (lost_) result = 0;
  resultCode_ = result;
  return result;
}

PackedLines TPOP3Send::TakeFullResult() {
  PackedLines lines = std::exchange(fullResult_, {});
  lines.Trim(0, 1);
  return lines;
}

void TPOP3Send::TakeFullResult(PackedLines& lines) {
  lines.swap(fullResult_);
  fullResult_.clear();
}

bool TPOP3Send::sendLine(std::string_view text) {
  if (lost_ || sendBroken_) return false;
  // A user name or password from outside could otherwise smuggle further commands.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  std::string line;
  line.reserve(text.size() + 2);
  line += text;
  line += kCrLf;
  sock_.SendText(line);
  if (sock_.ErrorCode() != 0) {
    sendBroken_ = true;
    return false;
  }
  return true;
}

bool TPOP3Send::SendCommand(std::string_view text, bool multi) { return command(text, multi, kMultiLineLimit); }

bool TPOP3Send::command(std::string_view text, bool multi, std::size_t limit) {
  if (!sendLine(text)) {
    // A command the connection could not carry ends the session; one refused for its text
    // does not.
    if (sendBroken_) loseSession();
    resultCode_ = 0;
    resultString_.clear();
    fullResult_.clear();
    return false;
  }
  return readReply(multi, limit) == 1;
}

bool TPOP3Send::OpenConnection() {
  statCount_ = 0;
  statSize_ = 0;
  lost_ = false;
  sendBroken_ = false;
  sock_.Disconnect();
  sock_.DiscardInput();
  sock_.Timeout = Timeout;
  sock_.BindLocal(IPInterface, "0");
  if (sock_.ErrorCode() == 0) sock_.ConnectTo(TargetHost, TargetPort);
  if (sock_.ErrorCode() == 0 && FullSSL) sock_.StartTlsClient();
  return sock_.ErrorCode() == 0;
}

bool TPOP3Send::SendStls() {
  if (!SendCommand("STLS", false)) return false;
  sock_.StartTlsClient();
  if (sock_.ErrorCode() == 0) return true;
  loseSession();
  return false;
}

bool TPOP3Send::SendCapa() {
  capabilityList_.clear();
  const bool ok = SendCommand("CAPA", true);
  if (ok) capabilityList_ = fullResult_.ToStringList();
  return ok;
}

std::string TPOP3Send::LookupCapability(std::string_view key) const {
  for (const auto& line : capabilityList_) {
    if (startsWithNoCase(line, key)) return line;
  }
  return {};
}

bool TPOP3Send::AuthenticateUserPass() {
  if (!SendCommand("USER " + UserName, false)) return false;
  return SendCommand("PASS " + Password, false);
}

bool TPOP3Send::AuthenticateApop() {
  std::string digest = md5Hex(timeStamp_ + Password);
  if (digest.empty()) {
    resultCode_ = 0;
    resultString_.clear();
    fullResult_.clear();
    return false;
  }
  return SendCommand("APOP " + UserName + " " + digest, false);
}

// RFC 6856: after "UTF8" the server keeps raw 8-bit header bytes as they are, where some
// otherwise replace the whole message by a notice. Only a lost reply stops the login.
bool TPOP3Send::requestUtf8IfOffered() {
  const bool offered = std::any_of(capabilityList_.begin(), capabilityList_.end(), [](const std::string& line) {
    return startsWithNoCase(line, "UTF8") && (line.size() == 4 || line[4] == ' ');
  });
  if (offered) SendCommand("UTF8", false);
  return !lost_;
}

bool TPOP3Send::OpenAndLogin() {
  bool result = false;
  timeStamp_.clear();
  if (!OpenConnection()) return false;
  if (ReadReply(false) != 1) return false;
  timeStamp_ = greetingTimeStamp(resultString_);

  // A refused CAPA only means no upgrade; a lost one ends the login like any lost reply.
  bool upgraded = false;
  const bool capa = SendCapa();
  if (lost_) return false;
  if (capa && AutoTLS && !LookupCapability("STLS").empty()) {
    if (!SendStls()) return false;
    upgraded = true;
    SendCapa();
    if (lost_) return false;
  }
  if (!requestUtf8IfOffered()) return false;

  if (!timeStamp_.empty() && AuthType != POP3AuthLogin) {
    result = AuthenticateApop();
    // Some servers will not take USER after a refused APOP, hence the fresh connection. A
    // lost reply is no refusal: the server may have taken it, so nothing is tried again.
    if (!result) {
      if (lost_) return false;
      if (!OpenConnection()) return false;
      if (ReadReply(false) != 1) return false;
      if (upgraded) {
        // The fresh connection must be as protected as the first before the password goes.
        if (!SendCapa() || LookupCapability("STLS").empty()) return false;
        if (!SendStls()) return false;
        SendCapa();
        if (lost_) return false;
      }
      if (!requestUtf8IfOffered()) return false;
    }
  }
  if (!result && AuthType != POP3AuthAPOP) result = AuthenticateUserPass();
  return result;
}

bool TPOP3Send::SendUidl(int32_t msgNum) {
  if (msgNum == 0) return command("UIDL", true, kListingLimit);
  return SendCommand("UIDL " + std::to_string(msgNum), false);
}

bool TPOP3Send::SendTop(int32_t msgNum, int32_t lines) {
  return SendCommand("TOP " + std::to_string(msgNum) + " " + std::to_string(lines), true);
}

bool TPOP3Send::SendDele(int32_t msgNum) { return SendCommand("DELE " + std::to_string(msgNum), false); }

bool TPOP3Send::SendTopNoReply(int32_t msgNum, int32_t lines) {
  return sendLine("TOP " + std::to_string(msgNum) + " " + std::to_string(lines));
}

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

bool TPOP3Send::ReadTopReply() { return ReadReply(true) == 1; }

bool TPOP3Send::SendQuit() {
  const bool ok = SendCommand("QUIT", false);
  sock_.Disconnect();
  return ok;
}

}  // namespace tarvex
