#include "support/longlines.h"

namespace tarvex::test {

LongLines longLines(const std::vector<std::size_t>& lengths) {
  const std::vector<std::string> ends = {"\r\n", "\n", "\r", "\n\r"};
  LongLines out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string line(lengths[i], 'a');
    for (std::size_t k = 0; k < line.size(); ++k) line[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    out.bytes += line + ends[i % ends.size()];
    out.lines.push_back(std::move(line));
  }
  return out;
}

}  // namespace tarvex::test
