#include "mime/mimemess.h"

#include <array>
#include <cstddef>
#include <utility>

#include "mime/headertext.h"
#include "mime/mimetext.h"
#include "strtools/nameblock.h"
#include "strtools/strtools.h"

namespace tarvex {

namespace {

using mimetext::clearKeeping;
using mimetext::kKeptBytes;
using mimetext::kSlackFactor;
using mimetext::trim;

// Address lists: one entry per item between commas outside double quotes, decoded.
void appendAddresses(std::string_view rest, TMimeChar charset, TStringList& list) {
  do {
    std::string address = DecodeEncodedWords(trim(NextListItem(rest, ',', '"')), charset);
    if (!address.empty()) list.push_back(std::move(address));
  } while (!rest.empty());
}

enum class HeaderField : unsigned char {
  xMailer,
  from,
  subject,
  organization,
  to,
  cc,
  date,
  replyTo,
  messageId,
  priority,
  xPriority,
  xMsMailPriority,
  partTree,
};

struct HeaderName {
  std::string_view name;
  HeaderField field;
};

// Tried in this order; the first name the line starts with decides.
constexpr std::array<HeaderName, 18> kHeaderNames{{
    {"X-MAILER:", HeaderField::xMailer},
    {"FROM:", HeaderField::from},
    {"SUBJECT:", HeaderField::subject},
    {"ORGANIZATION:", HeaderField::organization},
    {"TO:", HeaderField::to},
    {"CC:", HeaderField::cc},
    {"DATE:", HeaderField::date},
    {"REPLY-TO:", HeaderField::replyTo},
    {"MESSAGE-ID:", HeaderField::messageId},
    {"PRIORITY:", HeaderField::priority},
    {"X-PRIORITY:", HeaderField::xPriority},
    {"X-MSMAIL-PRIORITY:", HeaderField::xMsMailPriority},
    {"MIME-VERSION:", HeaderField::partTree},
    {"CONTENT-TYPE:", HeaderField::partTree},
    {"CONTENT-DESCRIPTION:", HeaderField::partTree},
    {"CONTENT-DISPOSITION:", HeaderField::partTree},
    {"CONTENT-ID:", HeaderField::partTree},
    {"CONTENT-TRANSFER-ENCODING:", HeaderField::partTree},
}};

// What the program reads of kHeaderNames: the names in one block, and beside each its first
// byte and its field, so most rows are passed over without reading the name.
constexpr auto headerNameOf = [](const HeaderName& h) { return h.name; };
constexpr auto kHeaderNameBlock = packNames<nameBytes(kHeaderNames, headerNameOf)>(kHeaderNames, headerNameOf);
struct HeaderKey {
  char first;
  HeaderField field;
};
constexpr std::array<HeaderKey, kHeaderNames.size()> kHeaderKeys = [] {
  std::array<HeaderKey, kHeaderNames.size()> keys{};
  for (std::size_t i = 0; i < kHeaderNames.size(); ++i) keys[i] = {kHeaderNames[i].name[0], kHeaderNames[i].field};
  return keys;
}();

}  // namespace

TMessHeader::TMessHeader() : CharsetCode(SystemCharset()) {}

TMessHeader::~TMessHeader() = default;

void TMessHeader::ClearHeader() {
  // Storage is kept for the next message up to a bound, so one huge message does not pin
  // its memory for the rest.
  clearKeeping(From);
  ToList.clear();
  CCList.clear();
  clearKeeping(Subject);
  clearKeeping(Organization);
  CustomHeaders.clear();
  CustomHeaders.releaseSlack(kKeptBytes, kSlackFactor);
  Date = 0;
  clearKeeping(XMailer);
  clearKeeping(ReplyTo);
  clearKeeping(MessageID);
  Priority = MP_unknown;
}

bool TMessHeader::ParseHeaderLine(const std::string& line) {
  if (line.empty()) return false;
  // A name ends at the line's first colon, so at most one of them matches: the first byte
  // rules out most at once.
  const char first = asciiUpper(line[0]);
  for (std::size_t i = 0; i < kHeaderKeys.size(); ++i) {
    if (kHeaderKeys[i].first != first) continue;
    const std::string_view name = kHeaderNameBlock[i];
    if (!startsWithNoCase(line, name)) continue;
    // The name ends with the line's first colon, so this is the text behind it.
    const std::string_view value = trim(std::string_view(line).substr(name.size()));
    switch (kHeaderKeys[i].field) {
      case HeaderField::xMailer: XMailer = value; break;
      case HeaderField::from: decodeEncodedWordsInto(value, CharsetCode, From); break;
      case HeaderField::subject: decodeEncodedWordsInto(value, CharsetCode, Subject); break;
      case HeaderField::organization: decodeEncodedWordsInto(value, CharsetCode, Organization); break;
      case HeaderField::to: appendAddresses(value, CharsetCode, ToList); break;
      case HeaderField::cc: appendAddresses(value, CharsetCode, CCList); break;
      case HeaderField::date: Date = ParseMailDate(value); break;
      case HeaderField::replyTo: decodeEncodedWordsInto(value, CharsetCode, ReplyTo); break;
      case HeaderField::messageId: MessageID = ExtractAngleAddr(value); break;
      case HeaderField::priority: priorityCandidates_[0] = ParsePriority(line); break;
      case HeaderField::xPriority: priorityCandidates_[1] = ParsePriority(line); break;
      case HeaderField::xMsMailPriority: priorityCandidates_[2] = ParsePriority(line); break;
      case HeaderField::partTree: break;
    }
    return true;
  }
  return false;
}

template <class Lines>
void TMessHeader::parseLines(const Lines& lines, bool unfolded) {
  ClearHeader();
  for (TMessPriority& candidate : priorityCandidates_) candidate = MP_unknown;
  std::size_t index = 0;
  while (index < lines.size()) {
    // One buffer takes every logical line in turn.
    line_.clear();
    if (unfolded) {
      line_ += lines[index++];
    } else {
      appendUnfoldedHeaderLine(lines, index, line_);
    }
    if (line_.empty()) break;
    if (!ParseHeaderLine(line_)) CustomHeaders.push_back(line_);
  }
  clearKeeping(line_);
  Priority = MP_unknown;
  for (TMessPriority candidate : priorityCandidates_) {
    if (candidate != MP_unknown) {
      Priority = candidate;
      break;
    }
  }
}

void TMessHeader::ParseHeaderLines(const TStringList& lines) { parseLines(lines, false); }

void TMessHeader::ParseHeaderLines(const PackedLines& lines) { parseLines(lines, false); }

void TMessHeader::parseUnfoldedLines(const PackedLines& unfolded) { parseLines(unfolded, true); }

std::string ExtractAngleAddr(std::string_view text) {
  return std::string(trim(BeforeFirst(AfterFirst(text, "<"), ">")));
}

TMessPriority ParsePriority(std::string_view line) {
  const std::string v = BeforeFirst(trim(AfterFirst(line, ":")), " ");
  // A text that is no integer goes to the word table, as a negative number does.
  const std::int32_t n = parseInt32(v).value_or(-1);
  if (n >= 0) {
    switch (n) {
      case 1:
      case 2: return MP_high;
      case 3: return MP_normal;
      case 4:
      case 5: return MP_low;
      default: return MP_unknown;
    }
  }
  const std::string word = str_lowercase(v);
  if (word == "urgent" || word == "high" || word == "highest") return MP_high;
  if (word == "normal" || word == "medium") return MP_normal;
  if (word == "low" || word == "lowest" || word == "no-priority" || word == "non-urgent") return MP_low;
  return MP_unknown;
}

TMimeMess::TMimeMess() : TMimeMess(nullptr) {}

TMimeMess::TMimeMess(std::unique_ptr<TMessHeader> header)
    : messagePart_(std::make_unique<TMimePart>()),
      lines_(std::make_shared<PackedLines>()),
      header_(header ? std::move(header) : std::make_unique<TMessHeader>()) {}

TMimeMess::~TMimeMess() = default;

void TMimeMess::ClearMessage() {
  messagePart_->ResetPart();
  lines_->clear();
  lines_->releaseSlack(kKeptBytes, kSlackFactor);
  messagePart_->shareLines(lines_);
  header_->ClearHeader();
}

void TMimeMess::ParseMessage() {
  // The whole tree views the message's own lines: no part copies them. The root unfolds
  // the header section exactly as ParseHeaderLines would, so the header fields are read
  // from its Headers instead of unfolding the same lines twice; reading them clears the
  // header first.
  messagePart_->shareLines(lines_);
  messagePart_->SplitParts();
  header_->parseUnfoldedLines(messagePart_->Headers());
}

}  // namespace tarvex
