// The lines of a message that begin with "--", grouped by the bytes behind the dashes, so
// that each multipart part finds its delimiter lines without reading the lines of the parts
// nested in it. With a plain scan every level would read every deeper line: quadratic in
// the depth of nesting.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "strtools/packedlines.h"

namespace tarvex {

// A compressed trie over the bytes behind "--", expanded only along the boundaries asked
// for: a run of bytes that all lines of a node share is one step, so a long boundary costs
// no extra nodes, and building the index reads each line's first two bytes only. The lines
// must outlive the index and stay unchanged while it exists.
class DelimiterIndex {
 public:
  explicit DelimiterIndex(const PackedLines& lines);

  // Ascending indexes of the lines that begin with "--" followed by boundary (an empty
  // boundary gives every line that begins with "--"). The list stays valid as long as the
  // index.
  const std::vector<std::size_t>& find(std::string_view boundary);

 private:
  struct Node {
    std::size_t depth = 0;  // bytes behind "--" that all its lines share
    std::vector<std::size_t> lines;
    std::vector<std::pair<unsigned char, std::size_t>> kids;  // sorted by byte
    bool expanded = false;
  };

  std::string_view tail(std::size_t line) const;
  void expand(std::size_t node);

  const PackedLines& lines_;
  // A deque, so adding nodes keeps references to existing ones valid.
  std::deque<Node> nodes_;
  // The node each byte goes to during one expansion; kNoSlot everywhere between expansions.
  std::array<std::size_t, 256> slot_;
  const std::vector<std::size_t> empty_;
};

}  // namespace tarvex
