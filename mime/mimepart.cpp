#include "mime/mimepart.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "mime/decoding.h"
#include "mime/delimiterindex.h"
#include "mime/headertext.h"
#include "mime/mimetext.h"

namespace tarvex {

namespace {

using mimetext::clearKeeping;
using mimetext::kKeptBytes;
using mimetext::kSlackFactor;
using mimetext::trim;
using mimetext::trimRight;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// How much of an HTML body without a head is searched for a charset declaration.
constexpr std::size_t kHtmlProbeLength = 2048;

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// out := value in upper case, in out's own storage (value may be out itself).
void assignUpper(std::string& out, std::string_view value) {
  if (value.data() != out.data()) out.assign(value);
  for (char& c : out) c = asciiUpper(c);
}

// Position of needle (upper case) in text compared case-insensitively, or kNone. A first
// byte without a lower case (the '<' of a tag) is found by memchr.
std::size_t findNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return kNone;
  const bool letter = needle[0] >= 'A' && needle[0] <= 'Z';
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (!letter) {
      i = text.find(needle[0], i);
      if (i == std::string_view::npos || i + needle.size() > text.size()) return kNone;
    }
    if (asciiUpper(text[i]) == needle[0] && startsWithNoCase(text.substr(i), needle)) return i;
  }
  return kNone;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Double quotes open and close quoted stretches and are dropped; inside one, two in a row
// stand for one. Backslashes are ordinary bytes.
std::string unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') {
      out += s[i];
    } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      quoted = !quoted;
    }
  }
  return out;
}

// The first 'H' or 'h' in h from from on, or h.size(); eight bytes at a time.
std::size_t findH(std::string_view h, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  for (; from + sizeof(std::uint64_t) <= h.size(); from += sizeof(std::uint64_t)) {
    std::uint64_t x;
    std::memcpy(&x, h.data() + from, sizeof x);
    x = (x | 0x20 * kOnes) ^ ('h' * kOnes);  // zero where the byte is 'H' or 'h'
    if (((x - kOnes) & ~x & 0x80 * kOnes) != 0) break;
  }
  while (from < h.size() && (h[from] | 0x20) != 'h') ++from;
  return from;
}

// h upper-cased, without double quotes and blanks, holds the meta declaration of a charset.
// Read in place: each 'H' is tried as the start of the declaration, stepping over those bytes.
bool holdsCharsetDeclaration(std::string_view h) {
  static constexpr std::string_view kDeclaration = "HTTP-EQUIV=CONTENT-TYPE";
  const auto skipped = [](char c) { return c == '"' || c == ' '; };
  for (std::size_t start = findH(h, 0); start < h.size(); start = findH(h, start + 1)) {
    std::size_t i = start + 1;
    std::size_t k = 1;
    for (; k < kDeclaration.size(); ++i) {
      if (i == h.size()) return false;  // no later start gets further
      if (skipped(h[i])) continue;
      if (asciiUpper(h[i]) != kDeclaration[k]) break;
      ++k;
    }
    if (k == kDeclaration.size()) return true;
  }
  return false;
}

// An HTML body whose head (or, lacking one, whose first bytes) declares its charset stays in
// the charset it was written in.
bool htmlDeclaresCharset(std::string_view data) {
  const std::size_t headEnd = findNoCase(data, "</HEAD>");
  if (headEnd != kNone) {
    std::string_view h = data.substr(0, headEnd);
    const std::size_t headStart = findNoCase(h, "<HEAD>");
    if (headStart != kNone) h = h.substr(headStart + 6);
    if (holdsCharsetDeclaration(h)) return true;
  }
  return holdsCharsetDeclaration(data.substr(0, std::min(data.size(), kHtmlProbeLength)));
}

}  // namespace

TStringList LineView::toStringList() const {
  TStringList out;
  out.reserve(size());
  for (std::string_view s : *this) out.emplace_back(s);
  return out;
}

TMimePart::TMimePart() : defaultCharset_(CharsetToName(SystemCharset())), targetCharset_(SystemCharset()) {}

TMimePart::~TMimePart() { FreeSubParts(); }

void TMimePart::SetPrimary(std::string_view value) {
  primary_ = value;
  primaryCode_ = MP_BINARY;
  if (startsWithNoCase(value, "TEXT")) {
    primaryCode_ = MP_TEXT;
  } else if (startsWithNoCase(value, "MULTIPART")) {
    primaryCode_ = MP_MULTIPART;
  } else if (startsWithNoCase(value, "MESSAGE")) {
    primaryCode_ = MP_MESSAGE;
  }
}

void TMimePart::SetEncoding(std::string_view value) {
  encoding_ = value;
  encodingCode_ = ME_7BIT;
  if (startsWithNoCase(value, "8BIT")) {
    encodingCode_ = ME_8BIT;
  } else if (startsWithNoCase(value, "QUOTED-PRINTABLE")) {
    encodingCode_ = ME_QUOTED_PRINTABLE;
  } else if (startsWithNoCase(value, "BASE64")) {
    encodingCode_ = ME_BASE64;
  } else if (startsWithNoCase(value, "X-UU")) {
    encodingCode_ = ME_UU;
  } else if (startsWithNoCase(value, "X-XX")) {
    encodingCode_ = ME_XX;
  }
}

void TMimePart::SetCharset(std::string_view value) {
  if (value.empty()) return;
  charset_ = value;
  charsetCode_ = CharsetFromName(value);
}

void TMimePart::SetLines(const TStringList& lines) { shareLines(std::make_shared<const PackedLines>(lines)); }

void TMimePart::shareLines(std::shared_ptr<const PackedLines> lines) {
  const std::size_t count = lines ? lines->size() : 0;
  lines_ = LineView(std::move(lines), 0, count, false);
}

LineView TMimePart::lineRange(std::size_t first, std::size_t last, bool rtrimmed) const {
  if (!lines_.store()) return LineView();
  return LineView(lines_.store(), first, last, rtrimmed);
}

void TMimePart::ResetPart() {
  primary_.clear();
  encoding_.clear();
  charset_.clear();
  secondary_.clear();
  description_.clear();
  disposition_.clear();
  contentID_.clear();
  boundary_.clear();
  fileName_.clear();
  primaryCode_ = MP_TEXT;
  encodingCode_ = ME_7BIT;
  charsetCode_ = ISO_8859_1;
  targetCharset_ = SystemCharset();
  attachInside_ = false;
  convertCharset_ = true;
  forcedHTMLConvert_ = false;
  partBody_ = LineView();
  headers_.clear();
  headers_.releaseSlack(kKeptBytes, kSlackFactor);
  prePart_ = LineView();
  postPart_ = LineView();
  clearKeeping(decodedLines_);
  FreeSubParts();
}

std::int32_t TMimePart::SubPartCount() const {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(subParts_.size(), kMax));
}

TMimePart* TMimePart::SubPart(std::int32_t index) {
  if (index < 0 || index >= SubPartCount()) return nullptr;
  return subParts_[static_cast<std::size_t>(index)].get();
}

const TMimePart* TMimePart::SubPart(std::int32_t index) const {
  if (index < 0 || index >= SubPartCount()) return nullptr;
  return subParts_[static_cast<std::size_t>(index)].get();
}

TMimePart& TMimePart::NewSubPart() {
  auto child = std::make_unique<TMimePart>();
  child->defaultCharset_ = defaultCharset_;
  child->subLevel_ = subLevel_ < std::numeric_limits<std::int32_t>::max() ? subLevel_ + 1 : subLevel_;
  child->maxSubLevel_ = maxSubLevel_;
  subParts_.push_back(std::move(child));
  return *subParts_.back();
}

void TMimePart::FreeSubParts() {
  // Detach every descendant before destroying it, so no destructor ever has sub-parts left
  // to destroy and the stack stays flat however deep the tree is.
  std::vector<std::unique_ptr<TMimePart>> doomed = std::move(subParts_);
  subParts_.clear();
  while (!doomed.empty()) {
    std::unique_ptr<TMimePart> part = std::move(doomed.back());
    doomed.pop_back();
    for (auto& child : part->subParts_) doomed.push_back(std::move(child));
    part->subParts_.clear();
  }
}

bool TMimePart::NestingAllowed() const { return maxSubLevel_ == -1 || subLevel_ < maxSubLevel_; }

void TMimePart::SplitParts() {
  // Each part's split depends only on its own lines, so sub-parts wait in a work list
  // instead of being split recursively. The delimiter index lives while the tree is built.
  std::vector<TMimePart*> pending{this};
  std::unique_ptr<DelimiterIndex> index;
  while (!pending.empty()) {
    TMimePart* part = pending.back();
    pending.pop_back();
    part->splitThis(pending, index);
  }
}

void TMimePart::readHeader(std::size_t& x) {
  // Unfolded straight from the part's lines into the one buffer of Headers.
  std::size_t index = x - lines_.first();
  while (index < lines_.size()) {
    appendUnfoldedHeaderLine(lines_, index, headers_.openLine());
    if (headers_.openText().empty()) {
      headers_.dropOpenLine();
      break;
    }
    headers_.closeLine();
  }
  x = lines_.first() + index;
}

void TMimePart::splitThis(std::vector<TMimePart*>& pending, std::unique_ptr<DelimiterIndex>& index) {
  ResetPart();
  const auto& store = lines_.store();
  const bool rtrimmed = lines_.rightTrimmed();
  // Lines refilled with fewer since this range was taken: the part ends where they end, and
  // every index below stays inside them.
  const std::size_t held = store ? store->size() : 0;
  if (lines_.last() > held) lines_ = lineRange(std::min(lines_.first(), held), held, rtrimmed);
  std::size_t x = lines_.first();
  const std::size_t last = lines_.last();
  readHeader(x);
  ParsePartHeader();

  auto line = [&](std::size_t i) -> std::string_view {
    std::string_view s = (*store)[i];
    return rtrimmed ? trimRight(s) : s;
  };

  if (primaryCode_ == MP_MULTIPART) {
    splitMultipart(x, pending, index);
  } else if (primaryCode_ == MP_MESSAGE && NestingAllowed()) {
    while (x < last && trimRight(line(x)).empty()) ++x;
    TMimePart& child = NewSubPart();
    child.lines_ = lineRange(x, last, true);
    pending.push_back(&child);
  } else {
    partBody_ = lineRange(x, last, rtrimmed);
    noteUUBlock(partBody_);
  }
}

void TMimePart::splitMultipart(std::size_t x, std::vector<TMimePart*>& pending,
                               std::unique_ptr<DelimiterIndex>& index) {
  const auto& store = lines_.store();
  const bool rtrimmed = lines_.rightTrimmed();
  const std::size_t last = lines_.last();
  auto line = [&](std::size_t i) -> std::string_view {
    std::string_view s = (*store)[i];
    return rtrimmed ? trimRight(s) : s;
  };
  const std::string delimiter = "--" + boundary_;
  const std::string closing = delimiter + "--";
  // Every line that can end the preamble, a body part or the multipart begins with the
  // delimiter; the index lists them, and each candidate is checked on the line as this
  // part sees it.
  static const std::vector<std::size_t> kNoLines;
  const std::vector<std::size_t>* candidates = &kNoLines;
  if (store) {
    if (!index) index = std::make_unique<DelimiterIndex>(*store);
    candidates = &index->find(boundary_);
  }
  auto next = std::lower_bound(candidates->begin(), candidates->end(), x);
  const auto done = candidates->end();

  // Preamble: up to a line equal to the delimiter once right-trimmed.
  std::size_t stop = last;
  for (; next != done && *next < last; ++next) {
    if (trimRight(line(*next)) == delimiter) {
      stop = *next;
      ++next;
      break;
    }
  }
  prePart_ = lineRange(x, stop, rtrimmed);
  noteUUBlock(prePart_);
  x = stop < last ? stop + 1 : last;

  if (NestingAllowed()) {
    // Body parts: each runs to the next line that begins with the delimiter; the
    // multipart ends at the end of its lines or at a delimiter line followed by "--".
    for (;;) {
      TMimePart& child = NewSubPart();
      std::size_t end = last;
      for (; next != done && *next < last; ++next) {
        if (startsWith(line(*next), delimiter)) {
          end = *next;
          ++next;
          break;
        }
      }
      child.lines_ = lineRange(x, end, rtrimmed);
      pending.push_back(&child);
      if (end == last) {
        x = last;
        break;
      }
      x = end + 1;
      if (x == last || line(end) == closing) break;
    }
  } else if (x < last) {
    // No sub-parts allowed: the body is kept whole, closing delimiter included.
    std::size_t end = last;
    for (; next != done && *next < last; ++next) {
      if (line(*next) == closing) {
        end = *next + 1;
        break;
      }
    }
    partBody_ = lineRange(x, end, rtrimmed);
    x = end;
  }
  postPart_ = lineRange(x, last, true);
  noteUUBlock(postPart_);
}

void TMimePart::noteUUBlock(const LineView& view) {
  for (std::string_view s : view) {
    if (attachInside_) break;
    attachInside_ = StartsUUBlock(s);
  }
}

void TMimePart::ParsePartHeader() {
  SetPrimary("text");
  secondary_ = "plain";
  description_.clear();
  SetCharset(defaultCharset_);
  fileName_.clear();
  SetEncoding("8BIT");
  disposition_.clear();
  contentID_.clear();
  std::string fn;

  static constexpr std::string_view kType = "CONTENT-TYPE:";
  static constexpr std::string_view kEncoding = "CONTENT-TRANSFER-ENCODING:";
  static constexpr std::string_view kDescription = "CONTENT-DESCRIPTION:";
  static constexpr std::string_view kDisposition = "CONTENT-DISPOSITION:";
  static constexpr std::string_view kId = "CONTENT-ID:";
  static constexpr std::string_view kContent = "CONTENT-";
  for (const std::string_view hv : headers_) {
    if (!startsWithNoCase(hv, kContent)) continue;
    // Upper-casing moves no byte, so values are cut from the line as written and only the
    // pieces kept are upper-cased.
    if (startsWithNoCase(hv, kType)) {
      const std::string_view value = trim(hv.substr(kType.size()));
      const std::string_view t = trim(value.substr(0, value.find(';')));
      const std::size_t slash = t.find('/');
      SetPrimary(trim(t.substr(0, slash)));
      assignUpper(primary_, primary_);
      assignUpper(secondary_, slash == std::string_view::npos ? std::string_view() : trim(t.substr(slash + 1)));
      switch (primaryCode_) {
        case MP_TEXT: {
          std::string charset = HeaderParameter(hv, "charset");
          assignUpper(charset, charset);
          SetCharset(charset);
          fileName_ = HeaderParameter(hv, "name");
          break;
        }
        case MP_MULTIPART: boundary_ = HeaderParameter(hv, "Boundary"); break;
        case MP_BINARY: fileName_ = HeaderParameter(hv, "name"); break;
        case MP_MESSAGE: break;
      }
    } else if (startsWithNoCase(hv, kEncoding)) {
      SetEncoding(trim(hv.substr(kEncoding.size())));
      assignUpper(encoding_, encoding_);
    } else if (startsWithNoCase(hv, kDescription)) {
      description_ = trimmed(hv.substr(kDescription.size()));
    } else if (startsWithNoCase(hv, kDisposition)) {
      const std::string_view value = hv.substr(kDisposition.size());
      assignUpper(disposition_, trim(value.substr(0, value.find(';'))));
      fn = HeaderParameter(hv, "FileName");
    } else if (startsWithNoCase(hv, kId)) {
      contentID_ = trimmed(hv.substr(kId.size()));
    }
  }
  if (!fn.empty()) fileName_ = std::move(fn);
  fileName_ = DecodeEncodedWords(fileName_, targetCharset_);
  const std::size_t cut = fileName_.find_last_of("/\\");
  if (cut != std::string::npos) fileName_.erase(0, cut + 1);
}

std::string TMimePart::HeaderParameter(std::string_view line, std::string_view name) {
  std::string_view rest = line;
  while (!rest.empty()) {
    std::string_view item = trim(NextListItem(rest, ';', '"'));
    if (!startsWithNoCase(item, name)) continue;
    item = trim(item.substr(name.size()));
    if (item.empty()) return std::string();
    if (item.front() == '=') return unquote(trim(item.substr(1)));
  }
  return std::string();
}

bool TMimePart::StartsUUBlock(std::string_view line) {
  return startsWithNoCase(line, "BEGIN ") && !trim(line.substr(6)).empty();
}

void TMimePart::DecodeBody() {
  clearKeeping(decodedLines_);
  // The body lines, each followed by an LF: a slice of the line storage unless the lines
  // are seen right-trimmed.
  std::string joined;
  auto body = [this, &joined]() -> std::string_view {
    const auto& store = partBody_.store();
    if (!partBody_.rightTrimmed() && store && partBody_.last() <= store->size()) {
      return store->joined(partBody_.first(), partBody_.last());
    }
    std::size_t total = 0;
    for (std::string_view s : partBody_) total += s.size() + 1;
    joined.reserve(total);
    for (std::string_view s : partBody_) {
      joined += s;
      joined += '\n';
    }
    return joined;
  };
  // The body with its transfer encoding removed, in decoded when that took a decoder.
  std::string decoded;
  std::string_view data;
  switch (encodingCode_) {
    case ME_QUOTED_PRINTABLE:
      decoded = FromQuotedPrintable(body());
      data = decoded;
      break;
    case ME_BASE64:
      decoded = FromBase64(body());
      data = decoded;
      break;
    case ME_UU:
      for (std::string_view s : partBody_) decoded += FromUULine(s);
      data = decoded;
      break;
    case ME_XX:
      for (std::string_view s : partBody_) decoded += FromXXLine(s);
      data = decoded;
      break;
    default:  // ME_7BIT, ME_8BIT
      data = body();
      break;
  }
  if (convertCharset_ && primaryCode_ == MP_TEXT) {
    bool convert = true;
    if (!forcedHTMLConvert_ && secondary_.size() == 4 && startsWithNoCase(secondary_, "HTML")) {
      convert = !htmlDeclaresCharset(data);
    }
    if (convert) {
      decodedLines_ = TranscodeText(data, charsetCode_, targetCharset_);
      return;
    }
  }
  if (data.data() == decoded.data()) {
    decodedLines_ = std::move(decoded);
  } else {
    decodedLines_.assign(data);
  }
}

void TMimePart::WalkPart() {
  if (!onWalkPart_) return;
  const THookWalkPart hook = onWalkPart_;
  std::vector<TMimePart*> pending{this};
  while (!pending.empty()) {
    TMimePart* part = pending.back();
    pending.pop_back();
    hook(*part);
    for (auto it = part->subParts_.rbegin(); it != part->subParts_.rend(); ++it) pending.push_back(it->get());
  }
}

}  // namespace tarvex
