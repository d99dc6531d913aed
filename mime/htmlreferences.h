// The named character references of HTML text, as generated into htmlreferences_table.cpp
// (not part of the MIME reader's interface). Offsets instead of pointers, so the table
// needs no relocation when the program loads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex::html_detail {

// One name, without its semicolon: its bytes in kReferenceNames, its value (UTF-8) in
// kReferenceValues. A legacy name also reads without the semicolon.
struct NamedReference {
  std::uint16_t name;
  std::uint16_t value;
  std::uint8_t nameLength;
  std::uint8_t valueBits;  // the value's length, and kLegacyName
};

constexpr std::uint8_t kLegacyName = 0x80;
constexpr std::uint8_t kValueLengthMask = 0x7F;

// Sorted by name, byte by byte.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;
extern const char kReferenceNames[];
extern const char kReferenceValues[];
// kNamedReferenceStarts[c - 'A'] is the first row whose name starts at c or later, for c from
// 'A' to one past 'z': every name starts with an ASCII letter.
extern const std::uint16_t kNamedReferenceStarts[];

}  // namespace tarvex::html_detail
