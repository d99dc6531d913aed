// Lines of many lengths for tests of line cutting across read and buffer boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex::test {

struct LongLines {
  std::string bytes;               // every line with its end, as a server sends them
  std::vector<std::string> lines;  // the same lines without their ends
};

// A line of each length in turn, its letters varying with position and line (so a byte out
// of place shows), ended by CR LF, LF, CR and LF CR in turn.
LongLines longLines(const std::vector<std::size_t>& lengths);

}  // namespace tarvex::test
