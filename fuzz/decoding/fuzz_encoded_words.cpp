// DecodeEncodedWords on any bytes. The first byte picks the target charset and whether the
// external converter is used; the rest is the header text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "mime/charset_converter.h"
#include "mime/headertext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto target = static_cast<tarvex::TMimeChar>((data[0] >> 1) % tarvex::kMimeCharCount);
  const tarvex::charset_detail::ConverterOverride use((data[0] & 1) != 0 ? tarvex::charset_detail::converter()
                                                                         : nullptr);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = tarvex::DecodeEncodedWords(text, target);
  (void)out;
  return 0;
}
