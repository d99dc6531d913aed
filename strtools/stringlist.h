// The ordered list of texts used throughout tarvex (reply lines, message lines, UIDs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

using TStringList = std::vector<std::string>;

// All lines joined into one text, each followed by a line feed: the join the list offers.
// Nothing in the tool joins a list today; kept as part of the list's interface.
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

// Replaces lines with the lines of text: a line ends at LF, CR or CR LF, and a line end at
// the very end adds no empty line. The strings already in lines are reused, so splitting
// one text after another does not allocate anew.
inline void splitLines(std::string_view text, TStringList& lines) {
  std::size_t count = 0;
  auto put = [&](std::string_view line) {
    if (count < lines.size()) {
      lines[count].assign(line);
    } else {
      lines.emplace_back(line);
    }
    ++count;
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    put(text.substr(start, i - start));
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  if (start < text.size()) put(text.substr(start));
  lines.resize(count);
}

}  // namespace tarvex
