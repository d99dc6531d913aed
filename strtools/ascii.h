// ASCII byte helpers: case folding and tests that look at A..Z and the high bit only.
// Every byte above 0x7F, and every byte that is no ASCII letter, passes unchanged, so a
// UTF-8 or Latin-1 text keeps its non-ASCII bytes exactly. Inline because they sit in the
// per-byte loops of the MIME reader and the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvex {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int asciiHexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copy of s with a..z made A..Z.
inline std::string asciiUpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

// Whether s starts with prefix, ASCII letters compared without case.
constexpr bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiUpper(s[i]) != asciiUpper(prefix[i])) return false;
  }
  return true;
}

// Whether a and b are equal, ASCII letters compared without case.
constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

// Bytes looked at together by the word-at-a-time loops.
constexpr std::size_t kAsciiBlock = sizeof(std::uint64_t);

// Whether the kAsciiBlock bytes from p on are all below 0x80.
inline bool isAsciiBlock(const void* p) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBits) == 0;
}

// Whether every byte of text is below 0x80.
inline bool isAscii(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + kAsciiBlock <= n; i += kAsciiBlock) {
    if (!isAsciiBlock(in + i)) return false;
  }
  for (; i < n; ++i) {
    if (in[i] >= 0x80) return false;
  }
  return true;
}

// text with A..Z made a..z, eight bytes at a time, written to the text.size() bytes at dst:
// the search folds every message body through here.
inline void foldAsciiLowerTo(std::string_view text, char* dst) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr unsigned kCaseShift = 2;  // 0x80 >> 2 is the case bit 0x20
  const char* src = text.data();
  std::size_t i = 0;
  for (; i + kAsciiBlock <= text.size(); i += kAsciiBlock) {
    std::uint64_t x;
    std::memcpy(&x, src + i, sizeof x);
    const std::uint64_t low = x & kLow7;
    // Per byte: high bit of atLeastA set when the low seven bits are >= 'A', of aboveZ when
    // they are > 'Z'; bytes with their own high bit set are no letters.
    const std::uint64_t atLeastA = low + (0x80 - 'A') * kOnes;
    const std::uint64_t aboveZ = low + (0x80 - 'Z' - 1) * kOnes;
    const std::uint64_t upper = atLeastA & ~aboveZ & ~x & kHighBits;
    x |= upper >> kCaseShift;
    std::memcpy(dst + i, &x, sizeof x);
  }
  for (; i < text.size(); ++i) dst[i] = asciiLower(src[i]);
}

}  // namespace tarvex
