// Conversion of text between charsets through the pivot: each of the two stages uses the
// external converter when it can open the conversion, else built-in code; once the first stage
// is built in and the target is UTF-8, so is the second.
#include "mime/charset.h"
#include "mime/charset_builtin.h"
#include "mime/charset_converter.h"
#include "mime/charset_internal.h"
#include "mime/charset_pivot.h"
#include "strtools/ascii.h"

namespace tarvex {

namespace charset_detail {

std::string transcodeTextFully(std::string_view text, TMimeChar from, TMimeChar to) {
  if (from == to) return std::string(text);
  const Reading& reading = readingOf(from);
  const ConverterApi* api = converter();
  if (api == nullptr) return to == UTF_8 ? builtinToUtf8(text, reading) : std::string(text);
  // No converter gives the wider table's reading with the narrow charset's characters in its holes.
  const bool builtinFirst = reading.builtin == Builtin::widerTable;
  if (builtinFirst && to == UTF_8) return builtinToUtf8(text, reading);
  PivotStream stream(*api, to, text.size());
  if (builtinFirst || !converterToPivot(text, reading, *api, stream)) {
    // Both stages built in: the built-in pivot holds Unicode scalar values only, which a
    // converter would write into UTF-8 just as the built-in encoder does.
    if (to == UTF_8) return builtinToUtf8(text, reading);
    builtinToPivot(text, reading, stream);
  }
  std::optional<std::string> out = stream.finish();
  return out ? std::move(*out) : std::string(text);
}

}  // namespace charset_detail

std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to) {
  // Most mail text is plain ASCII under a single-byte label; converting it would copy it
  // twice through two converters only to give back the same bytes.
  if (to == UTF_8 && charset_detail::asciiMapsToItself(from) && isAscii(text)) return std::string(text);
  return charset_detail::transcodeTextFully(text, from, to);
}

}  // namespace tarvex
