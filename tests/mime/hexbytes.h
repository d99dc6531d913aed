// Byte strings as hex for comparisons, so a failure shows which byte differs.
#pragma once

#include <string>

namespace tarvex {

// "C3 A9 " for "\xC3\xA9".
inline std::string hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

}  // namespace tarvex
