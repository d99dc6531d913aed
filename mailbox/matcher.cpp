#include "mailbox/matcher.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "mime/mimemess.h"
#include "mime/mimepart.h"
#include "strtools/ascii.h"
#include "strtools/strtools.h"

namespace tarvex {

namespace {

constexpr std::size_t kFoldWindow = 64 * 1024;

}  // namespace

Criteria Criteria::lowered(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view search) {
  return {str_lowercase(from), str_lowercase(to), str_lowercase(subject), str_lowercase(search)};
}

bool containsFolded(std::string_view field, std::string_view needle, std::string& scratch) {
  // scratch only grows: fields of every size take turns in it, and growing it again and
  // again would fill its new bytes each time only to overwrite them.
  if (scratch.size() < field.size()) scratch.resize(field.size());
  foldAsciiLowerTo(field, scratch.data());
  return std::string_view(scratch.data(), field.size()).find(needle) != std::string_view::npos;
}

bool someLineContains(std::string_view text, std::string_view needle, std::string& scratch) {
  // A needle without line ends lies within one line wherever it is found, so the text is
  // folded and searched whole rather than line by line.
  if (needle.find_first_of("\r\n") != std::string_view::npos) return false;
  // A long body is folded a window at a time, so the search costs a window, not another
  // copy of the body. Windows overlap by one byte less than the needle: every occurrence
  // lies whole in one of them.
  const std::size_t window = std::max(kFoldWindow, 2 * needle.size());
  if (text.size() <= window || needle.empty()) return containsFolded(text, needle, scratch);
  const std::size_t step = window - (needle.size() - 1);
  for (std::size_t start = 0;; start += step) {
    if (containsFolded(text.substr(start, window), needle, scratch)) return true;
    if (start + window >= text.size()) return false;
  }
}

bool someLineContains(std::string_view lowered, std::string_view needle) {
  return needle.find_first_of("\r\n") == std::string_view::npos && lowered.find(needle) != std::string_view::npos;
}

void readHeaderFields(const TMessHeader& header, MessageFields& fields) {
  fields.from = header.From;
  fields.to = header.ToList;
  fields.subject = header.Subject;
}

void readTextFields(TMimeMess& mess, MessageFields& fields) {
  TMimePart* text = firstTextLeaf(mess.MessagePart());
  fields.hasText = text != nullptr;
  if (text == nullptr) {
    fields.text.clear();
    fields.html = false;
    return;
  }
  text->DecodeBody();
  fields.text = text->DecodedLines();
  fields.html = equalsNoCase(text->Secondary(), "html");
}

void readFields(TMimeMess& mess, MessageFields& fields) {
  readHeaderFields(mess.Header(), fields);
  readTextFields(mess, fields);
}

std::optional<Verdict> Matcher::headerVerdict(const MessageFields& fields) {
  if (!want_.from.empty() && !containsFolded(fields.from, want_.from, scratch_)) return Verdict::noMatch;
  if (!want_.to.empty()) {
    const bool any = std::any_of(fields.to.begin(), fields.to.end(),
                                 [this](const std::string& to) { return containsFolded(to, want_.to, scratch_); });
    if (!any) return Verdict::noMatch;
  }
  if (!want_.subject.empty() && !containsFolded(fields.subject, want_.subject, scratch_)) return Verdict::noMatch;
  if (want_.search.empty() || containsFolded(fields.subject, want_.search, scratch_)) return Verdict::match;
  return std::nullopt;
}

bool Matcher::needsText(const MessageFields& fields) { return !headerVerdict(fields).has_value(); }

Verdict Matcher::textVerdict(const MessageFields& fields) {
  if (!fields.hasText) return Verdict::noTextPart;
  if (someLineContains(fields.text, want_.search, scratch_)) return Verdict::match;
  // HTML is searched a second time as a reader shows it: words set apart by markup, written
  // as references or wrapped inside a paragraph are on screen, so they must be found.
  if (!fields.html) return Verdict::noMatch;
  // The reader folds case as it writes, so the search need not fold a second copy.
  return someLineContains(htmlText_.readLowered(fields.text), want_.search) ? Verdict::match : Verdict::noMatch;
}

Verdict Matcher::judge(const MessageFields& fields) {
  if (const std::optional<Verdict> verdict = headerVerdict(fields)) return *verdict;
  return textVerdict(fields);
}

Verdict Matcher::judge(TMimeMess& mess) {
  // The body is decoded only when the headers leave the verdict open, as most messages of
  // a search by From or Subject are decided before it.
  readHeaderFields(mess.Header(), fields_);
  const std::optional<Verdict> verdict = headerVerdict(fields_);
  if (verdict) return *verdict;
  readTextFields(mess, fields_);
  return textVerdict(fields_);
}

TMimePart* firstTextLeaf(TMimePart& part) {
  // Each entry is a part whose sub-parts are being visited and the index of the next one.
  std::vector<std::pair<TMimePart*, int32_t>> stack;
  TMimePart* current = &part;
  for (;;) {
    if (current != nullptr) {
      if (current->SubPartCount() > 0) {
        stack.emplace_back(current, 0);
      } else if (current->PrimaryCode() == MP_TEXT) {
        return current;
      }
    }
    while (!stack.empty() && stack.back().second >= stack.back().first->SubPartCount()) stack.pop_back();
    if (stack.empty()) return nullptr;
    current = stack.back().first->SubPart(stack.back().second++);
  }
}

bool firstTextPart(TMimePart& part, TStringList& lines) {
  TMimePart* text = firstTextLeaf(part);
  if (text == nullptr) return false;
  text->DecodeBody();
  splitLines(text->DecodedLines(), lines);
  return true;
}

}  // namespace tarvex
