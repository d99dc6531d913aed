// The built-in decoders: the code-page tables, UTF-8, UTF-7 and 16- and 32-bit units, read as a
// charset's row says, for when no converter reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/charset_readings.h"

namespace tarvex::charset_detail {

class PivotStream;

// Both stages built in: the text read as its row's built-in reading, written as UTF-8.
std::string builtinToUtf8(std::string_view text, const Reading& reading);

// The first stage built in: the text read as its row's built-in reading, into the pivot.
void builtinToPivot(std::string_view text, const Reading& reading, PivotStream& pivot);

}  // namespace tarvex::charset_detail
