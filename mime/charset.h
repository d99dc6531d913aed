// Charsets of the MIME reader: the known charsets, the names that mail uses for them, and
// conversion of text from any of them into UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// <sys/param.h> defines HZ as a macro; keep it from turning the charset of that name into a number.
#pragma push_macro("HZ")
#undef HZ

namespace tarvex {

// The known charsets, in their fixed order; a record stores one in a single byte.
// clang-format off
enum TMimeChar : std::uint8_t {
  ISO_8859_1, ISO_8859_2, ISO_8859_3, ISO_8859_4, ISO_8859_5, ISO_8859_6, ISO_8859_7,
  ISO_8859_8, ISO_8859_9, ISO_8859_10, ISO_8859_13, ISO_8859_14, ISO_8859_15,
  CP1250, CP1251, CP1252, CP1253, CP1254, CP1255, CP1256, CP1257, CP1258,
  KOI8_R, CP895, CP852,
  UCS_2, UCS_4, UTF_8, UTF_7, UTF_7mod, UCS_2LE, UCS_4LE, UTF_16, UTF_16LE, UTF_32, UTF_32LE,
  C99, JAVA, ISO_8859_16, KOI8_U, KOI8_RU, CP862, CP866,
  MAC, MACCE, MACICE, MACCRO, MACRO, MACCYR, MACUK, MACGR, MACTU, MACHEB, MACAR, MACTH,
  ROMAN8, NEXTSTEP, ARMASCII, GEORGIAN_AC, GEORGIAN_PS, KOI8_T, MULELAO, CP1133, TIS620, CP874,
  VISCII, TCVN, ISO_IR_14, JIS_X0201, JIS_X0208, JIS_X0212, GB1988_80, GB2312_80, ISO_IR_165,
  ISO_IR_149, EUC_JP, SHIFT_JIS, CP932, ISO_2022_JP, ISO_2022_JP1, ISO_2022_JP2,
  GB2312, CP936, GB18030, ISO_2022_CN, ISO_2022_CNE, HZ, EUC_TW, BIG5, CP950, BIG5_HKSCS,
  EUC_KR, CP949, CP1361, ISO_2022_KR,
  CP737, CP775, CP853, CP855, CP857, CP858, CP860, CP861, CP863, CP864, CP865, CP869, CP1125,
  // Appended so that every earlier value keeps its number: the labels of these two DOS code
  // pages once read as ISO-8859-1.
  CP437, CP850,
};
// clang-format on

inline constexpr std::size_t kMimeCharCount = 110;

// One row of the name table: a charset and its upper-case names separated by single blanks,
// the first of them being the charset's primary name.
struct CharsetNameRow {
  TMimeChar value;
  std::string_view names;
};

inline constexpr std::size_t kCharsetNameRowCount = 113;

// Row r (below kCharsetNameRowCount) of the fixed table of charset names. CP895 and
// UTF_7mod have no row.
CharsetNameRow charsetNameRow(std::size_t r);

// The charset a name found in a message stands for. Only ASCII letters are folded and blanks
// are kept; a name containing "KAMENICKY" or "895" is CP895, one containing "MUTF-7" is
// UTF_7mod, and any name the table does not list (the empty name too) is ISO_8859_1, which
// TranscodeText reads as windows-1252.
TMimeChar CharsetFromName(std::string_view name);

// The primary name of a charset ("CP-895" for CP895, "mUTF-7" for UTF_7mod); CharsetFromName
// of it gives the value back. A value outside the enumeration gives "ISO-8859-1".
std::string CharsetToName(TMimeChar value);

// The charset that all text is converted into: always UTF_8.
TMimeChar SystemCharset();

// The text converted from charset `from` into charset `to`. Equal charsets return the text
// unchanged. Any byte string is accepted: undecodable input is skipped by the external
// converter or decoded by the built-in rules, never rejected. A target other than UTF_8 that
// the external converter cannot serve returns the text unchanged.
// Some charsets are read as the wider charset that mail written under their label really
// uses (ISO-8859-1 as windows-1252, GB2312 as GB18030, Shift_JIS as CP932, ...): a character
// the labelled charset leaves undefined or reads as a C1 control is taken from the wider one.
std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to);

}  // namespace tarvex

#pragma pop_macro("HZ")
