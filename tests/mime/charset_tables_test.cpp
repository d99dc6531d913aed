// The built-in code-page tables against the C library's own converter, position by position.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "mime/charset.h"
#include "mime/charset_internal.h"

namespace tarvex {
namespace {

using charset_detail::kCodePageTables;
using charset_detail::kExtraCodePageTables;
using charset_detail::kExtraTableCharsets;
using charset_detail::kTableCharsetCount;

// The code point the C library gives one byte, or nothing when it rejects the byte.
std::optional<std::uint32_t> referenceCodePoint(const std::string& charset, unsigned char byte) {
  iconv_t cd = iconv_open("UTF-32BE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "the C library cannot convert from " << charset;
    return std::nullopt;
  }
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[16] = {};
  char* ip = in;
  char* op = reinterpret_cast<char*>(out);
  std::size_t inLeft = 1;
  std::size_t outLeft = sizeof out;
  const bool ok = iconv(cd, &ip, &inLeft, &op, &outLeft) != static_cast<std::size_t>(-1);
  iconv(cd, nullptr, nullptr, &op, &outLeft);  // a stateful code page may still hold the letter
  iconv_close(cd);
  if (!ok || sizeof out - outLeft != 4) return std::nullopt;
  return (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) | (std::uint32_t{out[2]} << 8) | out[3];
}

TEST(CharsetTables, EqualTheCLibraryExceptWhereListed) {
  constexpr std::uint16_t kUnassigned = 0xFFFD;
  // Positions that differ from the C library on purpose, with the reason.
  const std::map<std::pair<TMimeChar, int>, std::pair<std::uint16_t, const char*>> deliberate = {
      {{ISO_8859_7, 0xA4}, {kUnassigned, "1987 edition: no euro sign"}},
      {{ISO_8859_7, 0xA5}, {kUnassigned, "1987 edition: no drachma sign"}},
      {{ISO_8859_7, 0xAA}, {kUnassigned, "1987 edition: no ypogegrammeni"}},
      // Kamenicky keeps code page 437 from 0xAE on, with its own letters and symbols here.
      {{CP895, 0xE1}, {0x03B2, "beta, not sharp s"}},
      {{CP895, 0xE6}, {0x03BC, "Greek mu, not micro sign"}},
      {{CP895, 0xED}, {0x2205, "empty set, not phi"}},
      {{CP895, 0xF8}, {0x2218, "ring operator, not degree sign"}},
      {{CP895, 0xF9}, {0x00B7, "middle dot, swapped with 0xFA"}},
      {{CP895, 0xFA}, {0x2219, "bullet operator, swapped with 0xF9"}},
  };
  // Kamenicky's own 0x80 to 0xAD have no counterpart in the C library.
  constexpr int kCp895OwnEnd = 0xAE;

  for (std::size_t t = 0; t < kTableCharsetCount; ++t) {
    const auto cs = static_cast<TMimeChar>(t);
    const std::string reference = cs == CP895 ? "CP437" : CharsetToName(cs);
    for (int b = 0x80; b < 0x100; ++b) {
      if (cs == CP895 && b < kCp895OwnEnd) continue;
      const std::uint16_t ours = kCodePageTables[t][b - 0x80];
      const auto listed = deliberate.find({cs, b});
      if (listed != deliberate.end()) {
        EXPECT_EQ(ours, listed->second.first) << reference << " byte " << b << ": " << listed->second.second;
        EXPECT_NE(referenceCodePoint(reference, static_cast<unsigned char>(b)), std::optional<std::uint32_t>(ours))
            << reference << " byte " << b << " no longer differs";
        continue;
      }
      const auto expected = referenceCodePoint(reference, static_cast<unsigned char>(b));
      EXPECT_EQ(ours, expected.value_or(kUnassigned)) << reference << " byte " << b;
    }
  }
}

TEST(CharsetTables, DosPagesOfTheSecondSetEqualTheCLibrary) {
  // The Mac pages of the second set have no C library converter; the reading tests check them.
  for (std::size_t e = 0; e < kExtraTableCharsets.size(); ++e) {
    const TMimeChar cs = kExtraTableCharsets[e];
    if (cs != CP437 && cs != CP850) continue;
    for (int b = 0x80; b < 0x100; ++b) {
      const auto expected = referenceCodePoint(CharsetToName(cs), static_cast<unsigned char>(b));
      EXPECT_EQ(kExtraCodePageTables[e][b - 0x80], expected.value_or(0xFFFD)) << CharsetToName(cs) << " byte " << b;
    }
  }
}

}  // namespace
}  // namespace tarvex
