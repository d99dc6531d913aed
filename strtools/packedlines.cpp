#include "strtools/packedlines.h"

namespace tarvex {

void PackedLines::assign(const TStringList& lines) {
  std::size_t bytes = 0;
  // The extra byte is each line's LF; "ab" and "" need 3 + 1 = 4 bytes.
  for (const std::string& line : lines) bytes += line.size() + 1;
  clear();
  reserve(lines.size(), bytes);
  for (const std::string& line : lines) push_back(line);
}

// A copy, not shrink_to_fit: built without exceptions, the standard library's shrink_to_fit
// keeps the room it was asked to give back.
void PackedLines::releaseSlack(std::size_t keepBytes, std::size_t slack) {
  if (text_.capacity() > keepBytes && text_.capacity() / slack > text_.size()) text_ = std::string(text_);
  // The room for line ends by the same rule, counted in bytes.
  const std::size_t endBytes = ends_.capacity() * sizeof(std::size_t);
  if (endBytes > keepBytes && ends_.capacity() / slack > ends_.size()) ends_ = decltype(ends_)(ends_);
}

TStringList PackedLines::toStringList() const {
  TStringList out;
  out.reserve(size());
  for (std::string_view line : *this) out.emplace_back(line);
  return out;
}

namespace {

template <class Lines>
bool sameLines(const PackedLines& a, const Lines& b) {
  // Equal counts keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool operator==(const PackedLines& a, const PackedLines& b) { return sameLines(a, b); }

bool operator==(const PackedLines& a, const TStringList& b) { return sameLines(a, b); }

}  // namespace tarvex
