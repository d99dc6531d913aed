// The charset name table and the lookups between names and charsets.
#include "mime/charset.h"

#include <algorithm>
#include <vector>

#include "mime/charset_internal.h"
#include "strtools/ascii.h"
#include "strtools/nameblock.h"

namespace tarvex {

namespace {

// Only the compiler reads this table; the program gets it as kRowNames and kRowValues.
// clang-format off
constexpr std::array<CharsetNameRow, kCharsetNameRowCount> kNameRows = {{
    {ISO_8859_1, "ISO-8859-1 CP819 IBM819 ISO-IR-100 ISO8859-1 ISO_8859-1 ISO_8859-1:1987 L1 LATIN1 CSISOLATIN1 ISO88591"},
    {UTF_8, "UTF-8 UTF8 UNICODE-1-1-UTF-8 UNICODE11UTF8 UNICODE20UTF8 X-UNICODE20UTF8 CP65001"},
    {UCS_2, "ISO-10646-UCS-2 UCS-2 CSUNICODE"},
    {UCS_2, "UCS-2BE UNICODE-1-1 UNICODEBIG CSUNICODE11"},
    {UCS_2LE, "UCS-2LE UNICODELITTLE"},
    {UCS_4, "ISO-10646-UCS-4 UCS-4 CSUCS4"},
    {UCS_4, "UCS-4BE"},
    {UCS_4LE, "UCS-4LE"},
    {UTF_16, "UTF-16 UNICODE UNICODEFEFF UNICODEFFFE"},
    {UTF_16, "UTF-16BE"},
    {UTF_16LE, "UTF-16LE"},
    {UTF_32, "UTF-32"},
    {UTF_32, "UTF-32BE"},
    {UTF_32LE, "UTF-32LE"},
    {UTF_7, "UNICODE-1-1-UTF-7 UTF-7 CSUNICODE11UTF7"},
    {C99, "C99"},
    {JAVA, "JAVA"},
    {ISO_8859_1, "US-ASCII ANSI_X3.4-1968 ANSI_X3.4-1986 ASCII CP367 IBM367 ISO-IR-6 ISO646-US ISO_646.IRV:1991 US CSASCII"},
    {ISO_8859_2, "ISO-8859-2 ISO-IR-101 ISO8859-2 ISO_8859-2 ISO_8859-2:1987 L2 LATIN2 CSISOLATIN2 ISO88592"},
    {ISO_8859_3, "ISO-8859-3 ISO-IR-109 ISO8859-3 ISO_8859-3 ISO_8859-3:1988 L3 LATIN3 CSISOLATIN3 ISO88593"},
    {ISO_8859_4, "ISO-8859-4 ISO-IR-110 ISO8859-4 ISO_8859-4 ISO_8859-4:1988 L4 LATIN4 CSISOLATIN4 ISO88594"},
    {ISO_8859_5, "ISO-8859-5 CYRILLIC ISO-IR-144 ISO8859-5 ISO_8859-5 ISO_8859-5:1988 CSISOLATINCYRILLIC ISO88595"},
    {ISO_8859_6, "ISO-8859-6 ARABIC ASMO-708 ECMA-114 ISO-IR-127 ISO8859-6 ISO_8859-6 ISO_8859-6:1987 CSISOLATINARABIC ISO88596 ISO-8859-6-E ISO-8859-6-I CSISO88596E CSISO88596I"},
    {ISO_8859_7, "ISO-8859-7 ECMA-118 ELOT_928 GREEK GREEK8 ISO-IR-126 ISO8859-7 ISO_8859-7 ISO_8859-7:1987 CSISOLATINGREEK ISO88597 SUN_EU_GREEK"},
    {ISO_8859_8, "ISO-8859-8 HEBREW ISO_8859-8 ISO-IR-138 ISO8859-8 ISO_8859-8:1988 CSISOLATINHEBREW ISO-8859-8-I ISO88598 ISO-8859-8-E CSISO88598E VISUAL CSISO88598I LOGICAL"},
    {ISO_8859_9, "ISO-8859-9 ISO-IR-148 ISO8859-9 ISO_8859-9 ISO_8859-9:1989 L5 LATIN5 CSISOLATIN5 ISO88599"},
    {ISO_8859_10, "ISO-8859-10 ISO-IR-157 ISO8859-10 ISO_8859-10 ISO_8859-10:1992 L6 LATIN6 CSISOLATIN6 ISO885910"},
    {ISO_8859_13, "ISO-8859-13 ISO-IR-179 ISO8859-13 ISO_8859-13 L7 LATIN7 ISO885913"},
    {ISO_8859_14, "ISO-8859-14 ISO-CELTIC ISO-IR-199 ISO8859-14 ISO_8859-14 ISO_8859-14:1998 L8 LATIN8 ISO885914"},
    {ISO_8859_15, "ISO-8859-15 ISO-IR-203 ISO8859-15 ISO_8859-15 ISO_8859-15:1998 ISO885915 L9 LATIN9 CSISOLATIN9"},
    {ISO_8859_16, "ISO-8859-16 ISO-IR-226 ISO8859-16 ISO_8859-16 ISO_8859-16:2000"},
    {KOI8_R, "KOI8-R CSKOI8R KOI KOI8 KOI8_R"},
    {KOI8_U, "KOI8-U"},
    {KOI8_RU, "KOI8-RU"},
    {CP1250, "WINDOWS-1250 CP1250 MS-EE X-CP1250"},
    {CP1251, "WINDOWS-1251 CP1251 MS-CYRL X-CP1251"},
    {CP1252, "WINDOWS-1252 CP1252 MS-ANSI X-CP1252"},
    {CP1253, "WINDOWS-1253 CP1253 MS-GREEK X-CP1253"},
    {CP1254, "WINDOWS-1254 CP1254 MS-TURK X-CP1254"},
    {CP1255, "WINDOWS-1255 CP1255 MS-HEBR X-CP1255"},
    {CP1256, "WINDOWS-1256 CP1256 MS-ARAB X-CP1256"},
    {CP1257, "WINDOWS-1257 CP1257 WINBALTRIM X-CP1257"},
    {CP1258, "WINDOWS-1258 CP1258 X-CP1258"},
    {CP850, "850 CP850 IBM850 CSPC850MULTILINGUAL"},
    {CP862, "862 CP862 IBM862 CSPC862LATINHEBREW"},
    {CP866, "866 CP866 IBM866 CSIBM866"},
    {MAC, "MAC MACINTOSH MACROMAN CSMACINTOSH X-MAC-ROMAN"},
    {MACCE, "MACCENTRALEUROPE X-MAC-CE"},
    {MACICE, "MACICELAND"},
    {MACCRO, "MACCROATIAN"},
    {MACRO, "MACROMANIA"},
    {MACCYR, "MACCYRILLIC X-MAC-CYRILLIC"},
    {MACUK, "MACUKRAINE X-MAC-UKRAINIAN"},
    {MACGR, "MACGREEK"},
    {MACTU, "MACTURKISH"},
    {MACHEB, "MACHEBREW"},
    {MACAR, "MACARABIC"},
    {MACTH, "MACTHAI"},
    {ROMAN8, "HP-ROMAN8 R8 ROMAN8 CSHPROMAN8"},
    {NEXTSTEP, "NEXTSTEP"},
    {ARMASCII, "ARMSCII-8"},
    {GEORGIAN_AC, "GEORGIAN-ACADEMY"},
    {GEORGIAN_PS, "GEORGIAN-PS"},
    {KOI8_T, "KOI8-T"},
    {MULELAO, "MULELAO-1"},
    {CP1133, "CP1133 IBM-CP1133"},
    {TIS620, "TIS-620 ISO-IR-166 TIS620 TIS620-0 TIS620.2529-1 TIS620.2533-0 TIS620.2533-1"},
    {CP874, "CP874 WINDOWS-874 DOS-874 ISO-8859-11 ISO8859-11 ISO885911"},
    {VISCII, "VISCII VISCII1.1-1 CSVISCII"},
    {TCVN, "TCVN TCVN-5712 TCVN5712-1 TCVN5712-1:1993"},
    {ISO_IR_14, "ISO-IR-14 ISO646-JP JIS_C6220-1969-RO JP CSISO14JISC6220RO"},
    {JIS_X0201, "JISX0201-1976 JIS_X0201 X0201 CSHALFWIDTHKATAKANA"},
    {JIS_X0208, "ISO-IR-87 JIS0208 JIS_C6226-1983 JIS_X0208 JIS_X0208-1983 JIS_X0208-1990 X0208 CSISO87JISX0208"},
    {JIS_X0212, "ISO-IR-159 JIS_X0212 JIS_X0212-1990 JIS_X0212.1990-0 X0212 CSISO159JISX02121990"},
    {GB1988_80, "CN GB_1988-80 ISO-IR-57 ISO646-CN CSISO57GB1988"},
    {GB2312_80, "CHINESE GB_2312-80 ISO-IR-58 CSISO58GB231280"},
    {ISO_IR_165, "CN-GB-ISOIR165 ISO-IR-165"},
    {ISO_IR_149, "ISO-IR-149 KOREAN KSC_5601 KS_C_5601-1987 KS_C_5601-1989 CSKSC56011987 KSC5601"},
    {EUC_JP, "EUC-JP EUCJP EXTENDED_UNIX_CODE_PACKED_FORMAT_FOR_JAPANESE CSEUCPKDFMTJAPANESE X-EUC-JP"},
    {SHIFT_JIS, "SHIFT-JIS MS_KANJI SHIFT_JIS SJIS CSSHIFTJIS X-SJIS"},
    {CP932, "CP932 MS932 WINDOWS-31J"},
    {ISO_2022_JP, "ISO-2022-JP CSISO2022JP"},
    {ISO_2022_JP1, "ISO-2022-JP-1"},
    {ISO_2022_JP2, "ISO-2022-JP-2 CSISO2022JP2"},
    {GB2312, "CN-GB EUC-CN EUCCN GB2312 CSGB2312 GB_2312"},
    {CP936, "CP936 GBK X-GBK WINDOWS-936"},
    {GB18030, "GB18030"},
    {ISO_2022_CN, "ISO-2022-CN CSISO2022CN"},
    {ISO_2022_CNE, "ISO-2022-CN-EXT"},
    {HZ, "HZ HZ-GB-2312"},
    {EUC_TW, "EUC-TW EUCTW CSEUCTW"},
    {BIG5, "BIG5 BIG-5 BIG-FIVE BIGFIVE CN-BIG5 CSBIG5 X-X-BIG5"},
    {CP950, "CP950"},
    {BIG5_HKSCS, "BIG5-HKSCS BIG5HKSCS BIG5-HKSCS:UNICODE3.0"},
    {EUC_KR, "EUC-KR EUCKR CSEUCKR"},
    {CP949, "CP949 UHC WINDOWS-949 MS949 X-WINDOWS-949"},
    {CP1361, "CP1361 JOHAB"},
    {ISO_2022_KR, "ISO-2022-KR CSISO2022KR"},
    {CP437, "437 CP437 IBM437 CSPC8CODEPAGE437"},
    {CP737, "CP737"},
    {CP775, "CP775 IBM775 CSPC775BALTIC"},
    {CP852, "852 CP852 IBM852 CSPCP852"},
    {CP853, "CP853"},
    {CP855, "855 CP855 IBM855 CSIBM855"},
    {CP857, "857 CP857 IBM857 CSIBM857"},
    {CP858, "CP858"},
    {CP860, "860 CP860 IBM860 CSIBM860"},
    {CP861, "861 CP-IS CP861 IBM861 CSIBM861"},
    {CP863, "863 CP863 IBM863 CSIBM863"},
    {CP864, "CP864 IBM864 CSIBM864"},
    {CP865, "865 CP865 IBM865 CSIBM865"},
    {CP869, "869 CP-GR CP869 IBM869 CSIBM869"},
    {CP1125, "CP1125"},
}};
// clang-format on

constexpr auto namesOf = [](const CharsetNameRow& row) { return row.names; };
constexpr auto kRowNames = packNames<nameBytes(kNameRows, namesOf)>(kNameRows, namesOf);
constexpr std::array<TMimeChar, kCharsetNameRowCount> kRowValues = [] {
  std::array<TMimeChar, kCharsetNameRowCount> values{};
  for (std::size_t r = 0; r < kCharsetNameRowCount; ++r) values[r] = kNameRows[r].value;
  return values;
}();

static_assert(CP850 + 1 == kMimeCharCount, "TMimeChar must hold exactly the known charsets");

constexpr std::string_view kCp895Name = "CP-895";
constexpr std::string_view kUtf7ModName = "mUTF-7";

struct NameEntry {
  std::string_view name;
  TMimeChar value;
};

// Every single name of the table, sorted, for the usual lookup of a name without blanks.
// Names are unique across rows, so the first row holding a name is the only one.
std::vector<NameEntry> buildNameIndex() {
  std::vector<NameEntry> index;
  for (std::size_t r = 0; r < kCharsetNameRowCount; ++r) {
    std::string_view rest = kRowNames[r];
    while (!rest.empty()) {
      const std::size_t blank = rest.find(' ');
      index.push_back({rest.substr(0, blank), kRowValues[r]});
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
  }
  std::sort(index.begin(), index.end(), [](const NameEntry& a, const NameEntry& b) { return a.name < b.name; });
  return index;
}

const std::vector<NameEntry>& nameIndex() {
  static const std::vector<NameEntry> index = buildNameIndex();
  return index;
}

// True when `u` occurs in `names` bounded by the ends of the string or by blanks.
bool holdsWholeName(std::string_view names, std::string_view u) {
  for (std::size_t pos = names.find(u); pos != std::string_view::npos; pos = names.find(u, pos + 1)) {
    const bool startOk = pos == 0 || names[pos - 1] == ' ';
    const std::size_t end = pos + u.size();
    const bool endOk = end == names.size() || names[end] == ' ';
    if (startOk && endOk) return true;
  }
  return false;
}

constexpr std::string_view primaryName(std::string_view names) { return names.substr(0, names.find(' ')); }

// The primary name of each charset, that of the first row carrying it, as the row and the
// length of the name that starts it.
static_assert(kCharsetNameRowCount <= UINT8_MAX);
struct PrimaryName {
  std::uint8_t row = 0;
  std::uint8_t size = 0;
};
constexpr std::array<PrimaryName, kMimeCharCount> kPrimaryNames = [] {
  std::array<PrimaryName, kMimeCharCount> names{};
  for (std::size_t r = kCharsetNameRowCount; r-- > 0;) {
    names[kRowValues[r]] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(primaryName(kRowNames[r]).size())};
  }
  return names;
}();

constexpr bool everyCharsetNamed() {
  for (std::size_t v = 0; v < kMimeCharCount; ++v) {
    if (kPrimaryNames[v].size == 0 && v != CP895 && v != UTF_7mod) return false;
  }
  return true;
}
static_assert(everyCharsetNamed(), "every charset needs a primary name");

}  // namespace

TMimeChar CharsetFromName(std::string_view name) {
  const std::string u = asciiUpperCase(name);
  if (u.find("KAMENICKY") != std::string::npos || u.find("895") != std::string::npos) return CP895;
  if (u.find("MUTF-7") != std::string::npos) return UTF_7mod;
  if (u.empty()) return ISO_8859_1;
  if (u.find(' ') == std::string::npos) {
    const auto& index = nameIndex();
    const auto it = std::lower_bound(index.begin(), index.end(), std::string_view(u),
                                     [](const NameEntry& e, std::string_view n) { return e.name < n; });
    return it != index.end() && it->name == u ? it->value : ISO_8859_1;
  }
  // A name with blanks can still span several whole names of one row.
  for (std::size_t r = 0; r < kCharsetNameRowCount; ++r) {
    if (holdsWholeName(kRowNames[r], u)) return kRowValues[r];
  }
  return ISO_8859_1;
}

CharsetNameRow charsetNameRow(std::size_t r) { return {kRowValues[r], kRowNames[r]}; }

std::string_view charset_detail::charsetPrimaryName(TMimeChar value) {
  if (value == CP895) return kCp895Name;
  if (value == UTF_7mod) return kUtf7ModName;
  const PrimaryName& name = kPrimaryNames[value < kMimeCharCount ? value : ISO_8859_1];
  return kRowNames[name.row].substr(0, name.size);
}

std::string CharsetToName(TMimeChar value) { return std::string(charset_detail::charsetPrimaryName(value)); }

TMimeChar SystemCharset() { return UTF_8; }

}  // namespace tarvex
