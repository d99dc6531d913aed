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

// Storage that an object reused from message to message keeps; more is given back, so one
// huge message does not pin its memory for the rest of a walk. A buffer of line storage is
// trimmed only when more than kSlackFactor times what it uses.
constexpr std::size_t kKeptBytes = 256 * 1024;
constexpr std::size_t kSlackFactor = 4;

inline void clearKeeping(std::string& s) {
  if (s.capacity() > kKeptBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace tarvex::mimetext
