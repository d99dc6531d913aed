// The table of readings: how each charset is read, one row per charset value, in the order of
// the enumeration. Columns: the value; the built-in reading and the charset whose table it uses;
// the units the built-in code reads; the flags; the converter's names; those of the wider charset
// that stands in for the narrow one; those for a text that opens with a byte-order mark.
//
// A text is read by the first converter name that opens, else by the built-in reading, which for
// a charset without a reading of its own (latin) is windows-1252's; a widerTable row is always
// read by its built-in table. The C library reads UTF-16
// and UTF-32 without a mark in the host's byte order, so such text is asked for by its big-endian
// name; the UCS-2 and UCS-4 rows fall back on the UTF-16 and UTF-32 forms, which keep the
// characters beyond U+FFFF.
#include "mime/charset_readings.h"

#include <cstdlib>

#pragma push_macro("HZ")
#undef HZ

namespace tarvex::charset_detail {

using enum Builtin;
using enum Unit;

namespace {

// A row as written: the names as text. Only the compiler reads this table; the program gets
// it as kReadings with name numbers and the names in one block.
// Up to three names. Constructors rather than aggregates: GCC 12 cannot read back, in a
// constant expression, the elements that a table of this length leaves out of an aggregate.
struct Names {
  constexpr Names(std::string_view a = {}, std::string_view b = {}, std::string_view c = {}) : list{a, b, c} {}
  ConverterNames list;
};

struct Row {
  constexpr Row(TMimeChar v, Builtin b, TMimeChar w, Unit u, ReadingFlags f, Names n, Names wi = {}, Names m = {})
      : value(v), builtin(b), widerTable(w), unit(u), flags(f), names(n.list), wider(wi.list), marked(m.list) {}

  TMimeChar value;
  Builtin builtin;
  TMimeChar widerTable;
  Unit unit;
  ReadingFlags flags;
  ConverterNames names;
  ConverterNames wider;
  ConverterNames marked;
};

// clang-format off
constexpr std::array<Row, kMimeCharCount> kRows = {{
    {ISO_8859_1,   widerTable,  CP1252,       byte,     kAsciiItself,   {"ISO-8859-1"}},
    {ISO_8859_2,   ownTable,    ISO_8859_2,   byte,     kAsciiItself,   {"ISO-8859-2"}},
    {ISO_8859_3,   ownTable,    ISO_8859_3,   byte,     kAsciiItself,   {"ISO-8859-3"}},
    {ISO_8859_4,   ownTable,    ISO_8859_4,   byte,     kAsciiItself,   {"ISO-8859-4"}},
    {ISO_8859_5,   ownTable,    ISO_8859_5,   byte,     kAsciiItself,   {"ISO-8859-5"}},
    {ISO_8859_6,   ownTable,    ISO_8859_6,   byte,     kAsciiItself,   {"ISO-8859-6"}},
    {ISO_8859_7,   ownTable,    ISO_8859_7,   byte,     kAsciiItself,   {"ISO-8859-7"}},
    {ISO_8859_8,   ownTable,    ISO_8859_8,   byte,     kAsciiItself,   {"ISO-8859-8"}},
    {ISO_8859_9,   widerTable,  CP1254,       byte,     kAsciiItself,   {"ISO-8859-9"}},
    {ISO_8859_10,  ownTable,    ISO_8859_10,  byte,     kAsciiItself,   {"ISO-8859-10"}},
    {ISO_8859_13,  ownTable,    ISO_8859_13,  byte,     kAsciiItself,   {"ISO-8859-13"}},
    {ISO_8859_14,  ownTable,    ISO_8859_14,  byte,     kAsciiItself,   {"ISO-8859-14"}},
    {ISO_8859_15,  ownTable,    ISO_8859_15,  byte,     kAsciiItself,   {"ISO-8859-15"}},
    {CP1250,       ownTable,    CP1250,       byte,     kAsciiItself,   {"WINDOWS-1250"}},
    {CP1251,       ownTable,    CP1251,       byte,     kAsciiItself,   {"WINDOWS-1251"}},
    {CP1252,       ownTable,    CP1252,       byte,     kAsciiItself,   {"WINDOWS-1252"}},
    {CP1253,       ownTable,    CP1253,       byte,     kAsciiItself,   {"WINDOWS-1253"}},
    {CP1254,       ownTable,    CP1254,       byte,     kAsciiItself,   {"WINDOWS-1254"}},
    {CP1255,       ownTable,    CP1255,       byte,     kAsciiItself,   {"WINDOWS-1255"}},
    {CP1256,       ownTable,    CP1256,       byte,     kAsciiItself,   {"WINDOWS-1256"}},
    {CP1257,       ownTable,    CP1257,       byte,     kAsciiItself,   {"WINDOWS-1257"}},
    {CP1258,       ownTable,    CP1258,       byte,     kAsciiItself,   {"WINDOWS-1258"}},
    {KOI8_R,       ownTable,    KOI8_R,       byte,     kAsciiItself,   {"KOI8-R"}},
    {CP895,        ownTable,    CP895,        byte,     kAsciiItself,   {"CP-895"}},
    {CP852,        ownTable,    CP852,        byte,     kAsciiItself,   {"852"}},
    {UCS_2,        units,       UCS_2,        big16,    kUnicode,       {"ISO-10646-UCS-2"}, {},
                                                                          {"ISO-10646-UCS-2", "UTF-16"}},
    {UCS_4,        units,       UCS_4,        big32,    kUnicode,       {"ISO-10646-UCS-4", "UTF-32BE"}, {},
                                                                          {"ISO-10646-UCS-4", "UTF-32"}},
    {UTF_8,        utf8,        UTF_8,        big32,    kUnicode,       {"UTF-8"}},
    {UTF_7,        utf7,        UTF_7,        big16,    kUnicode,       {"UNICODE-1-1-UTF-7", "UTF-7"}},
    {UTF_7mod,     utf7Mailbox, UTF_7mod,     big16,    kUnicode,       {"mUTF-7"}},
    {UCS_2LE,      units,       UCS_2LE,      little16, kUnicode,       {"UTF-16LE", "UCS-2LE"}, {}, {"UTF-16"}},
    {UCS_4LE,      units,       UCS_4LE,      little32, kUnicode,       {"UCS-4LE"}, {}, {"UTF-32"}},
    {UTF_16,       units,       UTF_16,       big16,    kUnicode,       {"UTF-16BE"}, {}, {"UTF-16"}},
    {UTF_16LE,     units,       UTF_16LE,     little16, kUnicode,       {"UTF-16LE"}, {}, {"UTF-16"}},
    {UTF_32,       units,       UTF_32,       big32,    kUnicode,       {"UTF-32BE"}, {}, {"UTF-32"}},
    {UTF_32LE,     units,       UTF_32LE,     little32, kUnicode,       {"UTF-32LE"}, {}, {"UTF-32"}},
    {C99,          latin,       C99,          byte,     kUnicode,       {"C99"}},
    {JAVA,         latin,       JAVA,         byte,     kUnicode,       {"JAVA"}},
    {ISO_8859_16,  latin,       ISO_8859_16,  byte,     kAsciiItself,   {"ISO-8859-16"}},
    {KOI8_U,       latin,       KOI8_U,       byte,     kAsciiItself,   {"KOI8-U"}},
    {KOI8_RU,      latin,       KOI8_RU,      byte,     kAsciiItself,   {"KOI8-RU"}},
    {CP862,        latin,       CP862,        byte,     kAsciiItself,   {"862"}},
    {CP866,        latin,       CP866,        byte,     kAsciiItself,   {"866"}},
    {MAC,          latin,       MAC,          byte,     kAsciiItself,   {"MAC"}},
    {MACCE,        latin,       MACCE,        byte,     kAsciiItself,   {"MACCENTRALEUROPE", "MAC-CENTRALEUROPE"}},
    {MACICE,       ownTable,    MACICE,       byte,     kAsciiItself,   {"MACICELAND"}},
    {MACCRO,       ownTable,    MACCRO,       byte,     kAsciiItself,   {"MACCROATIAN"}},
    {MACRO,        ownTable,    MACRO,        byte,     kAsciiItself,   {"MACROMANIA"}},
    {MACCYR,       latin,       MACCYR,       byte,     kAsciiItself,   {"MACCYRILLIC"}},
    {MACUK,        latin,       MACUK,        byte,     kAsciiItself,   {"MACUKRAINE", "MACUKRAINIAN"}},
    {MACGR,        ownTable,    MACGR,        byte,     kAsciiItself,   {"MACGREEK"}},
    {MACTU,        ownTable,    MACTU,        byte,     kAsciiItself,   {"MACTURKISH"}},
    {MACHEB,       latin,       MACHEB,       byte,     0,              {"MACHEBREW"}},
    {MACAR,        latin,       MACAR,        byte,     0,              {"MACARABIC"}},
    {MACTH,        latin,       MACTH,        byte,     0,              {"MACTHAI"}},
    {ROMAN8,       latin,       ROMAN8,       byte,     kAsciiItself,   {"HP-ROMAN8"}},
    {NEXTSTEP,     latin,       NEXTSTEP,     byte,     kAsciiItself,   {"NEXTSTEP"}},
    {ARMASCII,     latin,       ARMASCII,     byte,     0,              {"ARMSCII-8"}},
    {GEORGIAN_AC,  latin,       GEORGIAN_AC,  byte,     kAsciiItself,   {"GEORGIAN-ACADEMY"}},
    {GEORGIAN_PS,  latin,       GEORGIAN_PS,  byte,     kAsciiItself,   {"GEORGIAN-PS"}},
    {KOI8_T,       latin,       KOI8_T,       byte,     kAsciiItself,   {"KOI8-T"}},
    {MULELAO,      latin,       MULELAO,      byte,     kAsciiItself,   {"MULELAO-1"}},
    {CP1133,       latin,       CP1133,       byte,     kAsciiItself,   {"CP1133"}},
    {TIS620,       latin,       TIS620,       byte,     kAsciiItself,   {"TIS-620"}, {"CP874", "WINDOWS-874"}},
    {CP874,        latin,       CP874,        byte,     kAsciiItself,   {"CP874"}},
    {VISCII,       latin,       VISCII,       byte,     0,              {"VISCII"}},
    {TCVN,         latin,       TCVN,         byte,     0,              {"TCVN"}},
    {ISO_IR_14,    latin,       ISO_IR_14,    byte,     0,              {"ISO-IR-14"}},
    {JIS_X0201,    latin,       JIS_X0201,    byte,     0,              {"JISX0201-1976"}},
    {JIS_X0208,    latin,       JIS_X0208,    byte,     0,              {"ISO-IR-87"}},
    {JIS_X0212,    latin,       JIS_X0212,    byte,     0,              {"ISO-IR-159"}},
    {GB1988_80,    latin,       GB1988_80,    byte,     0,              {"CN"}},
    {GB2312_80,    latin,       GB2312_80,    byte,     0,              {"GB2312"}, {"GB18030"}},
    {ISO_IR_165,   latin,       ISO_IR_165,   byte,     0,              {"CN-GB-ISOIR165"}},
    {ISO_IR_149,   latin,       ISO_IR_149,   byte,     kStrict,        {"EUC-KR"}, {"CP949", "UHC"}},
    {EUC_JP,       latin,       EUC_JP,       byte,     kMicrosoftSix,  {"EUC-JP"}, {"EUC-JP-MS"}},
    {SHIFT_JIS,    latin,       SHIFT_JIS,    byte,     kMicrosoftSix,  {"SHIFT-JIS"}, {"CP932", "WINDOWS-31J"}},
    {CP932,        latin,       CP932,        byte,     0,              {"CP932"}},
    {ISO_2022_JP,  latin,       ISO_2022_JP,  byte,     0,              {"ISO-2022-JP"}},
    {ISO_2022_JP1, latin,       ISO_2022_JP1, byte,     0,              {"ISO-2022-JP-1", "ISO-2022-JP-2"}},
    {ISO_2022_JP2, latin,       ISO_2022_JP2, byte,     0,              {"ISO-2022-JP-2"}},
    {GB2312,       latin,       GB2312,       byte,     0,              {"CN-GB"}, {"GB18030"}},
    {CP936,        latin,       CP936,        byte,     0,              {"CP936"}},
    {GB18030,      latin,       GB18030,      byte,     kStrict,        {"GB18030"}},
    {ISO_2022_CN,  latin,       ISO_2022_CN,  byte,     0,              {"ISO-2022-CN"}},
    {ISO_2022_CNE, latin,       ISO_2022_CNE, byte,     kFinalShiftOut, {"ISO-2022-CN-EXT"}},
    {HZ,           latin,       HZ,           byte,     0,              {"HZ"}},
    {EUC_TW,       latin,       EUC_TW,       byte,     0,              {"EUC-TW"}},
    {BIG5,         latin,       BIG5,         byte,     0,              {"BIG5"}, {"BIG5-HKSCS"}},
    {CP950,        latin,       CP950,        byte,     0,              {"CP950"}},
    {BIG5_HKSCS,   latin,       BIG5_HKSCS,   byte,     0,              {"BIG5-HKSCS"}},
    {EUC_KR,       latin,       EUC_KR,       byte,     kStrict,        {"EUC-KR"}, {"CP949", "UHC"}},
    {CP949,        latin,       CP949,        byte,     kStrict,        {"CP949"}},
    {CP1361,       latin,       CP1361,       byte,     0,              {"CP1361"}},
    {ISO_2022_KR,  latin,       ISO_2022_KR,  byte,     0,              {"ISO-2022-KR"}},
    {CP737,        latin,       CP737,        byte,     kAsciiItself,   {"CP737"}},
    {CP775,        latin,       CP775,        byte,     kAsciiItself,   {"CP775"}},
    {CP853,        latin,       CP853,        byte,     kAsciiItself,   {"CP853"}},
    {CP855,        latin,       CP855,        byte,     kAsciiItself,   {"855"}},
    {CP857,        latin,       CP857,        byte,     kAsciiItself,   {"857"}},
    {CP858,        latin,       CP858,        byte,     kAsciiItself,   {"CP858"}},
    {CP860,        latin,       CP860,        byte,     kAsciiItself,   {"860"}},
    {CP861,        latin,       CP861,        byte,     kAsciiItself,   {"861"}},
    {CP863,        latin,       CP863,        byte,     kAsciiItself,   {"863"}},
    {CP864,        latin,       CP864,        byte,     0,              {"CP864"}},
    {CP865,        latin,       CP865,        byte,     kAsciiItself,   {"865"}},
    {CP869,        latin,       CP869,        byte,     kAsciiItself,   {"869"}},
    {CP1125,       latin,       CP1125,       byte,     kAsciiItself,   {"CP1125"}},
    {CP437,        ownTable,    CP437,        byte,     kAsciiItself,   {"437"}},
    {CP850,        ownTable,    CP850,        byte,     kAsciiItself,   {"850"}},
}};
// clang-format on

constexpr bool inEnumerationOrder() {
  for (std::size_t v = 0; v < kRows.size(); ++v) {
    if (kRows[v].value != v) return false;
  }
  return true;
}
static_assert(inEnumerationOrder(), "one row per charset, in the order of TMimeChar");

// The distinct names of all rows, numbered from 1 in order of first use.
struct NameList {
  std::array<std::string_view, 256> names{};
  std::size_t count = 1;
  std::size_t bytes = 0;

  constexpr NameId add(std::string_view name) {
    if (name.empty()) return 0;
    for (std::size_t i = 1; i < count; ++i) {
      if (names[i] == name) return static_cast<NameId>(i);
    }
    // std::abort is no constant expression: reaching it stops the build of the table.
    if (count == names.size()) std::abort();  // more converter names than a NameId numbers
    names[count] = name;
    bytes += name.size();
    return static_cast<NameId>(count++);
  }
  constexpr NameIds add(const ConverterNames& list) { return {add(list[0]), add(list[1]), add(list[2])}; }
};

constexpr NameList collectNames() {
  NameList list;
  for (const Row& row : kRows) {
    list.add(row.names);
    list.add(row.wider);
    list.add(row.marked);
  }
  return list;
}
constexpr NameList kNames = collectNames();

// Every name one after the other, and where each one ends: name i is bytes
// kNameEnds[i - 1] to kNameEnds[i].
constexpr std::array<char, kNames.bytes> kNameBytes = [] {
  std::array<char, kNames.bytes> bytes{};
  std::size_t at = 0;
  for (std::size_t i = 1; i < kNames.count; ++i) {
    for (const char c : kNames.names[i]) bytes[at++] = c;
  }
  return bytes;
}();
static_assert(kNames.bytes <= UINT16_MAX);
constexpr std::array<std::uint16_t, kNames.count> kNameEnds = [] {
  std::array<std::uint16_t, kNames.count> ends{};
  for (std::size_t i = 1; i < kNames.count; ++i) {
    ends[i] = static_cast<std::uint16_t>(ends[i - 1] + kNames.names[i].size());
  }
  return ends;
}();

}  // namespace

extern constexpr std::array<Reading, kMimeCharCount> kReadings = [] {
  NameList list;
  std::array<Reading, kMimeCharCount> readings{};
  std::size_t tables = 1;
  for (std::size_t v = 0; v < kRows.size(); ++v) {
    const Row& r = kRows[v];
    const bool own = r.builtin == ownTable || r.builtin == widerTable;
    const auto table = static_cast<std::uint8_t>(own ? tables++ : 0);
    readings[v] = {r.value,           r.builtin,         r.widerTable,      r.unit, r.flags, table,
                   list.add(r.names), list.add(r.wider), list.add(r.marked)};
  }
  if (tables != kBuiltinTableCount) std::abort();  // kBuiltinTableCount is not the number of built-in tables
  return readings;
}();

std::string_view converterName(NameId id) {
  if (id == 0 || id >= kNames.count) return {};
  return {kNameBytes.data() + kNameEnds[id - 1], static_cast<std::size_t>(kNameEnds[id] - kNameEnds[id - 1])};
}

}  // namespace tarvex::charset_detail

#pragma pop_macro("HZ")
