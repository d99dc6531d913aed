// Byte-level text helpers shared by the MIME reader's modules (not part of its interface).
// The MIME reader trims every byte from 0x00 to 0x20 and folds ASCII letters only.
#pragma once

#include <string>
#include <string_view>

#include "strtools/ascii.h"

namespace tarvex::mimetext {

constexpr bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

constexpr std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

// The MIME reader's names for the toolkit's ASCII folds.
constexpr char upperByte(char c) { return asciiUpper(c); }
inline std::string upperCase(std::string_view s) { return asciiUpperCase(s); }
using tarvex::startsWithNoCase;

}  // namespace tarvex::mimetext
