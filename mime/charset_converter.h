// The bridge to the external converter: "libiconv.so" when installed, else the C library's own
// iconv(3), which has the same three entry points; the conversions a thread keeps open; and the
// first stage of a conversion through it, from the source charset into the pivot.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "mime/charset_readings.h"

namespace tarvex::charset_detail {

class PivotStream;

// The pivot: 32-bit big-endian units (UCS-4BE), which hold every code point.
inline constexpr std::string_view kPivotName = "UCS-4BE";
inline constexpr std::size_t kPivotUnit = 4;

// The converter's entry points. The C library's iconv_t is a plain pointer, so its functions fit
// these types as they are.
using OpenFn = void* (*)(const char* target, const char* source);
using ConvertFn = std::size_t (*)(void* handle, char** in, std::size_t* inLeft, char** out, std::size_t* outLeft);
using CloseFn = int (*)(void* handle);

struct ConverterApi {
  OpenFn open;
  ConvertFn convert;
  CloseFn close;
  bool cLibrary;  // the C library's own converter, whose quirks some readings work round
  bool keptOpen;  // conversions stay open for the thread's run; false for one that may not outlive it
};

// What open returns when it cannot convert between the two names, and convert when it fails.
inline void* const kOpenFailed = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
inline constexpr std::size_t kConvertFailed = static_cast<std::size_t>(-1);

// The converter conversions use now, or nullptr when there is none.
const ConverterApi* converter();

// The test seam: while one lives, every conversion in every thread uses `api` as its
// converter (nullptr: none, so the built-in code alone; converter(): the one in use). The
// converter before it is back when it ends. Not to overlap conversions in other threads.
class ConverterOverride {
 public:
  explicit ConverterOverride(const ConverterApi* api);
  ConverterOverride(const ConverterOverride&) = delete;
  ConverterOverride& operator=(const ConverterOverride&) = delete;
  ~ConverterOverride();

 private:
  bool wasOverridden_;
  const ConverterApi* previous_;
};

// A conversion handle, either borrowed from the thread's open conversions or owned for one text.
class Conversion {
 public:
  Conversion() = default;
  Conversion(const ConverterApi* api, void* handle, bool owned) : api_(api), handle_(handle), owned_(owned) {}
  Conversion(Conversion&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, kOpenFailed)), owned_(other.owned_) {}
  Conversion& operator=(Conversion&&) = delete;
  ~Conversion() {
    if (owned_ && handle_ != kOpenFailed) api_->close(handle_);
  }

  bool isOpen() const { return handle_ != kOpenFailed; }
  void* handle() const { return handle_; }

 private:
  const ConverterApi* api_ = nullptr;
  void* handle_ = kOpenFailed;
  bool owned_ = false;
};

// Under "//IGNORE" the C library's converter may report EILSEQ for a character it skipped and
// stop early, with good input left, where one step of its conversion ends; asked again it goes
// on. A failure that read nothing is where the converter cannot go past, and so is one that
// claims to have read past the end (it does so skipping a cut-off final character).
inline bool skippedAndGoesOn(int error, std::size_t leftBefore, std::size_t leftAfter) {
  return error == EILSEQ && leftAfter < leftBefore;
}

// The conversion from `source` into `target`; not open when the converter refuses it.
Conversion openConversion(const ConverterApi& api, std::string_view target, std::string_view source);

// Stage 1 through the converter: the text as pivot units into `pivot`, read as the row says;
// false when the converter reads none of the row's names.
bool converterToPivot(std::string_view text, const Reading& reading, const ConverterApi& api, PivotStream& pivot);

}  // namespace tarvex::charset_detail
