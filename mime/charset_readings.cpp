// The table of readings: how each charset is read, one row per charset value, in the order of
// the enumeration. Columns: the value; the built-in reading and the charset whose table it uses;
// the units the built-in code reads; the flags; the converter's names; those of the wider charset
// that stands in for the narrow one; those for a text that opens with a byte-order mark.
//
// A text is read by the first converter name that opens, else by the built-in reading, which for
// a charset without a reading of its own (kLatin) is windows-1252's; a kWiderTable row is always
// read by its built-in table. The C library reads UTF-16
// and UTF-32 without a mark in the host's byte order, so such text is asked for by its big-endian
// name; the UCS-2 and UCS-4 rows fall back on the UTF-16 and UTF-32 forms, which keep the
// characters beyond U+FFFF.
#include "mime/charset_readings.h"

#pragma push_macro("HZ")
#undef HZ

namespace tarvex::charset_detail {

using enum Builtin;
using enum Unit;

// clang-format off
extern constexpr std::array<Reading, kMimeCharCount> kReadings = {{
    {ISO_8859_1,   kWiderTable,  CP1252,       kByte,     kAsciiItself,   {"ISO-8859-1"}},
    {ISO_8859_2,   kOwnTable,    ISO_8859_2,   kByte,     kAsciiItself,   {"ISO-8859-2"}},
    {ISO_8859_3,   kOwnTable,    ISO_8859_3,   kByte,     kAsciiItself,   {"ISO-8859-3"}},
    {ISO_8859_4,   kOwnTable,    ISO_8859_4,   kByte,     kAsciiItself,   {"ISO-8859-4"}},
    {ISO_8859_5,   kOwnTable,    ISO_8859_5,   kByte,     kAsciiItself,   {"ISO-8859-5"}},
    {ISO_8859_6,   kOwnTable,    ISO_8859_6,   kByte,     kAsciiItself,   {"ISO-8859-6"}},
    {ISO_8859_7,   kOwnTable,    ISO_8859_7,   kByte,     kAsciiItself,   {"ISO-8859-7"}},
    {ISO_8859_8,   kOwnTable,    ISO_8859_8,   kByte,     kAsciiItself,   {"ISO-8859-8"}},
    {ISO_8859_9,   kWiderTable,  CP1254,       kByte,     kAsciiItself,   {"ISO-8859-9"}},
    {ISO_8859_10,  kOwnTable,    ISO_8859_10,  kByte,     kAsciiItself,   {"ISO-8859-10"}},
    {ISO_8859_13,  kOwnTable,    ISO_8859_13,  kByte,     kAsciiItself,   {"ISO-8859-13"}},
    {ISO_8859_14,  kOwnTable,    ISO_8859_14,  kByte,     kAsciiItself,   {"ISO-8859-14"}},
    {ISO_8859_15,  kOwnTable,    ISO_8859_15,  kByte,     kAsciiItself,   {"ISO-8859-15"}},
    {CP1250,       kOwnTable,    CP1250,       kByte,     kAsciiItself,   {"WINDOWS-1250"}},
    {CP1251,       kOwnTable,    CP1251,       kByte,     kAsciiItself,   {"WINDOWS-1251"}},
    {CP1252,       kOwnTable,    CP1252,       kByte,     kAsciiItself,   {"WINDOWS-1252"}},
    {CP1253,       kOwnTable,    CP1253,       kByte,     kAsciiItself,   {"WINDOWS-1253"}},
    {CP1254,       kOwnTable,    CP1254,       kByte,     kAsciiItself,   {"WINDOWS-1254"}},
    {CP1255,       kOwnTable,    CP1255,       kByte,     kAsciiItself,   {"WINDOWS-1255"}},
    {CP1256,       kOwnTable,    CP1256,       kByte,     kAsciiItself,   {"WINDOWS-1256"}},
    {CP1257,       kOwnTable,    CP1257,       kByte,     kAsciiItself,   {"WINDOWS-1257"}},
    {CP1258,       kOwnTable,    CP1258,       kByte,     kAsciiItself,   {"WINDOWS-1258"}},
    {KOI8_R,       kOwnTable,    KOI8_R,       kByte,     kAsciiItself,   {"KOI8-R"}},
    {CP895,        kOwnTable,    CP895,        kByte,     kAsciiItself,   {"CP-895"}},
    {CP852,        kOwnTable,    CP852,        kByte,     kAsciiItself,   {"852"}},
    {UCS_2,        kUnits,       UCS_2,        k16Big,    kUnicode,       {"ISO-10646-UCS-2"}, {},
                                                                          {"ISO-10646-UCS-2", "UTF-16"}},
    {UCS_4,        kUnits,       UCS_4,        k32Big,    kUnicode,       {"ISO-10646-UCS-4", "UTF-32BE"}, {},
                                                                          {"ISO-10646-UCS-4", "UTF-32"}},
    {UTF_8,        kUtf8,        UTF_8,        k32Big,    kUnicode,       {"UTF-8"}},
    {UTF_7,        kUtf7,        UTF_7,        k16Big,    kUnicode,       {"UNICODE-1-1-UTF-7", "UTF-7"}},
    {UTF_7mod,     kUtf7Mailbox, UTF_7mod,     k16Big,    kUnicode,       {"mUTF-7"}},
    {UCS_2LE,      kUnits,       UCS_2LE,      k16Little, kUnicode,       {"UTF-16LE", "UCS-2LE"}},
    {UCS_4LE,      kUnits,       UCS_4LE,      k32Little, kUnicode,       {"UCS-4LE"}},
    {UTF_16,       kUnits,       UTF_16,       k16Big,    kUnicode,       {"UTF-16BE"}, {}, {"UTF-16"}},
    {UTF_16LE,     kUnits,       UTF_16LE,     k16Little, kUnicode,       {"UTF-16LE"}},
    {UTF_32,       kUnits,       UTF_32,       k32Big,    kUnicode,       {"UTF-32BE"}, {}, {"UTF-32"}},
    {UTF_32LE,     kUnits,       UTF_32LE,     k32Little, kUnicode,       {"UTF-32LE"}},
    {C99,          kLatin,       C99,          kByte,     kUnicode,       {"C99"}},
    {JAVA,         kLatin,       JAVA,         kByte,     kUnicode,       {"JAVA"}},
    {ISO_8859_16,  kLatin,       ISO_8859_16,  kByte,     kAsciiItself,   {"ISO-8859-16"}},
    {KOI8_U,       kLatin,       KOI8_U,       kByte,     kAsciiItself,   {"KOI8-U"}},
    {KOI8_RU,      kLatin,       KOI8_RU,      kByte,     kAsciiItself,   {"KOI8-RU"}},
    {CP862,        kLatin,       CP862,        kByte,     kAsciiItself,   {"862"}},
    {CP866,        kLatin,       CP866,        kByte,     kAsciiItself,   {"866"}},
    {MAC,          kLatin,       MAC,          kByte,     kAsciiItself,   {"MAC"}},
    {MACCE,        kLatin,       MACCE,        kByte,     kAsciiItself,   {"MACCENTRALEUROPE", "MAC-CENTRALEUROPE"}},
    {MACICE,       kOwnTable,    MACICE,       kByte,     kAsciiItself,   {"MACICELAND"}},
    {MACCRO,       kOwnTable,    MACCRO,       kByte,     kAsciiItself,   {"MACCROATIAN"}},
    {MACRO,        kOwnTable,    MACRO,        kByte,     kAsciiItself,   {"MACROMANIA"}},
    {MACCYR,       kLatin,       MACCYR,       kByte,     kAsciiItself,   {"MACCYRILLIC"}},
    {MACUK,        kLatin,       MACUK,        kByte,     kAsciiItself,   {"MACUKRAINE", "MACUKRAINIAN"}},
    {MACGR,        kOwnTable,    MACGR,        kByte,     kAsciiItself,   {"MACGREEK"}},
    {MACTU,        kOwnTable,    MACTU,        kByte,     kAsciiItself,   {"MACTURKISH"}},
    {MACHEB,       kLatin,       MACHEB,       kByte,     0,              {"MACHEBREW"}},
    {MACAR,        kLatin,       MACAR,        kByte,     0,              {"MACARABIC"}},
    {MACTH,        kLatin,       MACTH,        kByte,     0,              {"MACTHAI"}},
    {ROMAN8,       kLatin,       ROMAN8,       kByte,     kAsciiItself,   {"HP-ROMAN8"}},
    {NEXTSTEP,     kLatin,       NEXTSTEP,     kByte,     kAsciiItself,   {"NEXTSTEP"}},
    {ARMASCII,     kLatin,       ARMASCII,     kByte,     0,              {"ARMSCII-8"}},
    {GEORGIAN_AC,  kLatin,       GEORGIAN_AC,  kByte,     kAsciiItself,   {"GEORGIAN-ACADEMY"}},
    {GEORGIAN_PS,  kLatin,       GEORGIAN_PS,  kByte,     kAsciiItself,   {"GEORGIAN-PS"}},
    {KOI8_T,       kLatin,       KOI8_T,       kByte,     kAsciiItself,   {"KOI8-T"}},
    {MULELAO,      kLatin,       MULELAO,      kByte,     kAsciiItself,   {"MULELAO-1"}},
    {CP1133,       kLatin,       CP1133,       kByte,     kAsciiItself,   {"CP1133"}},
    {TIS620,       kLatin,       TIS620,       kByte,     kAsciiItself,   {"TIS-620"}, {"CP874", "WINDOWS-874"}},
    {CP874,        kLatin,       CP874,        kByte,     kAsciiItself,   {"CP874"}},
    {VISCII,       kLatin,       VISCII,       kByte,     0,              {"VISCII"}},
    {TCVN,         kLatin,       TCVN,         kByte,     0,              {"TCVN"}},
    {ISO_IR_14,    kLatin,       ISO_IR_14,    kByte,     0,              {"ISO-IR-14"}},
    {JIS_X0201,    kLatin,       JIS_X0201,    kByte,     0,              {"JISX0201-1976"}},
    {JIS_X0208,    kLatin,       JIS_X0208,    kByte,     0,              {"ISO-IR-87"}},
    {JIS_X0212,    kLatin,       JIS_X0212,    kByte,     0,              {"ISO-IR-159"}},
    {GB1988_80,    kLatin,       GB1988_80,    kByte,     0,              {"CN"}},
    {GB2312_80,    kLatin,       GB2312_80,    kByte,     0,              {"GB2312"}, {"GB18030"}},
    {ISO_IR_165,   kLatin,       ISO_IR_165,   kByte,     0,              {"CN-GB-ISOIR165"}},
    {ISO_IR_149,   kLatin,       ISO_IR_149,   kByte,     kStrict,        {"EUC-KR"}, {"CP949", "UHC"}},
    {EUC_JP,       kLatin,       EUC_JP,       kByte,     kMicrosoftSix,  {"EUC-JP"}, {"EUC-JP-MS"}},
    {SHIFT_JIS,    kLatin,       SHIFT_JIS,    kByte,     kMicrosoftSix,  {"SHIFT-JIS"}, {"CP932", "WINDOWS-31J"}},
    {CP932,        kLatin,       CP932,        kByte,     0,              {"CP932"}},
    {ISO_2022_JP,  kLatin,       ISO_2022_JP,  kByte,     0,              {"ISO-2022-JP"}},
    {ISO_2022_JP1, kLatin,       ISO_2022_JP1, kByte,     0,              {"ISO-2022-JP-1", "ISO-2022-JP-2"}},
    {ISO_2022_JP2, kLatin,       ISO_2022_JP2, kByte,     0,              {"ISO-2022-JP-2"}},
    {GB2312,       kLatin,       GB2312,       kByte,     0,              {"CN-GB"}, {"GB18030"}},
    {CP936,        kLatin,       CP936,        kByte,     0,              {"CP936"}},
    {GB18030,      kLatin,       GB18030,      kByte,     0,              {"GB18030"}},
    {ISO_2022_CN,  kLatin,       ISO_2022_CN,  kByte,     0,              {"ISO-2022-CN"}},
    {ISO_2022_CNE, kLatin,       ISO_2022_CNE, kByte,     kFinalShiftOut, {"ISO-2022-CN-EXT"}},
    {HZ,           kLatin,       HZ,           kByte,     0,              {"HZ"}},
    {EUC_TW,       kLatin,       EUC_TW,       kByte,     0,              {"EUC-TW"}},
    {BIG5,         kLatin,       BIG5,         kByte,     0,              {"BIG5"}, {"BIG5-HKSCS"}},
    {CP950,        kLatin,       CP950,        kByte,     0,              {"CP950"}},
    {BIG5_HKSCS,   kLatin,       BIG5_HKSCS,   kByte,     0,              {"BIG5-HKSCS"}},
    {EUC_KR,       kLatin,       EUC_KR,       kByte,     kStrict,        {"EUC-KR"}, {"CP949", "UHC"}},
    {CP949,        kLatin,       CP949,        kByte,     kStrict,        {"CP949"}},
    {CP1361,       kLatin,       CP1361,       kByte,     0,              {"CP1361"}},
    {ISO_2022_KR,  kLatin,       ISO_2022_KR,  kByte,     0,              {"ISO-2022-KR"}},
    {CP737,        kLatin,       CP737,        kByte,     kAsciiItself,   {"CP737"}},
    {CP775,        kLatin,       CP775,        kByte,     kAsciiItself,   {"CP775"}},
    {CP853,        kLatin,       CP853,        kByte,     kAsciiItself,   {"CP853"}},
    {CP855,        kLatin,       CP855,        kByte,     kAsciiItself,   {"855"}},
    {CP857,        kLatin,       CP857,        kByte,     kAsciiItself,   {"857"}},
    {CP858,        kLatin,       CP858,        kByte,     kAsciiItself,   {"CP858"}},
    {CP860,        kLatin,       CP860,        kByte,     kAsciiItself,   {"860"}},
    {CP861,        kLatin,       CP861,        kByte,     kAsciiItself,   {"861"}},
    {CP863,        kLatin,       CP863,        kByte,     kAsciiItself,   {"863"}},
    {CP864,        kLatin,       CP864,        kByte,     0,              {"CP864"}},
    {CP865,        kLatin,       CP865,        kByte,     kAsciiItself,   {"865"}},
    {CP869,        kLatin,       CP869,        kByte,     kAsciiItself,   {"869"}},
    {CP1125,       kLatin,       CP1125,       kByte,     kAsciiItself,   {"CP1125"}},
    {CP437,        kOwnTable,    CP437,        kByte,     kAsciiItself,   {"437"}},
    {CP850,        kOwnTable,    CP850,        kByte,     kAsciiItself,   {"850"}},
}};
// clang-format on

namespace {

constexpr bool inEnumerationOrder() {
  for (std::size_t v = 0; v < kReadings.size(); ++v) {
    if (kReadings[v].value != v) return false;
  }
  return true;
}
static_assert(inEnumerationOrder(), "one row per charset, in the order of TMimeChar");

}  // namespace

}  // namespace tarvex::charset_detail

#pragma pop_macro("HZ")
