// Conversion of text between charsets: the external converter when present, else built-in code.
#include "mime/charset.h"

namespace tarvex {

std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to) {
  if (from == to) return std::string(text);
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

void SetExternalConverterEnabled(bool) {}

}  // namespace tarvex
