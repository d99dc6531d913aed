// How each charset is read: one row per charset value says which built-in code reads it, which
// names the external converter is asked for, and which wider charset stands in for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mime/charset.h"

#pragma push_macro("HZ")
#undef HZ

namespace tarvex::charset_detail {

// What the built-in code reads a charset with, when no converter serves it.
enum class Builtin : std::uint8_t {
  ownTable,     // its table of bytes 0x80 to 0xFF
  widerTable,   // the table of the row's wider charset, its own table's character in the holes;
                // read so even when a converter is there, which has no such reading
  latin,        // no reading of its own: as ISO-8859-1 is read, which is as windows-1252
  utf8,         // the UTF-8 decoder, a malformed sequence giving U+FFFD for its first byte
  utf7,         // the UTF-7 decoder
  utf7Mailbox,  // the UTF-7 decoder in the mailbox-name form ("&" and ",")
  units,        // 16- or 32-bit units
};

// The units the built-in code reads a text in, after the UTF-8 or UTF-7 decoder for those:
// their width in bytes and their byte order. A byte-order mark, read in the wrong order, turns
// the order round for the rest of the text.
enum class Unit : std::uint8_t { byte, big16, little16, big32, little32 };

constexpr std::size_t unitWidth(Unit unit) {
  return unit == Unit::byte ? 1 : unit == Unit::big16 || unit == Unit::little16 ? 2 : 4;
}
constexpr bool littleEndian(Unit unit) { return unit == Unit::little16 || unit == Unit::little32; }

inline constexpr std::size_t kMaxConverterNames = 3;
// Names to ask the converter for, in order of trying; empty ones are skipped.
using ConverterNames = std::array<std::string_view, kMaxConverterNames>;

// Flags of a row.
using ReadingFlags = std::uint8_t;
// Bytes 0x00 to 0x7F are U+0000 to U+007F without any shift state, in the built-in table and the
// converter alike: pure ASCII text is returned as it is, unconverted.
inline constexpr ReadingFlags kAsciiItself = 1;
// The C library's reader under the row's CP949 names, told to skip bad input, skips the bytes
// after it too (past the end of the text, at its end): it reads strictly and bad input is skipped
// by hand. No other converter needs it.
inline constexpr ReadingFlags kStrict = 2;
// The six characters where the JIS reading and the Microsoft one differ are read as mail readers
// show them, the Microsoft way (kJisToMicrosoft), in the narrow reading too.
inline constexpr ReadingFlags kMicrosoftSix = 4;
// A form of Unicode: a lone surrogate that its converter lets through (the C library's UTF-7 and
// UCS-4LE readers do) is U+FFFD, as the built-in readers make it.
inline constexpr ReadingFlags kUnicode = 8;
// The C library's reader reads past the end of a text that ends in SO without a designation
// before it: a final SO, which stands for no character, is not given to it.
inline constexpr ReadingFlags kFinalShiftOut = 16;

// The six: the wave dash, double vertical line, minus sign, cent, pound and not signs of JIS X 0208,
// and the characters that CP932 and EUC-JP-MS read the same bytes as. No other byte sequence of
// Shift_JIS or EUC-JP gives the JIS ones.
struct CodePointPair {
  std::uint32_t from;
  std::uint32_t to;
};
inline constexpr std::array<CodePointPair, 6> kJisToMicrosoft = {
    {{0x301C, 0xFF5E}, {0x2016, 0x2225}, {0x2212, 0xFF0D}, {0x00A2, 0xFFE0}, {0x00A3, 0xFFE1}, {0x00AC, 0xFFE2}}};

// The built-in single-byte tables: the latin one and one per ownTable or widerTable row.
inline constexpr std::size_t kBuiltinTableCount = 33;

// A converter name: its number in one block of all the names (0: none). Rows hold numbers,
// not pointers, so the table needs no relocation at load time and stays read-only.
using NameId = std::uint8_t;
using NameIds = std::array<NameId, kMaxConverterNames>;

// The name with number id; "" for 0.
std::string_view converterName(NameId id);

constexpr bool hasNames(const NameIds& ids) { return ids[0] != 0; }

struct Reading {
  TMimeChar value;
  Builtin builtin;
  TMimeChar widerTable;  // the charset whose built-in table is read: the wider one for widerTable
  Unit unit;
  ReadingFlags flags;
  // Which of the built-in single-byte tables it is read with: 0, the latin one, unless its
  // builtin is ownTable or widerTable, which have one each.
  std::uint8_t table;
  // The converter's names for the charset.
  NameIds nameIds;
  // Narrow then wide: mail under the label is really written in this wider charset. The narrow
  // reading stands; every character that it rejects or reads as a C1 control is read by the
  // wider converter instead. Without a narrow converter the wider one reads all.
  NameIds widerIds;
  // Replace the names for a text that opens with a byte-order mark, which then decides the order.
  NameIds markedIds;

  bool has(ReadingFlags flag) const { return (flags & flag) != 0; }
  ConverterNames names() const { return namesOf(nameIds); }
  ConverterNames wider() const { return namesOf(widerIds); }
  ConverterNames marked() const { return namesOf(markedIds); }

 private:
  static ConverterNames namesOf(const NameIds& ids) {
    return {converterName(ids[0]), converterName(ids[1]), converterName(ids[2])};
  }
};

// The table of readings, in mime/charset_readings.cpp: one row per charset, in the order of
// the enumeration.
extern const std::array<Reading, kMimeCharCount> kReadings;

// The row of a charset; a value outside the enumeration has the row of ISO_8859_1.
inline const Reading& readingOf(TMimeChar value) { return kReadings[value < kMimeCharCount ? value : ISO_8859_1]; }

}  // namespace tarvex::charset_detail

#pragma pop_macro("HZ")
