// Mail as mail readers show it: every label they know, the wider charsets that mail under
// narrow labels is really written in, and characters beyond U+FFFF in every Unicode form, with
// the C library's converter and with the built-in code alone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hexbytes.h"
#include "mime/charset.h"
#include "mime/charset_converter.h"
#include "strtools/ascii.h"

namespace tarvex {
namespace {

using namespace std::string_literals;
using charset_detail::converter;
using charset_detail::ConverterOverride;

TEST(CharsetReading, EveryLabelOfTheBrowsersTableNamesTheRowReadAsItsEncoding) {
  struct Group {
    TMimeChar value;
    std::string labels;  // as the label table writes them
  };
  // Grouped by the row each label lands on; a comment names the encoding where the row's
  // charset is read as a wider one.
  // clang-format off
  const std::vector<Group> groups = {
      {UTF_8, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
      {CP866, "866 cp866 csibm866 ibm866"},
      {ISO_8859_2, "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
      {ISO_8859_3, "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
      {ISO_8859_4, "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
      {ISO_8859_5, "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
      {ISO_8859_6, "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
                   "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
      {ISO_8859_7, "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
                   "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
      {ISO_8859_8, "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
                   "iso_8859-8 iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
      {ISO_8859_10, "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
      {ISO_8859_13, "iso-8859-13 iso8859-13 iso885913"},
      {ISO_8859_14, "iso-8859-14 iso8859-14 iso885914"},
      {ISO_8859_15, "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
      {ISO_8859_16, "iso-8859-16"},
      {KOI8_R, "cskoi8r koi koi8 koi8-r koi8_r"},
      {KOI8_U, "koi8-u"},
      {KOI8_RU, "koi8-ru"},  // KOI8-U with the Belarusian letters, which KOI8-RU has
      {MAC, "csmacintosh mac macintosh x-mac-roman"},
      {CP874, "dos-874 iso-8859-11 iso8859-11 iso885911 windows-874"},
      {TIS620, "tis-620"},  // read as windows-874
      {CP1250, "cp1250 windows-1250 x-cp1250"},
      {CP1251, "cp1251 windows-1251 x-cp1251"},
      {CP1252, "cp1252 windows-1252 x-cp1252"},
      // Read as windows-1252.
      {ISO_8859_1, "ansi_x3.4-1968 ascii cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
                   "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii"},
      {CP1253, "cp1253 windows-1253 x-cp1253"},
      {CP1254, "cp1254 windows-1254 x-cp1254"},
      {ISO_8859_9, "csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5"},
      {CP1255, "cp1255 windows-1255 x-cp1255"},
      {CP1256, "cp1256 windows-1256 x-cp1256"},
      {CP1257, "cp1257 windows-1257 x-cp1257"},
      {CP1258, "cp1258 windows-1258 x-cp1258"},
      {MACCYR, "x-mac-cyrillic"},
      {MACUK, "x-mac-ukrainian"},
      // Read as GB18030, which reads GBK.
      {GB2312_80, "chinese csiso58gb231280 gb_2312-80 iso-ir-58"},
      {GB2312, "csgb2312 gb2312 gb_2312"},
      {CP936, "gbk x-gbk"},
      {GB18030, "gb18030"},
      {BIG5, "big5 cn-big5 csbig5 x-x-big5"},  // read as Big5-HKSCS
      {BIG5_HKSCS, "big5-hkscs"},
      {EUC_JP, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
      {ISO_2022_JP, "csiso2022jp iso-2022-jp"},
      {SHIFT_JIS, "csshiftjis ms_kanji shift-jis shift_jis sjis x-sjis"},  // read as CP932
      {CP932, "ms932 windows-31j"},
      // Read as CP949.
      {EUC_KR, "cseuckr euc-kr"},
      {ISO_IR_149, "csksc56011987 iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601"},
      {CP949, "windows-949"},
      // Labels the browsers refuse to read keep the charset the C library reads them as.
      {ISO_2022_KR, "csiso2022kr iso-2022-kr"},
      {HZ, "hz-gb-2312"},
      {ISO_2022_CN, "iso-2022-cn"},
      {ISO_2022_CNE, "iso-2022-cn-ext"},
      // UTF-16 labels keep reading big-endian text when it has no byte-order mark.
      {UTF_16, "unicodefffe utf-16 unicode unicodefeff"},
      {UTF_16, "utf-16be"},
      {UTF_16LE, "utf-16le"},
      {UCS_2, "csunicode iso-10646-ucs-2 ucs-2"},
      // Labels mail uses that the browsers' table lacks.
      {UTF_8, "cp65001"},
      {CP936, "windows-936"},
      {CP949, "ms949 x-windows-949"},
      {ISO_8859_15, "latin9"},
      {MACCE, "x-mac-ce"},
      {BIG5_HKSCS, "big5-hkscs:unicode3.0"},
      {CP437, "437 cp437 ibm437 cspc8codepage437"},
      {CP850, "850 cp850 ibm850 cspc850multilingual"},
  };
  // clang-format on
  for (const Group& g : groups) {
    std::size_t start = 0;
    while (start < g.labels.size()) {
      const std::size_t end = std::min(g.labels.find(' ', start), g.labels.size());
      const std::string label = g.labels.substr(start, end - start);
      EXPECT_EQ(CharsetToName(CharsetFromName(label)), CharsetToName(g.value)) << label;
      EXPECT_EQ(CharsetFromName(asciiUpperCase(label)), CharsetFromName(label)) << label;
      start = end + 1;
    }
  }
  // No charset of ours stands for these two; they read as an unknown label does.
  EXPECT_EQ(CharsetFromName("replacement"), ISO_8859_1);
  EXPECT_EQ(CharsetFromName("x-user-defined"), ISO_8859_1);
}

struct Sentence {
  TMimeChar from;
  std::string input;
  std::string expected;  // UTF-8
  bool builtin;          // the built-in code reads it too
};

// Real text in each family, written by the encoder that mail in that family comes from.
const std::vector<Sentence>& sentences() {
  // clang-format off
  static const std::vector<Sentence> all = {
      {ISO_8859_1, "\x93\x51\x75\x6F\x74\x65\x73\x94\x20\x96\x20\x35\x20\x80\x20\x85\x20\x6E\x61\xEF\x76\x65\x20\x63\x61\x66\xE9\x20\x99"s, "\xE2\x80\x9C\x51\x75\x6F\x74\x65\x73\xE2\x80\x9D\x20\xE2\x80\x93\x20\x35\x20\xE2\x82\xAC\x20\xE2\x80\xA6\x20\x6E\x61\xC3\xAF\x76\x65\x20\x63\x61\x66\xC3\xA9\x20\xE2\x84\xA2", true},  // cp1252
      {CP1252, "\x93\x51\x75\x6F\x74\x65\x73\x94\x20\x96\x20\x35\x20\x80"s, "\xE2\x80\x9C\x51\x75\x6F\x74\x65\x73\xE2\x80\x9D\x20\xE2\x80\x93\x20\x35\x20\xE2\x82\xAC", true},  // cp1252
      {ISO_8859_9, "\xDE\x69\xFE\x6C\x69\x92\x64\x65\x20\x93\x6B\x61\x68\x76\x65\x94\x20\x80\x35\x20\xDD\x73\x74\x61\x6E\x62\x75\x6C"s, "\xC5\x9E\x69\xC5\x9F\x6C\x69\xE2\x80\x99\x64\x65\x20\xE2\x80\x9C\x6B\x61\x68\x76\x65\xE2\x80\x9D\x20\xE2\x82\xAC\x35\x20\xC4\xB0\x73\x74\x61\x6E\x62\x75\x6C", true},  // cp1254
      {TIS620, "\xC0\xD2\xC9\xD2\xE4\xB7\xC2\x20\x93\xA2\xE9\xCD\xA4\xC7\xD2\xC1\x94\x20\x96\x20\x80"s, "\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2\x20\xE2\x80\x9C\xE0\xB8\x82\xE0\xB9\x89\xE0\xB8\xAD\xE0\xB8\x84\xE0\xB8\xA7\xE0\xB8\xB2\xE0\xB8\xA1\xE2\x80\x9D\x20\xE2\x80\x93\x20\xE2\x82\xAC", false},  // cp874
      {GB2312, "\xD6\xEC\xE9\x46\xBB\xF9\xA1\xAD\xA3\xAC\x86\xB4\xA1\xA2\x88\xD2\xA1\xA3"s, "\xE6\x9C\xB1\xE9\x95\x95\xE5\x9F\xBA\xE2\x80\xA6\xEF\xBC\x8C\xE5\x96\x86\xE3\x80\x81\xE5\xA0\x83\xE3\x80\x82", false},  // gbk
      {GB2312_80, "\xD6\xD0\xCE\xC4\xD3\xCA\xBC\xFE\xE9\x46"s, "\xE4\xB8\xAD\xE6\x96\x87\xE9\x82\xAE\xE4\xBB\xB6\xE9\x95\x95", false},  // gbk
      {GB18030, "\xD6\xD0\xCE\xC4\x20\x95\x32\x83\x37\x20\x94\x39\xFC\x36"s, "\xE4\xB8\xAD\xE6\x96\x87\x20\xF0\xA0\x80\x8B\x20\xF0\x9F\x98\x80", false},  // gb18030
      {EUC_KR, "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF\x20\xC3\x4D\x20\xC7\xD1\xB1\xB9\xBE\xEE"s, "\xEB\x98\xA0\xEB\xB0\xA9\xEA\xB0\x81\xED\x95\x98\x20\xED\x99\x8F\x20\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", false},  // cp949
      {ISO_IR_149, "\xC7\xD1\xB1\xB9\xBE\xEE\x20\xC0\xFC\xC0\xDA\xBF\xEC\xC6\xED\xC0\xD4\xB4\xCF\xB4\xD9\x20\x8C\x63"s, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\x20\xEC\xA0\x84\xEC\x9E\x90\xEC\x9A\xB0\xED\x8E\xB8\xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4\x20\xEB\x98\xA0", false},  // cp949
      {SHIFT_JIS, "\x93\xFA\x96\x7B\x8C\xEA\x87\x40\x87\x41\xEE\xE0\x87\x8A"s, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE2\x91\xA0\xE2\x91\xA1\xE9\xAB\x99\xE3\x88\xB1", false},  // cp932
      {EUC_JP, "\xC6\xFC\xCB\xDC\xB8\xEC\xAD\xA1\xAD\xA2\x8F\xF4\xFB"s, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE2\x91\xA0\xE2\x91\xA1\xE9\xAB\x99", false},  // EUC-JP-MS
      {BIG5, "\xAD\xBB\xB4\xE4\xA1\x47\x9D\xEF\x9D\xF8\x20\x87\x45"s, "\xE9\xA6\x99\xE6\xB8\xAF\xEF\xBC\x9A\xE5\x98\x85\xE5\x95\xB2\x20\xF0\xA7\x89\xA7", false},  // big5hkscs
      {MACGR, "\xB6\xEC\xEC\xE8\xEE\xE9\xEB\xC0\x20\xC7\xEB\xE5\xDD\xED\xE5\xEE\xEF\xC8"s, "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC\x20\xC2\xAB\xCE\xBA\xCE\xB5\xCE\xAF\xCE\xBC\xCE\xB5\xCE\xBD\xCE\xBF\xC2\xBB", true},  // mac_greek
      {MACTU, "\x54\x9F\x72\x6B\x8D\x65\x20\xDF\x69\xDF\x6C\x69\x20\xDB\xDC"s, "\x54\xC3\xBC\x72\x6B\xC3\xA7\x65\x20\xC5\x9F\x69\xC5\x9F\x6C\x69\x20\xC4\x9F\xC4\xB0", true},  // mac_turkish
      {MACICE, "\xEA\x73\x6C\x65\x6E\x73\x6B\x61\x20\xDF\xDD\x20\xBE\x9A"s, "\xC3\x8D\x73\x6C\x65\x6E\x73\x6B\x61\x20\xC3\xBE\xC3\xB0\x20\xC3\xA6\xC3\xB6", true},  // mac_iceland
      {MACCRO, "\x48\x72\x76\x61\x74\x73\x6B\x69\x20\xB9\xF0\xE8\xE6\xBE"s, "\x48\x72\x76\x61\x74\x73\x6B\x69\x20\xC5\xA1\xC4\x91\xC4\x8D\xC4\x87\xC5\xBE", true},  // mac_croatian
      {MACRO, "\x52\x6F\x6D\x89\x6E\xBE\x20\xBF\xDF\x20\x94"s, "\x52\x6F\x6D\xC3\xA2\x6E\xC4\x83\x20\xC8\x99\xC8\x9B\x20\xC3\xAE", true},  // mac_romanian
      {CP437, "\x47\x72\x94\xE1\x65\x20\xAB\x20\xB0\xB1\xB2\x20\x82"s, "\x47\x72\xC3\xB6\xC3\x9F\x65\x20\xC2\xBD\x20\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\x20\xC3\xA9", true},  // cp437
      {CP850, "\x80\x61\x20\x63\x6F\x96\x74\x65\x20\x35\x20\xBE\x20\xF1\x20\xD2"s, "\xC3\x87\x61\x20\x63\x6F\xC3\xBB\x74\x65\x20\x35\x20\xC2\xA5\x20\xC2\xB1\x20\xC3\x8A", true},  // cp850
      {MACCE, "\xFC\x97\x64\x90\x2C\x20\x89\x65\x73\x6B\x6F"s, "\xC5\x81\xC3\xB3\x64\xC5\xBA\x2C\x20\xC4\x8C\x65\x73\x6B\x6F", false},  // mac_latin2
      {MACUK, "\x93\xEA\xF0\xE0\xBB\xED\xE0\x20\xB6"s, "\xD0\xA3\xD0\xBA\xD1\x80\xD0\xB0\xD1\x97\xD0\xBD\xD0\xB0\x20\xD2\x91", false},  // MACUKRAINIAN
      {ISO_2022_JP1, "\x1B\x24\x42\x46\x7C\x4B\x5C\x38\x6C\x1B\x28\x42"s, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", false},  // iso2022_jp
      {UTF_16, "\x00\x45\x00\x6D\x00\x6F\x00\x6A\x00\x69\x00\x20\xD8\x3D\xDE\x00\x00\x20\x00\x61\x00\x6E\x00\x64\x00\x20\xD8\x40\xDC\x0B"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-16-be
      {UTF_16, "\xFF\xFE\x45\x00\x6D\x00\x6F\x00\x6A\x00\x69\x00\x20\x00\x3D\xD8\x00\xDE\x20\x00\x61\x00\x6E\x00\x64\x00\x20\x00\x40\xD8\x0B\xDC"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-16
      {UTF_16LE, "\x45\x00\x6D\x00\x6F\x00\x6A\x00\x69\x00\x20\x00\x3D\xD8\x00\xDE\x20\x00\x61\x00\x6E\x00\x64\x00\x20\x00\x40\xD8\x0B\xDC"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-16-le
      {UTF_32, "\x00\x00\x00\x45\x00\x00\x00\x6D\x00\x00\x00\x6F\x00\x00\x00\x6A\x00\x00\x00\x69\x00\x00\x00\x20\x00\x01\xF6\x00\x00\x00\x00\x20\x00\x00\x00\x61\x00\x00\x00\x6E\x00\x00\x00\x64\x00\x00\x00\x20\x00\x02\x00\x0B"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-32-be
      {UTF_32, "\xFF\xFE\x00\x00\x45\x00\x00\x00\x6D\x00\x00\x00\x6F\x00\x00\x00\x6A\x00\x00\x00\x69\x00\x00\x00\x20\x00\x00\x00\x00\xF6\x01\x00\x20\x00\x00\x00\x61\x00\x00\x00\x6E\x00\x00\x00\x64\x00\x00\x00\x20\x00\x00\x00\x0B\x00\x02\x00"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-32
      {UTF_32LE, "\x45\x00\x00\x00\x6D\x00\x00\x00\x6F\x00\x00\x00\x6A\x00\x00\x00\x69\x00\x00\x00\x20\x00\x00\x00\x00\xF6\x01\x00\x20\x00\x00\x00\x61\x00\x00\x00\x6E\x00\x00\x00\x64\x00\x00\x00\x20\x00\x00\x00\x0B\x00\x02\x00"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-32-le
      {UCS_2, "\xFF\xFE\x45\x00\x6D\x00\x6F\x00\x6A\x00\x69\x00\x20\x00\x3D\xD8\x00\xDE\x20\x00\x61\x00\x6E\x00\x64\x00\x20\x00\x40\xD8\x0B\xDC"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-16
      {UCS_2, "\x00\x45\x00\x6D\x00\x6F\x00\x6A\x00\x69\x00\x20\xD8\x3D\xDE\x00\x00\x20\x00\x61\x00\x6E\x00\x64\x00\x20\xD8\x40\xDC\x0B"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-16-be, no mark
      {UTF_7mod, "Emoji &2D3eAA- and &2EDcCw-"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // mailbox-name form
      {UCS_2LE, "\x45\x00\x6D\x00\x6F\x00\x6A\x00\x69\x00\x20\x00\x3D\xD8\x00\xDE\x20\x00\x61\x00\x6E\x00\x64\x00\x20\x00\x40\xD8\x0B\xDC"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-16-le
      {UCS_4, "\x00\x00\x00\x45\x00\x00\x00\x6D\x00\x00\x00\x6F\x00\x00\x00\x6A\x00\x00\x00\x69\x00\x00\x00\x20\x00\x01\xF6\x00\x00\x00\x00\x20\x00\x00\x00\x61\x00\x00\x00\x6E\x00\x00\x00\x64\x00\x00\x00\x20\x00\x02\x00\x0B"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-32-be
      {UCS_4, "\xFF\xFE\x00\x00\x45\x00\x00\x00\x6D\x00\x00\x00\x6F\x00\x00\x00\x6A\x00\x00\x00\x69\x00\x00\x00\x20\x00\x00\x00\x00\xF6\x01\x00\x20\x00\x00\x00\x61\x00\x00\x00\x6E\x00\x00\x00\x64\x00\x00\x00\x20\x00\x00\x00\x0B\x00\x02\x00"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-32
      {UCS_4LE, "\x45\x00\x00\x00\x6D\x00\x00\x00\x6F\x00\x00\x00\x6A\x00\x00\x00\x69\x00\x00\x00\x20\x00\x00\x00\x00\xF6\x01\x00\x20\x00\x00\x00\x61\x00\x00\x00\x6E\x00\x00\x00\x64\x00\x00\x00\x20\x00\x00\x00\x0B\x00\x02\x00"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-32-le
      {UTF_7, "\x45\x6D\x6F\x6A\x69\x20\x2B\x32\x44\x33\x65\x41\x41\x20\x61\x6E\x64\x20\x2B\x32\x45\x44\x63\x43\x77\x2D"s, "\x45\x6D\x6F\x6A\x69\x20\xF0\x9F\x98\x80\x20\x61\x6E\x64\x20\xF0\xA0\x80\x8B", true},  // utf-7
  };
  // clang-format on
  return all;
}

TEST(CharsetReading, RealSentencesThroughTheCLibraryConverter) {
  const auto& all = sentences();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Sentence& s = all[i];
    EXPECT_EQ(hex(TranscodeText(s.input, s.from, UTF_8)), hex(s.expected))
        << "case " << i << " from " << CharsetToName(s.from);
  }
}

TEST(CharsetReading, RealSentencesThroughTheBuiltInCode) {
  const ConverterOverride none(nullptr);
  const auto& all = sentences();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Sentence& s = all[i];
    if (!s.builtin) continue;
    EXPECT_EQ(hex(TranscodeText(s.input, s.from, UTF_8)), hex(s.expected))
        << "case " << i << " from " << CharsetToName(s.from);
  }
}

// Bytes 0x80 to 0x9F as windows-1252 reads them; the five it leaves undefined stay the C1
// controls that ISO-8859-1 gives them.
const char* const kWindows1252High[32] = {
    "\xE2\x82\xAC", "\xC2\x81",     "\xE2\x80\x9A", "\xC6\x92",     "\xE2\x80\x9E", "\xE2\x80\xA6", "\xE2\x80\xA0",
    "\xE2\x80\xA1", "\xCB\x86",     "\xE2\x80\xB0", "\xC5\xA0",     "\xE2\x80\xB9", "\xC5\x92",     "\xC2\x8D",
    "\xC5\xBD",     "\xC2\x8F",     "\xC2\x90",     "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D",
    "\xE2\x80\xA2", "\xE2\x80\x93", "\xE2\x80\x94", "\xCB\x9C",     "\xE2\x84\xA2", "\xC5\xA1",     "\xE2\x80\xBA",
    "\xC5\x93",     "\xC2\x9D",     "\xC5\xBE",     "\xC5\xB8"};

TEST(CharsetReading, LatinLabelsReadTheWindowsBytes) {
  for (const bool external : {true, false}) {
    const ConverterOverride use(external ? converter() : nullptr);
    for (int b = 0x80; b < 0xA0; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string expected = kWindows1252High[b - 0x80];
      EXPECT_EQ(hex(TranscodeText(byte, ISO_8859_1, UTF_8)), hex(expected)) << b << (external ? "" : " built-in");
      EXPECT_EQ(hex(TranscodeText(byte, CharsetFromName("us-ascii"), UTF_8)), hex(expected)) << b;
      EXPECT_EQ(hex(TranscodeText(byte, CharsetFromName("x-no-such-charset"), UTF_8)), hex(expected)) << b;
    }
    // windows-1254 differs from windows-1252 in 0x8E, 0x9E and 0x9F, which it leaves undefined.
    EXPECT_EQ(hex(TranscodeText("\x80\x8A\x8E\x9E\x9F\xD0\xDD\xFE", ISO_8859_9, UTF_8)),
              hex("\xE2\x82\xAC\xC5\xA0\xC2\x8E\xC2\x9E\xC5\xB8\xC4\x9E\xC4\xB0\xC5\x9F"));
    // The rest of ISO-8859-1 is as it was.
    EXPECT_EQ(TranscodeText("\xA0\xE9\xFF", ISO_8859_1, UTF_8), "\xC2\xA0\xC3\xA9\xC3\xBF");
  }
}

TEST(CharsetReading, WiderCharsetsOnlyFillWhatTheLabelledOneLacks) {
  struct Case {
    TMimeChar from;
    std::string input;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      // The Microsoft extensions of CP932 and EUC-JP-MS (a circled digit).
      {SHIFT_JIS, "a\x87\x40", "a\xE2\x91\xA0"},
      {EUC_JP, "a\xAD\xA1", "a\xE2\x91\xA0"},
      // A UHC lead byte that EUC-KR reads as a C1 control, and one followed by a letter.
      {EUC_KR, "\x81\x41\xC7\xD1", "\xEA\xB0\x82\xED\x95\x9C"},
      {EUC_KR, "\xC3\x4D" "a", "\xED\x99\x8F" "a"},
      // A byte neither reads is skipped and the text after it kept.
      {EUC_KR, "a\xFF\xC7\xD1" "b", "a\xED\x95\x9C" "b"},
      {SHIFT_JIS, "ab\x81", "ab"},
      // windows-874 adds punctuation to TIS-620.
      {TIS620, "\x80\x85\x91\x92\x93\x94\x95\x96\x97\xA0",
       "\xE2\x82\xAC\xE2\x80\xA6\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2\xE2\x80\x93"
       "\xE2\x80\x94\xC2\xA0"},
      // GBK-only and Big5-HKSCS-only characters.
      {GB2312, "\x81\x40\xE9\x46", "\xE4\xB8\x82\xE9\x95\x95"},
      {BIG5, "\x88\x62\x88\x64", "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(hex(TranscodeText(c.input, c.from, UTF_8)), hex(c.expected)) << "case " << i;
  }
}

TEST(CharsetReading, LongTextsReadTheSameAcrossChunks) {
  // UHC syllables behind C1 lead bytes and GBK ones behind lacking ones, many times over, so
  // that the places where the converter is taken over fall at every offset.
  struct Case {
    TMimeChar from;
    std::string unit;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {EUC_KR, "\x8C\x63\xC7\xD1" "a", "\xEB\x98\xA0\xED\x95\x9C" "a"},
      {GB2312, "\xE9\x46\xD6\xD0", "\xE9\x95\x95\xE4\xB8\xAD"},
      {SHIFT_JIS, "\x87\x40x", "\xE2\x91\xA0x"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string input;
    std::string expected;
    for (int n = 0; n < 3000; ++n) {
      input += c.unit;
      expected += c.expected;
      if (n % 7 == 0) {
        input += "x";
        expected += "x";
      }
    }
    EXPECT_TRUE(TranscodeText(input, c.from, UTF_8) == expected) << CharsetToName(c.from);
  }
}

TEST(CharsetReading, TextsOfManyPivotPiecesReadAsTheirPartsDo) {
  // A part that ends where its converter started, repeated until the pivot has passed from one
  // stage to the next many times: every repetition after the first reads as the second does in
  // a short text. Stateful readers and writers keep their state where a piece ends, a mark is
  // read at the start only (a later U+FEFF stays a character), and the wider reading still
  // stands in where the narrow charset lacks a character.
  struct Case {
    TMimeChar from;
    TMimeChar to;
    std::string head;
    std::string part;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {CP1252, UTF_8, "", "caf\xE9 \x93q\x94 \x80x"},
      {KOI8_R, UTF_8, "", "\xF0\xD2\xC9\xD7\xC5\xD4 "},
      {CP1258, UTF_8, "", "Vie\xD2t a\xEC" "b\xCC" "e"},                 // letters held for a mark
      {ISO_2022_JP, UTF_8, "", "\x1B$BF|K\\\x1B(B ab"},                    // shifts in and out
      {UTF_7, UTF_8, "", "a+AOkA6Q- b+2D3eAA-c"},                           // base64 runs, a pair
      {UTF_16, UTF_8, "\xFF\xFE", "\xFF\xFE" "a\0" "=\xD8\0\xDE" "b\0"s},   // a U+FEFF mid-text
      {UTF_32, UTF_8, "\0\0\xFE\xFF"s, "\0\0\xFE\xFF\0\x01\xF6\x00\0\0\0a"s},
      {SHIFT_JIS, UTF_8, "", "\x93\xFA\x96{\x87\x40 a\x85"},               // wider reading, a skip
      {EUC_KR, UTF_8, "", "\x8C\x63\xC7\xD1" "a"},
      {UTF_8, ISO_2022_JP, "", "\xE6\x97\xA5\xE6\x9C\xAC ab"},              // a stateful target
      {UTF_8, CP1258, "", "Vi\xE1\xBB\x87t a\xCC\x81"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string text = c.head;
    for (std::size_t n = 0; text.size() < 256 * 1024; ++n) text += c.part;
    const std::size_t parts = (text.size() - c.head.size()) / c.part.size();
    const std::string one = TranscodeText(c.head + c.part, c.from, c.to);
    const std::string two = TranscodeText(c.head + c.part + c.part, c.from, c.to);
    ASSERT_TRUE(two.starts_with(one) && two.size() > one.size()) << CharsetToName(c.from);
    std::string expected = one;
    for (std::size_t n = 1; n < parts; ++n) expected.append(two, one.size());
    const std::string got = TranscodeText(text, c.from, c.to);
    std::size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same]) ++same;
    EXPECT_TRUE(got == expected) << CharsetToName(c.from) << " to " << CharsetToName(c.to) << ": " << got.size()
                                 << " bytes for " << expected.size() << ", first difference at " << same;
  }
}

TEST(CharsetReading, ConvertersKeptOpenGiveWhatFreshOnesGive) {
  // Texts that leave a converter in a state of its own: a shift that is never undone, a letter
  // held for a combining mark, a cut-off character, byte-order marks of both kinds.
  struct Case {
    TMimeChar from;
    std::string input;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {ISO_2022_JP, "\x1B$BF|K\\"},      {ISO_2022_JP, "F|K\\"},
      {CP1258, "Ha"},                     {CP1258, "\xEC" "a"},
      {SHIFT_JIS, "ab\x93"},              {SHIFT_JIS, "\xFA" "c"},
      {UTF_16, "\xFF\xFE" "A\0"s},        {UTF_16, "\xFE\xFF\0B"s},  {UTF_16, "\0C"s},
      {UCS_2, "\xFF\xFE" "A\0"s},         {UCS_2, "\xFE\xFF\0B"s},
      {UTF_32, "\xFF\xFE\0\0" "A\0\0\0"s}, {UTF_32, "\0\0\xFE\xFF\0\0\0B"s},
      {UCS_4, "\xFF\xFE\0\0" "A\0\0\0"s}, {UCS_4, "\0\0\0C"s},
      {UTF_7, "+ZeVnLI"},                  {UTF_7, "qe-x"},
      {EUC_KR, "\x8C"},                    {EUC_KR, "\x63"},
  };
  // clang-format on
  // Each text in a thread of its own has a fresh converter; all in one thread share them.
  std::vector<std::string> fresh(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::thread([&, i] { fresh[i] = TranscodeText(cases[i].input, cases[i].from, UTF_8); }).join();
  }
  std::thread([&] {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(hex(TranscodeText(cases[i].input, cases[i].from, UTF_8)), hex(fresh[i])) << "case " << i;
      }
    }
  }).join();
}

// A text placed at the very end of a readable page with an unreadable page after it, so that
// reading one byte past its end faults.
class TextBeforeGuardPage {
 public:
  explicit TextBeforeGuardPage(std::string_view text) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || text.size() > page_) return;
    map_ = static_cast<char*>(m);
    if (mprotect(map_ + page_, page_, PROT_NONE) != 0) return;
    char* start = map_ + page_ - text.size();
    std::memcpy(start, text.data(), text.size());
    text_ = std::string_view(start, text.size());
  }
  TextBeforeGuardPage(const TextBeforeGuardPage&) = delete;
  TextBeforeGuardPage& operator=(const TextBeforeGuardPage&) = delete;
  ~TextBeforeGuardPage() {
    if (map_ != nullptr) munmap(map_, 2 * page_);
  }
  bool ready() const { return text_.data() != nullptr; }
  std::string_view text() const { return text_; }

 private:
  std::size_t page_;
  char* map_ = nullptr;
  std::string_view text_;
};

TEST(CharsetReading, Cp949SkipsWhatItRejectsWithoutReadingPastTheText) {
  // A2 E8 is a character of the narrow Korean charset that CP949 rejects; the C library's
  // reader, asked to skip bad input, skips it and two bytes more, past the end of a text that
  // ends there. Skipped bad input must take nothing after it along, and the other bad input is
  // skipped as that reader skips it (a rejected pair as a whole).
  struct Case {
    std::string input;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"\xC7\xD1\xA2\xE8", "\xED\x95\x9C"},
      {"\xC7\xD1\xA2\xE8" "a", "\xED\x95\x9C" "a"},
      {"\xA2\xE8", ""},
      {"\xC7\xD1\xA2\xE8\xC7\xD1" "a", "\xED\x95\x9C\xED\x95\x9C" "a"},
      {"\xAE\xB3\xC9\xE6\x8D\xB1\x60", "\xEB\x9C\xB3\x60"},
      {"\xAD\xEF\xFC\x44\xA3", "\x44"},
      {"a\xFE\xFE" "b", "ab"},
  };
  // clang-format on
  for (const TMimeChar from : {CP949, CharsetFromName("windows-949")}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const TextBeforeGuardPage guarded(cases[i].input);
      ASSERT_TRUE(guarded.ready());
      EXPECT_EQ(hex(TranscodeText(guarded.text(), from, UTF_8)), hex(cases[i].expected)) << "case " << i;
    }
  }
}

TEST(CharsetReading, Iso2022CnExtEndingInAShiftStaysInsideTheText) {
  // The C library's reader of ISO-2022-CN-EXT reads on past the end of a text whose last byte is
  // SO without a designation before it, and writes what it finds there.
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\x0E", ""},
      {"ab\x0E", "ab"},
      {"ab\x0E\x0E", "ab"},
      {"\x1B$)A\x0EVP\x0Fx\x0E", "\xE4\xB8\xADx"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TextBeforeGuardPage guarded(cases[i].input);
    ASSERT_TRUE(guarded.ready());
    EXPECT_EQ(hex(TranscodeText(guarded.text(), ISO_2022_CNE, UTF_8)), hex(cases[i].expected)) << "case " << i;
  }
}

}  // namespace
}  // namespace tarvex
