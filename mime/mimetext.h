// Byte-level text helpers shared by the MIME reader's modules (not part of its interface).
// The MIME reader trims every byte from 0x00 to 0x20 and folds ASCII letters only.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::mimetext {

constexpr bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

constexpr char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

inline std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperByte(c);
  return out;
}

// Whether s starts with prefix, which is given in upper case, ignoring ASCII case.
constexpr bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (upperByte(s[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace tarvex::mimetext
