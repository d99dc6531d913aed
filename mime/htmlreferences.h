// The named character references of HTML text, as generated into htmlreferences_table.cpp
// (not part of the MIME reader's interface). Offsets instead of pointers, so the table
// needs no relocation when the program loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex::html_detail {

// One name, without its semicolon: its bytes after the first in kReferenceNames, up to the
// next row's; its value (UTF-8, one or two code points) in kReferenceValues. A legacy name
// also reads without the semicolon.
struct NamedReference {
  std::uint16_t name;
  std::uint16_t value;  // the offset, kSecondCodePoint, kLegacyName
};

constexpr std::uint16_t kLegacyName = 0x8000;
constexpr std::uint16_t kSecondCodePoint = 0x4000;
constexpr std::uint16_t kValueOffsetMask = 0x3FFF;

// Sorted by name, byte by byte; one row more than kNamedReferenceCount marks the end.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;
extern const char kReferenceNames[];
extern const char kReferenceValues[];
// kNamedReferenceStarts[c - 'A'] is the first row whose name starts at c or later, for c from
// 'A' to one past 'z': every name starts with an ASCII letter.
extern const std::uint16_t kNamedReferenceStarts[];

// The name's bytes after the first; the first is told by the row's place in
// kNamedReferenceStarts.
inline std::string_view nameRest(const NamedReference& r) {
  return {kReferenceNames + r.name, static_cast<std::size_t>((&r)[1].name - r.name)};
}

inline std::size_t utf8Length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

inline std::string_view referenceValue(const NamedReference& r) {
  const char* p = kReferenceValues + (r.value & kValueOffsetMask);
  std::size_t n = utf8Length(static_cast<unsigned char>(p[0]));
  if ((r.value & kSecondCodePoint) != 0) n += utf8Length(static_cast<unsigned char>(p[n]));
  return {p, n};
}

}  // namespace tarvex::html_detail
