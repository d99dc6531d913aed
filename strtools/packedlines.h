// A list of lines held in one buffer: every line followed by an LF, one after another, and
// where each line ends. Filling it again reuses both, so a walk over many similar replies or
// messages allocates nothing per line once the buffers have grown; and a run of lines joined
// with LFs is a slice of the buffer (joined), not a copy.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "strtools/indexiterator.h"
#include "strtools/stringlist.h"

namespace tarvex {

class PackedLines {
 public:
  using const_iterator = IndexIterator<PackedLines>;
  using value_type = std::string_view;
  using iterator = const_iterator;
  using size_type = std::size_t;

  PackedLines() = default;
  explicit PackedLines(const TStringList& lines) { assign(lines); }
  PackedLines& operator=(const TStringList& lines) {
    assign(lines);
    return *this;
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Line i (0-based, below size()), without its LF. Valid until the list changes.
  std::string_view operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_.data() + start, ends_[i] - start - 1);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // Lines first to last - 1, each followed by an LF (the last one too), as one view.
  std::string_view joined(std::size_t first, std::size_t last) const {
    const std::size_t start = first == 0 ? 0 : ends_[first - 1];
    const std::size_t end = last == 0 ? 0 : ends_[last - 1];
    return std::string_view(text_.data() + start, end - start);
  }
  // Every line, each followed by an LF.
  std::string_view text() const { return std::string_view(text_.data(), closedSize()); }
  // Bytes the list holds on the heap, used or not.
  std::size_t capacityBytes() const { return text_.capacity() + ends_.capacity() * sizeof(std::size_t); }

  // Empties the list; the buffers keep their capacity.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void push_back(std::string_view line) {
    text_ += line;
    closeLine();
  }
  void emplace_back(std::string_view line) { push_back(line); }
  void pop_back() {
    ends_.pop_back();
    text_.resize(closedSize());
  }
  void assign(const TStringList& lines);
  void reserve(std::size_t lines, std::size_t bytes) {
    ends_.reserve(lines);
    text_.reserve(bytes);
  }
  void swap(PackedLines& other) noexcept {
    text_.swap(other.text_);
    ends_.swap(other.ends_);
  }
  // Cuts the text buffer to size when it holds more than keepBytes and more than slack (at
  // least 1) times what the lines use; the room for line ends by the same rule, in bytes. A
  // huge reply or message does not pin its memory for the small ones after it.
  void releaseSlack(std::size_t keepBytes, std::size_t slack);

  // Filling in place, for a reader that appends the bytes of the next line to a string:
  // openLine() gives that string, closeLine() makes every byte appended since the last line
  // a line, dropOpenLine() forgets them. Until then the list shows only the closed lines.
  std::string& openLine() { return text_; }
  void closeLine() {
    text_ += '\n';
    ends_.push_back(text_.size());
  }
  void dropOpenLine() { text_.resize(closedSize()); }
  // The bytes appended since the last closed line.
  std::string_view openText() const { return std::string_view(text_).substr(closedSize()); }

  // Cuts every line, in place, to part(line): a view that lies inside that line. Nothing is
  // allocated, so a long list can become a list of its own substrings without being held
  // twice.
  template <typename Part>
  void cutEach(Part part);

  TStringList toStringList() const;

  friend bool operator==(const PackedLines& a, const PackedLines& b);
  friend bool operator==(const PackedLines& a, const TStringList& b);

 private:
  std::size_t closedSize() const { return ends_.empty() ? 0 : ends_.back(); }

  std::string text_;
  std::vector<std::size_t> ends_;
};

template <typename Part>
void PackedLines::cutEach(Part part) {
  // Every kept part lies at or after the place it moves to, so one pass forward suffices.
  std::size_t write = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    const std::string_view keep = part(std::string_view(text_.data() + start, ends_[i] - start - 1));
    start = ends_[i];
    std::memmove(text_.data() + write, keep.data(), keep.size());
    write += keep.size();
    text_[write++] = '\n';
    ends_[i] = write;
  }
  text_.resize(write);
}

}  // namespace tarvex
