// Plain ASCII in the charsets that map it to itself skips the converter; that must never
// change a result.
#include <gtest/gtest.h>

#include <iconv.h>

#include <optional>
#include <string>
#include <vector>

#include "mime/charset.h"
#include "mime/charset_converter.h"
#include "mime/charset_internal.h"

namespace tarvex {
namespace {

using charset_detail::asciiMapsToItself;
using charset_detail::charsetPrimaryName;
using charset_detail::converter;
using charset_detail::ConverterOverride;
using charset_detail::transcodeTextFully;

std::string allAscii() {
  std::string s;
  for (int b = 0; b < 0x80; ++b) s += static_cast<char>(b);
  return s;
}

// The C library's own conversion of text into UTF-8, or nullopt when it cannot open it.
std::optional<std::string> libcToUtf8(const std::string& text, TMimeChar from) {
  iconv_t cd = iconv_open("UTF-8", std::string(charsetPrimaryName(from)).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

TEST(AsciiShortcut, TheCLibraryMapsAsciiToItselfInEveryListedCharset) {
  const std::string ascii = allAscii();
  for (std::size_t v = 0; v < kMimeCharCount; ++v) {
    const auto cs = static_cast<TMimeChar>(v);
    if (!asciiMapsToItself(cs)) continue;
    const auto out = libcToUtf8(ascii, cs);
    if (!out) continue;  // unknown to the C library: the built-in rules serve it
    EXPECT_EQ(*out, ascii) << charsetPrimaryName(cs);
    // Byte by byte too, so no byte is judged only in the company of others.
    for (char b : ascii) {
      const std::string one(1, b);
      EXPECT_EQ(libcToUtf8(one, cs).value_or("?"), one) << charsetPrimaryName(cs) << " byte " << int{b};
    }
  }
}

TEST(AsciiShortcut, GivesWhatTheFullConversionGives) {
  const std::vector<std::string> inputs = {
      "", "a", "plain text, nothing else\r\n", allAscii(), std::string("nul\0inside", 10), allAscii() + allAscii()};
  for (const bool external : {true, false}) {
    const ConverterOverride use(external ? converter() : nullptr);
    for (std::size_t v = 0; v < kMimeCharCount; ++v) {
      const auto cs = static_cast<TMimeChar>(v);
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        const std::string full = transcodeTextFully(in, cs, UTF_8);
        EXPECT_EQ(TranscodeText(in, cs, UTF_8), full)
            << charsetPrimaryName(cs) << " input " << i << (external ? "" : ", built-in");
        if (asciiMapsToItself(cs)) {
          EXPECT_EQ(full, in) << charsetPrimaryName(cs) << " input " << i;
        }
      }
    }
  }
}

TEST(AsciiShortcut, LeavesOutCharsetsWhereAsciiBytesMeanOtherThings) {
  struct Case {
    TMimeChar cs;
    std::string ascii;
  };
  // Shift sequences, escapes, wide units and reassigned bytes, all made of bytes below 0x80.
  const std::vector<Case> cases = {
      {UTF_7, "+AOk-"}, {UTF_7mod, "&AOk-"}, {ISO_2022_JP, "\x1B$B$\"\x1B(B"},
      {HZ, "~{<:~}"},   {UCS_2, "ab"},       {UTF_16, "ab"},
      {UCS_4, "abcd"},  {C99, "\\u00e9"},    {VISCII, "\x02"},
      {CP864, "%"},     {JIS_X0201, "\\"},   {SHIFT_JIS, "a"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(asciiMapsToItself(cases[i].cs)) << "case " << i;
    EXPECT_EQ(TranscodeText(cases[i].ascii, cases[i].cs, UTF_8), transcodeTextFully(cases[i].ascii, cases[i].cs, UTF_8))
        << "case " << i;
  }
  // Only conversions into UTF-8 are short-cut.
  EXPECT_EQ(TranscodeText("plain", ISO_8859_1, UCS_2), transcodeTextFully("plain", ISO_8859_1, UCS_2));
}

}  // namespace
}  // namespace tarvex
