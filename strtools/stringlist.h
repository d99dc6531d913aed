// The ordered list of texts used throughout tarvex (reply lines, message lines, UIDs).
#pragma once

#include <string>
#include <vector>

namespace tarvex {

using TStringList = std::vector<std::string>;

// All lines joined into one text, each followed by a line feed.
inline std::string joinLines(const TStringList& lines) {
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace tarvex
