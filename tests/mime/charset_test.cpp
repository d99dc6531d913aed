#include "mime/charset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hexbytes.h"
#include "mime/charset_converter.h"

namespace tarvex {
namespace {

using namespace std::string_literals;
using charset_detail::converter;
using charset_detail::ConverterOverride;

// UTF-8 of 16-bit units encoded one by one, the way the built-in encoder writes them.
std::string units(std::initializer_list<std::uint32_t> cps) {
  std::string out;
  for (const std::uint32_t u : cps) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Runs a test with the external converter switched off, as on a system without one.
class BuiltinConversion : public ::testing::Test {
 protected:
  const ConverterOverride none_{nullptr};
};

// ---------------------------------------------------------------------------------------------
// Names

TEST(CharsetNames, FromName) {
  struct Case {
    std::string name;
    TMimeChar expected;
  };
  const std::vector<Case> cases = {
      {"utf-8", UTF_8},
      {"UTF8", UTF_8},          // a label mail uses though no standard lists it
      {"UTF-8-X", ISO_8859_1},  // not a listed name
      {"latin1", ISO_8859_1},
      {"windows-1252", CP1252},
      {"cp1252", CP1252},
      {"x-kamenicky", CP895},
      {"IBM-895", CP895},
      {"x-mutf-7", UTF_7mod},
      {" utf-8", ISO_8859_1},  // blanks are not trimmed
      {"utf-8 ", ISO_8859_1},
      {"", ISO_8859_1},
      {"UCS-4LE", UCS_4LE},
      {"UTF-32LE", UTF_32LE},
      {"iso-ir-14", ISO_IR_14},  // whole name only: ISO-IR-144 of an earlier row is no match
      {"KOI8", KOI8_R},
      {"iso-8859-8-i", ISO_8859_8},  // last name of its row
      {"Shift_JIS", SHIFT_JIS},
      {"ks_c_5601-1987", ISO_IR_149},
      {"hz-gb-2312", HZ},
      {"cp850", CP850},
      {"ibm437", CP437},
      {"cp1250 ms-ee", CP1250},  // a run of whole names of one row
      {"windows-1250 cp125", ISO_8859_1},
      {"UTF-8\xC3\xA9", ISO_8859_1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(CharsetFromName(cases[i].name), cases[i].expected) << "case " << i << ": " << cases[i].name;
  }
}

TEST(CharsetNames, ToNameGivesPrimaryNameAndLeadsBack) {
  EXPECT_EQ(CharsetToName(UCS_2), "ISO-10646-UCS-2");
  EXPECT_EQ(CharsetToName(ISO_8859_1), "ISO-8859-1");
  EXPECT_EQ(CharsetToName(CP895), "CP-895");
  EXPECT_EQ(CharsetToName(UTF_7mod), "mUTF-7");
  EXPECT_EQ(CharsetToName(CP852), "852");
  EXPECT_EQ(CharsetToName(UTF_32), "UTF-32");
  for (std::size_t v = 0; v < kMimeCharCount; ++v) {
    const auto value = static_cast<TMimeChar>(v);
    EXPECT_EQ(CharsetFromName(CharsetToName(value)), value) << "value " << v << " " << CharsetToName(value);
  }
  EXPECT_EQ(SystemCharset(), UTF_8);
}

TEST(CharsetNames, TableRowsHoldUniqueUpperCaseNames) {
  std::set<std::string> seen;
  for (std::size_t r = 0; r < kCharsetNameRowCount; ++r) {
    const CharsetNameRow row = charsetNameRow(r);
    EXPECT_NE(row.value, CP895) << "row " << r;
    EXPECT_NE(row.value, UTF_7mod) << "row " << r;
    std::string names(row.names);
    EXPECT_FALSE(names.empty() || names.front() == ' ' || names.back() == ' ') << "row " << r;
    std::size_t start = 0;
    while (start <= names.size()) {
      const std::size_t blank = std::min(names.find(' ', start), names.size());
      const std::string name = names.substr(start, blank - start);
      EXPECT_FALSE(name.empty()) << "row " << r << ": double blank";
      EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << "row " << r;
      EXPECT_TRUE(seen.insert(name).second) << "row " << r << ": " << name << " is in two rows";
      start = blank + 1;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Built-in conversion

struct TranscodeCase {
  TMimeChar from;
  std::string input;
  std::string expected;
};

TEST_F(BuiltinConversion, DecodesByTheBuiltInRules) {
  // clang-format off
  const std::vector<TranscodeCase> cases = {
      // Single-byte tables; bytes below 0x80 are themselves.
      {ISO_8859_1, "caf\xE9", "caf\xC3\xA9"},
      {CP1252, "\x80", "\xE2\x82\xAC"},
      {ISO_8859_9, "\xD0\xA1", "\xC4\x9E\xC2\xA1"},
      {CP1252, "a\x81" "b", units({'a', 0xFFFD, 'b'})},          // unassigned
      {ISO_8859_7, "\xA4\xA5\xAA\xA1", units({0xFFFD, 0xFFFD, 0xFFFD, 0x2018})},  // 1987 edition
      {CP895, "\x80\xAD\xAE\xE1\xF9\xFA", units({0x010C, 0x00A7, 0x00AB, 0x03B2, 0x00B7, 0x2219})},
      {KOI8_R, "\xC1\xFF", units({0x0430, 0x042A})},
      {CP852, "\x80\xFF", units({0x00C7, 0x00A0})},
      {CP1255, "\xF9\xED", units({0x05E9, 0x05DD})},
      {ISO_8859_1, "a\0b"s, "a\0b"s},
      // Charsets without a table read every byte as ISO-8859-1 does, which is as windows-1252.
      {SHIFT_JIS, "\x93\xFA", "\xE2\x80\x9C\xC3\xBA"},
      {UTF_16, "\xFE\xFF\x00" "A"s, "A"},
      {UTF_32LE, "A\0\0\0"s, "A"},
      // 2-byte units: byte-order marks, the byte-order switch, incomplete final units.
      {UCS_2LE, "\xFF\xFE\x41\x00"s, "A"},
      {UCS_2, "\xFF\xFE\x00\x41"s, units({0x4100})},
      {UCS_2, "\xFE\xFF\x00\x41"s, "A"},
      {UCS_2, "\xFF\xFE" "A\x00" "\xFE\xFF" "\x00" "B"s, "AB"},       // switched there and back
      {UCS_2, "\x00\x41\x42"s, units({'A', 0})},
      {UCS_2LE, "\x41", units({0})},
      // Surrogate pairs join; a lone surrogate is U+FFFD.
      {UCS_2, "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {UCS_2, "\xD8\x3D\x00\x41\xDE\x00"s, units({0xFFFD, 'A', 0xFFFD})},
      {UCS_2, "\xD8\x3D"s, units({0xFFFD})},
      // 4-byte units keep every code point; a value beyond Unicode or a surrogate is U+FFFD.
      {UCS_4, "\x00\x00\x00\x41\x00\x00"s, units({'A', 0})},
      {UCS_4, "\x00\x01\xF6\x00"s, "\xF0\x9F\x98\x80"},
      {UCS_4, "\x00\x01\xFF\xFE\x00\x00\x00\x41"s, "\xF0\x9F\xBF\xBE" "A"},
      {UCS_4, "\x00\x11\x00\x00\x00\x00\xD8\x00"s, units({0xFFFD, 0xFFFD})},
      // A byte-order mark in the other order switches 4-byte units too.
      {UCS_4, "\xFF\xFE\x00\x00\x41\x00\x00\x00"s, "A"},
      {UCS_4LE, "\x00\x00\xFE\xFF\x00\x00\x00\x41"s, "A"},
      {UCS_4, "\x00\x00\xFF\xFE\x41\x00\x00\x00"s, "A"},
      {UCS_4LE, "\xFF\xFE\x00\x00\x41\x00\x00\x00"s, "A"},
      // UTF-7
      {UTF_7, "Hi +ZeVnLIqe-", "Hi " + units({0x65E5, 0x672C, 0x8A9E})},
      {UTF_7, "1 +- 1", "1 + 1"},
      {UTF_7, "+AGE", "a"},                  // run ends with the text
      {UTF_7, "+AGE.x", "a.x"},              // stop character read as text
      {UTF_7, "+AGE=", "a="},
      {UTF_7, "+AG-x", "+AGx"},              // odd byte count: kept literally
      {UTF_7, "x+A-y", "xy"},                // one character decodes to nothing
      {UTF_7, "+ a+", "+ a+"},
      {UTF_7, "+,,,-", "+,,,-"},             // "," is not in the standard alphabet
      {UTF_7, "+//4-A", units({0x4100})},    // U+FFFE switches the byte order of what follows
      {UTF_7mod, "&AOk-t&Jjo-", units({0xE9, 't', 0x263A})},
      {UTF_7mod, "a&-b", "a&b"},
      {UTF_7mod, "x&A-y", "x&Ay"},           // one sextet still gives a byte: odd, literal
      {UTF_7mod, "&,,,-", units({0xFFFF})},
      {UTF_7mod, "&///-", "&///-"},
      {UTF_7mod, "&AOk&AOk-", units({0xE9, 0xE9})},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(hex(TranscodeText(c.input, c.from, UTF_8)), hex(c.expected))
        << "case " << i << " from " << CharsetToName(c.from);
  }
}

TEST_F(BuiltinConversion, EqualCharsetsAndOtherTargetsPassUnchanged) {
  const std::string bad = "\xFF\xC3\x28 ok";
  EXPECT_EQ(TranscodeText(bad, UTF_8, UTF_8), bad);
  EXPECT_EQ(TranscodeText(bad, CP1252, CP1252), bad);
  // Without a converter nothing can encode into a charset other than UTF-8.
  EXPECT_EQ(TranscodeText("caf\xC3\xA9", UTF_8, ISO_8859_1), "caf\xC3\xA9");
  EXPECT_EQ(TranscodeText("", CP1252, UTF_8), "");
}

TEST_F(BuiltinConversion, SingleByteCharsetsGiveOneCharacterPerByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t v = 0; v < kMimeCharCount; ++v) {
    const auto cs = static_cast<TMimeChar>(v);
    if (cs == UTF_8 || cs == UCS_2 || cs == UCS_2LE || cs == UCS_4 || cs == UCS_4LE || cs == UTF_7 || cs == UTF_7mod ||
        cs == UTF_16 || cs == UTF_16LE || cs == UTF_32 || cs == UTF_32LE) {
      continue;
    }
    const std::string out = TranscodeText(all, cs, UTF_8);
    std::size_t starts = 0;
    for (const char c : out) starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(starts, all.size()) << CharsetToName(cs);
    EXPECT_EQ(out.substr(0, 128), all.substr(0, 128)) << CharsetToName(cs);
  }
}

// ---------------------------------------------------------------------------------------------
// External converter (the C library's iconv stands in for the shared object)

TEST(ExternalConversion, DecodesMultiByteAndWideCharsets) {
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // two CJK ideographs
  const std::vector<TranscodeCase> cases = {
      {SHIFT_JIS, "\x93\xFA\x96\x7B", nihon},
      {CP932, "\x93\xFA\x96\x7B", nihon},
      {EUC_JP, "\xC6\xFC\xCB\xDC", nihon},
      {ISO_2022_JP, "\x1B$BF|K\\\x1B(B", nihon},
      {GB2312, "\xC8\xD5\xB1\xBE", nihon},
      {GB18030, "\xC8\xD5\xB1\xBE", nihon},
      {BIG5, "\xA4\xE9\xA5\xBB", nihon},
      {EUC_KR, "\xC7\xD1", "\xED\x95\x9C"},
      {UTF_16, "\xFE\xFF\x65\xE5\x67\x2C", nihon},
      {UTF_16, "\xFF\xFE\xE5\x65\x2C\x67", nihon},
      {UTF_16, "\x65\xE5\x67\x2C", nihon},  // no mark: big-endian, whatever the host
      {UTF_32, "\x00\x00\x65\xE5\x00\x00\x67\x2C"s, nihon},
      {UTF_16LE, "\xE5\x65\x2C\x67", nihon},
      {UTF_32, "\x00\x00\xFE\xFF\x00\x00\x65\xE5\x00\x00\x67\x2C"s, nihon},
      {KOI8_U, "\xA4", "\xD1\x94"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(hex(TranscodeText(c.input, c.from, UTF_8)), hex(c.expected))
        << "case " << i << " from " << CharsetToName(c.from);
  }
}

TEST(ExternalConversion, FlushesStatefulConverters) {
  // These converters hold a letter back in case a combining mark follows it.
  const std::vector<TranscodeCase> cases = {
      {CP1258, "Hanoi", "Hanoi"},
      {TCVN, "Hanoi", "Hanoi"},
      {CP1255, "\xF9\xEC\xE5\xED", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {CP1258, "a\xEC", "\xC3\xA1"},  // combining acute joins the letter before it
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(hex(TranscodeText(c.input, c.from, UTF_8)), hex(c.expected))
        << "case " << i << " from " << CharsetToName(c.from);
  }
}

TEST(ExternalConversion, SkippedInputKeepsTheRest) {
  // The converter reports an error after skipping 0x81, yet its output is complete.
  EXPECT_EQ(TranscodeText("a\x81"
                          "b",
                          CP1252, UTF_8),
            "ab");
  const std::string tail(100000, 'x');
  EXPECT_EQ(TranscodeText("\x81" + tail +
                              "\x81"
                              "end",
                          CP1252, UTF_8),
            tail + "end");
  // An incomplete final character is dropped, the text before it kept.
  EXPECT_EQ(TranscodeText("ab\x93", SHIFT_JIS, UTF_8), "ab");
}

TEST(ExternalConversion, StagesFallBackIndependently) {
  // The converter knows neither name, so stage 1 is built in; another target than UTF-8 is
  // still served by the converter.
  EXPECT_EQ(TranscodeText("\x80\xE1", CP895, UTF_8), units({0x010C, 0x03B2}));
  EXPECT_EQ(TranscodeText("&AOk-", UTF_7mod, UTF_8), "\xC3\xA9");
  // Other targets are served by the converter.
  EXPECT_EQ(TranscodeText("caf\xC3\xA9", UTF_8, ISO_8859_1), "caf\xE9");
}

TEST(ExternalConversion, TableCharsetsAgreeBothWays) {
  // Where a table differs from the converter on purpose, or the code page leaves a byte
  // unassigned (the converter skips it, the table gives U+FFFD), the two may differ.
  const std::set<std::pair<TMimeChar, int>> deliberate = {{ISO_8859_7, 0xA4}, {ISO_8859_7, 0xA5}, {ISO_8859_7, 0xAA}};
  for (std::size_t v = 0; v <= CP852; ++v) {
    const auto cs = static_cast<TMimeChar>(v);
    for (int b = 0x80; b < 0x100; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string builtin = [&] {
        const ConverterOverride none(nullptr);
        return TranscodeText(byte, cs, UTF_8);
      }();
      const std::string external = TranscodeText(byte, cs, UTF_8);
      if (deliberate.count({cs, b}) != 0) {
        EXPECT_NE(external, builtin) << CharsetToName(cs) << " byte " << b;
      } else if (builtin == units({0xFFFD})) {
        EXPECT_TRUE(external.empty()) << CharsetToName(cs) << " byte " << b;
      } else {
        EXPECT_EQ(hex(external), hex(builtin)) << CharsetToName(cs) << " byte " << b;
      }
    }
  }
}

TEST(ExternalConversion, EveryCharsetCompletesOnAnyBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::vector<std::string> inputs = {"", "+", "&", "\xFF", "\x1B$B", "+AGE", all, all + all.substr(0, 3)};
  for (const bool external : {true, false}) {
    const ConverterOverride use(external ? converter() : nullptr);
    for (std::size_t v = 0; v < kMimeCharCount; ++v) {
      for (const auto& in : inputs) {
        const std::string out = TranscodeText(in, static_cast<TMimeChar>(v), UTF_8);
        EXPECT_LE(out.size(), in.size() * 4) << CharsetToName(static_cast<TMimeChar>(v));
      }
    }
  }
}

TEST(ExternalConversion, ConcurrentFirstUse) {
  // The converter is loaded on the first conversion; racing first calls must all succeed.
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] { results[t] = TranscodeText("\x93\xFA", SHIFT_JIS, UTF_8); });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], "\xE6\x97\xA5") << "thread " << t;
}

}  // namespace
}  // namespace tarvex
