// TranscodeText over every charset, with the external converter on and off, and the name
// lookups on arbitrary bytes. Input: one byte picks the source charset, one byte the mode
// (bit 0: converter off; bit 1: target taken from the third byte instead of UTF-8), the rest
// is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "mime/charset_converter.h"
#include "mime/charset_readings.h"
#include "strtools/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvex;
  if (size < 3) return 0;
  const auto from = static_cast<TMimeChar>(data[0] % kMimeCharCount);
  const bool external = (data[1] & 1) == 0;
  const auto to = (data[1] & 2) != 0 ? static_cast<TMimeChar>(data[2] % kMimeCharCount) : UTF_8;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::string out = [&] {
    const charset_detail::ConverterOverride use(external ? charset_detail::converter() : nullptr);
    return TranscodeText(text, from, to);
  }();

  if (from == to && out != text) __builtin_trap();
  if (!external && to == UTF_8 && from != to) {
    // The built-in code writes at most three bytes per input byte (four for a code point
    // beyond U+FFFF, which takes four input bytes), and one character per byte of a
    // single-byte charset.
    if (out.size() > 3 * text.size()) __builtin_trap();
    if (charset_detail::readingOf(from).unit == charset_detail::Unit::byte) {
      std::size_t starts = 0;
      for (const char c : out) starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (starts != text.size()) __builtin_trap();
    }
  }

  const TMimeChar named = CharsetFromName(text);
  if (CharsetFromName(CharsetToName(named)) != named) __builtin_trap();
  // Labels match ignoring ASCII case.
  if (CharsetFromName(asciiUpperCase(text)) != named) __builtin_trap();
  return 0;
}
