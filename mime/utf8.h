// Code points written as UTF-8: what every decoder of mime/ writes its text in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex {

inline constexpr std::uint32_t kReplacement = 0xFFFD;
inline constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
inline constexpr std::size_t kMaxUtf8PerCodePoint = 4;

constexpr bool isSurrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// Writes the UTF-8 form of a code point at `out` and returns the position after it; a
// surrogate or a value beyond Unicode is written as U+FFFD.
inline char* putUtf8(char* out, std::uint32_t u) {
  if (u < 0x80) {
    *out++ = static_cast<char>(u);
  } else if (u < 0x800) {
    *out++ = static_cast<char>(0xC0 | (u >> 6));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000 || u > kLastCodePoint) {
    if (u > kLastCodePoint || isSurrogate(u)) u = kReplacement;
    *out++ = static_cast<char>(0xE0 | (u >> 12));
    *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (u >> 18));
    *out++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

}  // namespace tarvex
