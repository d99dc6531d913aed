#include "transport/linebuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarvex {

namespace {

// The buffer starts at this size, so an unfinished line moves to the front only every other read.
constexpr std::size_t kInitialBuffer = 2 * LineBuffer::kReadBlock;
// A buffer grown beyond this by one long line goes back to kInitialBuffer once it is empty.
constexpr std::size_t kKeepBuffer = 8 * LineBuffer::kReadBlock;

std::size_t find(const char* base, char c, std::size_t from, std::size_t to) {
  if (from >= to) return to;
  const void* hit = std::memchr(base + from, c, to - from);
  return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
}

}  // namespace

void LineBuffer::dropUnread() {
  size_ = pos_ = scan_ = lfAt_ = 0;
  lfFound_ = false;
}

void LineBuffer::clear() {
  dropUnread();
  skipNext_ = 0;
}

void LineBuffer::settleTerminator() {
  if (skipNext_ != 0 && buffered() > 0 && data_[pos_] == skipNext_) ++pos_;
  skipNext_ = 0;
}

// Position of the first line end at or after scan_ (LF, or with anyEnd also CR), or size_.
std::size_t LineBuffer::findLineEnd(bool anyEnd) {
  const char* base = data_.get();
  if (!anyEnd) return find(base, '\n', scan_, size_);
  if (lfFound_ && lfAt_ < scan_) lfFound_ = false;
  if (!lfFound_) {
    lfAt_ = find(base, '\n', std::max(lfAt_, scan_), size_);
    lfFound_ = lfAt_ < size_;
  }
  return find(base, '\r', scan_, lfAt_);
}

LineBuffer::Cut LineBuffer::next(std::string& line, bool anyEnd, std::size_t maxLength) {
  line.clear();
  return appendNext(line, anyEnd, maxLength);
}

LineBuffer::Cut LineBuffer::appendNext(std::string& text, bool anyEnd, std::size_t maxLength) {
  // Drop the rest of a two-byte terminator whose first byte ended the previous line.
  if (skipNext_ != 0 && buffered() > 0) settleTerminator();
  if (scan_ < pos_) scan_ = pos_;
  const char* base = data_.get();
  const std::size_t end = findLineEnd(anyEnd);
  if (end < size_) {
    std::size_t lineEnd = end;
    std::size_t after = end + 1;
    const char first = base[end];
    if (anyEnd) {
      const char other = first == '\r' ? '\n' : '\r';
      if (after < size_) {
        if (base[after] == other) ++after;
      } else {
        skipNext_ = other;
      }
    } else if (lineEnd > pos_ && base[lineEnd - 1] == '\r') {
      --lineEnd;
    }
    if (maxLength != 0 && lineEnd - pos_ > maxLength) {
      clear();
      return Cut::tooLong;
    }
    text.append(base + pos_, lineEnd - pos_);
    pos_ = after;
    scan_ = after;
    if (pos_ == size_) dropUnread();
    return Cut::line;
  }
  scan_ = size_;
  // Where only LF ends a line, a last CR may be the start of its terminator, not line text.
  const bool crLast = !anyEnd && buffered() > 0 && base[size_ - 1] == '\r';
  const std::size_t unfinished = crLast ? buffered() - 1 : buffered();
  if (maxLength != 0 && unfinished > maxLength) {
    clear();
    return Cut::tooLong;
  }
  return Cut::needMore;
}

// Makes room for kReadBlock bytes after size_: the unread bytes move to the front, and the
// buffer grows only when they fill most of it.
std::span<char> LineBuffer::space() {
  if (size_ == 0 && capacity_ > kKeepBuffer) {
    data_.reset();
    capacity_ = 0;
  }
  if (capacity_ - size_ < kReadBlock && pos_ > 0) {
    std::memmove(data_.get(), data_.get() + pos_, size_ - pos_);
    size_ -= pos_;
    scan_ -= pos_;
    lfAt_ = lfAt_ > pos_ ? lfAt_ - pos_ : 0;
    lfFound_ = lfFound_ && lfAt_ >= scan_;
    pos_ = 0;
  }
  if (capacity_ - size_ < kReadBlock) {
    const std::size_t grown = capacity_ == 0 ? kInitialBuffer : std::max(2 * capacity_, size_ + kReadBlock);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = grown;
  }
  return {data_.get() + size_, kReadBlock};
}

void LineBuffer::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = space();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    added(n);
    bytes.remove_prefix(n);
  }
}

}  // namespace tarvex
