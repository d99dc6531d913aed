// The external converter, the conversions a thread keeps open, and the first stage through it:
// the whole text in one conversion, or the narrow reading with the wider one standing in.
#include "mime/charset_converter.h"

#include <dlfcn.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mime/charset_pivot.h"

namespace tarvex::charset_detail {

namespace {

using namespace std::string_view_literals;

constexpr const char* kConverterLibrary = "libiconv.so";
// The name nearly every first stage asks for, spelt out so that asking costs no copy.
constexpr std::string_view kIgnoringPivot = "UCS-4BE//IGNORE";
static_assert(kIgnoringPivot.starts_with(kPivotName));

constexpr ConverterApi kCLibrary = {iconv_open, iconv, iconv_close, true, true};

// Owns the loaded shared object for the life of the process. Either way a converter exists
// after the first load, so the shared object is tried once per process.
class ConverterLibrary {
 public:
  ConverterLibrary() { load(); }
  ConverterLibrary(const ConverterLibrary&) = delete;
  ConverterLibrary& operator=(const ConverterLibrary&) = delete;
  ~ConverterLibrary() {
    if (handle_ != nullptr) {
      api_ = kCLibrary;
      dlclose(handle_);
    }
  }

  const ConverterApi& api() const { return api_; }

 private:
  void load() {
    void* lib = dlopen(kConverterLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    void* open = dlsym(lib, "libiconv_open");
    void* convert = dlsym(lib, "libiconv");
    void* close = dlsym(lib, "libiconv_close");
    if (open == nullptr || convert == nullptr || close == nullptr) {
      dlclose(lib);
      return;
    }
    api_ = {reinterpret_cast<OpenFn>(open), reinterpret_cast<ConvertFn>(convert), reinterpret_cast<CloseFn>(close),
            false, true};
    handle_ = lib;
  }

  void* handle_ = nullptr;
  ConverterApi api_ = kCLibrary;
};

std::atomic<bool> overridden{false};
std::atomic<const ConverterApi*> overrideApi{nullptr};

// The conversions a thread has asked for, kept open for the rest of its run: opening one costs
// far more than converting a short text. A name pair the converter refused is remembered too.
// Every conversion ends with a flush, which also returns the handle to its initial state, so
// the next text starts as if on a freshly opened one.
class OpenConversions {
 public:
  OpenConversions() = default;
  OpenConversions(const OpenConversions&) = delete;
  OpenConversions& operator=(const OpenConversions&) = delete;
  ~OpenConversions() {
    for (const Entry& e : entries_) {
      if (e.handle != kOpenFailed) e.api->close(e.handle);
    }
  }

  // The handle converting `source` into `target`, or kOpenFailed.
  void* get(const ConverterApi& api, std::string_view target, std::string_view source) {
    for (const Entry& e : entries_) {
      if (e.api == &api && e.target == target && e.source == source) return e.handle;
    }
    Entry e{&api, std::string(target), std::string(source), nullptr};
    e.handle = api.open(e.target.c_str(), e.source.c_str());
    entries_.push_back(std::move(e));
    return entries_.back().handle;
  }

 private:
  struct Entry {
    const ConverterApi* api;
    std::string target;
    std::string source;
    void* handle;
  };
  std::vector<Entry> entries_;
};

// Source names under which a byte-order mark at the start of a text picks the byte order. The
// C library keeps the order of the first text's mark across resets, so these are opened for
// one text at a time.
bool markDecides(std::string_view source) {
  return source == "UTF-16" || source == "UTF-32" || source == "ISO-10646-UCS-2" || source == "ISO-10646-UCS-4";
}

bool markedText(std::string_view text, Unit unit) {
  if (unitWidth(unit) == 2) return text.starts_with("\xFE\xFF"sv) || text.starts_with("\xFF\xFE"sv);
  return text.starts_with("\x00\x00\xFE\xFF"sv) || text.starts_with("\xFF\xFE\x00\x00"sv);
}

// The names under which the converter is asked for the text's charset, in order of trying.
ConverterNames sourceNames(std::string_view text, const Reading& reading) {
  return hasNames(reading.markedIds) && markedText(text, reading.unit) ? reading.marked() : reading.names();
}

// The first of the names that converts into `target`; not open when none does.
Conversion openFirst(const ConverterApi& api, std::string_view target, const ConverterNames& names) {
  for (const std::string_view name : names) {
    if (name.empty()) continue;
    Conversion conversion = openConversion(api, target, name);
    if (conversion.isOpen()) return conversion;
  }
  return Conversion();
}

// How many bytes of bad input a converter told to skip it skips at `at`, found on a copy of at
// most two bytes (a character of the charsets read so is no longer): when it converts a
// character after the skip, it skipped one. The bytes are not the one character it skips too
// far, as the strict handle moves past that.
std::size_t skippedLength(const ConverterApi& api, void* skipper, const char* at, std::size_t left) {
  constexpr std::size_t kLongestCharacter = 2;
  std::array<char, kLongestCharacter> copy{};
  const std::size_t size = std::min(left, copy.size());
  std::memcpy(copy.data(), at, size);
  // An ASCII byte after the bad one is a character of its own: the GB18030 reader would skip
  // it with the bad lead byte (a line end, a blank, the "<" of a tag).
  if (size == kLongestCharacter && static_cast<unsigned char>(copy[1]) < 0x80) return 1;
  char* in = copy.data();
  std::size_t inLeft = size;
  std::array<char, kLongestCharacter * kPivotUnit> out{};
  char* o = out.data();
  std::size_t outLeft = out.size();
  api.convert(skipper, &in, &inLeft, &o, &outLeft);
  api.convert(skipper, nullptr, nullptr, nullptr, nullptr);
  const std::size_t skipped = size - inLeft;
  return o != out.data() || skipped == 0 || skipped > size ? 1 : skipped;
}

// A lone surrogate or a value beyond U+10FFFF that a converter let into the pivot (the C
// library's UTF-7 and UCS-4LE readers do) becomes U+FFFD, as the built-in readers make it,
// rather than what the writer makes of it (bytes that are no UTF-8). Each unit is tested in
// a loop without branches.
void replaceNonCharacters(char* data, std::size_t size) {
  constexpr bool kLittle = std::endian::native == std::endian::little;
  // 00 00 FF FD as a native 32-bit load sees it.
  constexpr std::uint32_t kReplaced = kLittle ? 0xFDFF0000 : 0x0000FFFD;
  for (std::size_t i = 0; i + kPivotUnit <= size; i += kPivotUnit) {
    std::uint32_t u;
    std::memcpy(&u, data + i, kPivotUnit);
    // The pivot is big-endian.
    const std::uint32_t v = kLittle ? __builtin_bswap32(u) : u;
    u = ((v - 0xD800 < 0x800) | (v > 0x10FFFF)) ? kReplaced : u;
    std::memcpy(data + i, &u, kPivotUnit);
  }
}

// The first stage through the converter: one conversion over the whole input, paused whenever
// the pivot piece is full, then the flush that makes a stateful converter (one that holds back
// a letter waiting for a combining mark) write what it still holds. Under "//IGNORE" the call
// fails with EILSEQ after skipping bad input, so whatever was written is the result; input it
// cannot go past is dropped. Where a handle opened without "//IGNORE" reads, `skipper` (the
// same conversion with it) is given, and bad input is skipped here: where the strict handle
// moved past it already the next call goes on from there, else by as much as `skipper` skips.
// `unicode`: the source is a form of Unicode, whose lone surrogates are replaced.
void convertInto(const ConverterApi& api, void* handle, std::string_view input, PivotStream& pivot, void* skipper,
                 bool unicode) {
  const bool strict = skipper != nullptr;
  char* in = const_cast<char*>(input.data());  // the converter never writes through it
  std::size_t inLeft = input.size();
  bool flushed = false;
  while (!flushed) {
    if (pivot.roomLeft() < kPivotUnit * 4) pivot.drain();
    char* const start = pivot.room();
    char* o = start;
    std::size_t outLeft = pivot.roomLeft();
    std::size_t r = 0;
    const std::size_t leftBefore = inLeft;
    if (inLeft > 0) {
      r = api.convert(handle, &in, &inLeft, &o, &outLeft);
    } else {
      r = api.convert(handle, nullptr, nullptr, &o, &outLeft);
      flushed = true;
    }
    const bool full = r == kConvertFailed && errno == E2BIG;
    // A reader that claims to have read past the end of the text (the C library's ISO-2022-CN-EXT
    // reader does after a lone SO) has read beyond it and written what it found there: what it
    // wrote in that call is dropped, with the rest of the text.
    if (inLeft > leftBefore) {
      inLeft = 0;
      o = start;
    }
    if (unicode) replaceNonCharacters(start, static_cast<std::size_t>(o - start));
    pivot.wrote(static_cast<std::size_t>(o - start));
    pivot.setConsumed(input.size() - inLeft);
    if (full) {
      const bool stuck = o == start && pivot.empty() && !pivot.grow();  // not one character fits
      pivot.drain();
      if (stuck && flushed) break;
      if (stuck) inLeft = 0;
      flushed = false;
    } else if (!flushed && r == kConvertFailed) {
      const int error = errno;
      if (strict && error == EILSEQ && inLeft > 0) {
        if (inLeft == leftBefore) {
          const std::size_t skip = skippedLength(api, skipper, in, inLeft);
          in += skip;
          inLeft -= skip;
        }
      } else if (!skippedAndGoesOn(error, leftBefore, inLeft)) {
        inLeft = 0;  // input it cannot go past is dropped
      }
    }
  }
}

bool isC1(std::uint32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

std::uint32_t pivotUnitAt(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

void setPivotUnit(char* p, std::uint32_t cp) {
  p[0] = static_cast<char>(cp >> 24);
  p[1] = static_cast<char>((cp >> 16) & 0xFF);
  p[2] = static_cast<char>((cp >> 8) & 0xFF);
  p[3] = static_cast<char>(cp & 0xFF);
}

// Reads text in a narrow charset with the wider one standing in for every character the
// narrow one rejects or reads as a C1 control, and the six read the Microsoft way where the row
// says so. Both handles convert strictly (no "//IGNORE"), so each stops where it cannot go on;
// the wider one is opened when first needed. The narrow converter works in chunks of bounded
// output, so that finding the input position of a character to read again costs at most one
// chunk again.
class WidenedReader {
 public:
  WidenedReader(const ConverterApi& api, void* narrow, const Reading& reading, PivotStream& out)
      : api_(api), narrow_(narrow), widerNames_(reading.wider()), six_(reading.has(kMicrosoftSix)), out_(out) {}

  void read(std::string_view text) {
    in_ = const_cast<char*>(text.data());  // the converter never writes through it
    inLeft_ = text.size();
    std::size_t window = kFirstWindow;
    while (inLeft_ > 0) {
      out_.setConsumed(text.size() - inLeft_);
      // The converter reads ahead as far as it is let, whatever its output holds, so it is
      // given a window of input: small after a character read again, wider while none is.
      char* const chunkStart = in_;
      const std::size_t chunkLeft = std::min(inLeft_, window);
      const bool cut = chunkLeft < inLeft_;
      std::size_t left = chunkLeft;
      char* o = chunk_.data();
      std::size_t outLeft = chunk_.size();
      const std::size_t r = api_.convert(narrow_, &in_, &left, &o, &outLeft);
      const int error = r == kConvertFailed ? errno : 0;
      inLeft_ -= chunkLeft - left;
      const std::size_t units = static_cast<std::size_t>(o - chunk_.data()) / kPivotUnit;
      std::size_t taken = 0;
      while (taken < units && !isC1(pivotUnitAt(chunk_.data() + taken * kPivotUnit))) ++taken;
      if (taken < units) {
        // Again up to that character only: the output buffer ends right before it.
        resetNarrow();
        in_ = chunkStart;
        inLeft_ += chunkLeft - left;
        left = chunkLeft;
        o = chunk_.data();
        outLeft = taken * kPivotUnit;
        if (taken > 0) api_.convert(narrow_, &in_, &left, &o, &outLeft);
        inLeft_ -= chunkLeft - left;
        appendNarrow(taken);
        if (!readOne(wider()) && !readOne(narrow_)) skipByte();
        resetNarrow();
        window = kFirstWindow;
        continue;
      }
      appendNarrow(units);
      // A character cut off by the end of the window is read whole by the next one.
      if (error == E2BIG || left == 0 || (cut && error == EINVAL && left < chunkLeft)) {
        window = std::min(window * 2, kLastWindow);
        continue;
      }
      resetNarrow();
      // A character the narrow charset lacks, or one cut off by the end of the text.
      if (readOne(wider())) continue;
      if (error == EINVAL) break;
      skipByte();  // neither reads it
    }
    resetNarrow();
  }

 private:
  // The first `units` of the narrow reading's chunk, onto the pivot.
  void appendNarrow(std::size_t units) {
    if (six_) {
      for (std::size_t i = 0; i < units; ++i) {
        char* unit = chunk_.data() + i * kPivotUnit;
        const std::uint32_t cp = pivotUnitAt(unit);
        if (cp < 0xA2 || cp > 0x301C) continue;
        for (const CodePointPair& pair : kJisToMicrosoft) {
          if (pair.from == cp) setPivotUnit(unit, pair.to);
        }
      }
    }
    out_.append(chunk_.data(), units * kPivotUnit);
  }

  void* wider() {
    if (!wider_) wider_.emplace(openFirst(api_, kPivotName, widerNames_));
    return wider_->handle();
  }

  void skipByte() {
    ++in_;
    --inLeft_;
  }

  // Converts the one character at the input position, if the converter reads it. A character
  // that stands for two (a letter with a combining mark) may leave the second to the flush.
  bool readOne(void* handle) {
    if (handle == kOpenFailed) return false;
    bool done = false;
    const std::size_t window = std::min(inLeft_, kOneCharWindow);
    for (std::size_t room = kPivotUnit; room <= kOneCharRoom && !done; room *= 2) {
      char* in = in_;
      std::size_t inLeft = window;
      char* o = one_.data();
      std::size_t outLeft = room;
      const std::size_t r = api_.convert(handle, &in, &inLeft, &o, &outLeft);
      const bool full = r == kConvertFailed && errno == E2BIG;
      if (in != in_) {
        outLeft = one_.size() - static_cast<std::size_t>(o - one_.data());
        api_.convert(handle, nullptr, nullptr, &o, &outLeft);
        out_.append(one_.data(), static_cast<std::size_t>(o - one_.data()));
        inLeft_ -= window - inLeft;
        in_ = in;
        done = true;
      } else if (!full) {
        break;
      }
    }
    api_.convert(handle, nullptr, nullptr, nullptr, nullptr);
    return done;
  }

  void resetNarrow() { api_.convert(narrow_, nullptr, nullptr, nullptr, nullptr); }

  // Input windows in bytes: a character of the narrow charsets is at most 4 bytes long, and
  // the largest window's characters fit the chunk of output.
  static constexpr std::size_t kFirstWindow = 64;
  static constexpr std::size_t kLastWindow = 1024;
  static constexpr std::size_t kOneCharWindow = 16;
  static constexpr std::size_t kChunkUnits = kLastWindow;
  static constexpr std::size_t kOneCharRoom = 32;

  const ConverterApi& api_;
  void* narrow_;
  const ConverterNames widerNames_;
  bool six_;
  std::optional<Conversion> wider_;  // tried once, when first needed
  char* in_ = nullptr;
  std::size_t inLeft_ = 0;
  PivotStream& out_;
  std::array<char, kChunkUnits * kPivotUnit> chunk_{};
  std::array<char, kOneCharRoom> one_{};
};

struct WholeReading {
  Conversion conversion;
  Conversion skipper;  // open where `conversion` is strict and bad input is skipped by hand
  void* skipperHandle() const { return conversion.isOpen() && skipper.isOpen() ? skipper.handle() : nullptr; }
};

// The first of the names the converter reads into the pivot; `strict` where the row says so.
WholeReading openWhole(const ConverterApi& api, const ConverterNames& names, bool strict) {
  for (const std::string_view name : names) {
    if (name.empty()) continue;
    if (!strict) {
      Conversion conversion = openConversion(api, kIgnoringPivot, name);
      if (conversion.isOpen()) return WholeReading{std::move(conversion), Conversion()};
      continue;
    }
    Conversion conversion = openConversion(api, kPivotName, name);
    Conversion skipper = openConversion(api, kIgnoringPivot, name);
    if (conversion.isOpen() && skipper.isOpen()) return WholeReading{std::move(conversion), std::move(skipper)};
  }
  return WholeReading();
}

}  // namespace

const ConverterApi* converter() {
  if (overridden.load(std::memory_order_acquire)) return overrideApi.load(std::memory_order_relaxed);
  static const ConverterLibrary library;  // loaded by the first caller, the others waiting for it
  return &library.api();
}

ConverterOverride::ConverterOverride(const ConverterApi* api)
    : wasOverridden_(overridden.load(std::memory_order_acquire)),
      previous_(overrideApi.load(std::memory_order_relaxed)) {
  overrideApi.store(api, std::memory_order_relaxed);
  overridden.store(true, std::memory_order_release);
}

ConverterOverride::~ConverterOverride() {
  overrideApi.store(previous_, std::memory_order_relaxed);
  overridden.store(wasOverridden_, std::memory_order_release);
}

Conversion openConversion(const ConverterApi& api, std::string_view target, std::string_view source) {
  if (!api.keptOpen || markDecides(source)) {
    return Conversion(&api, api.open(std::string(target).c_str(), std::string(source).c_str()), true);
  }
  thread_local OpenConversions open;
  return Conversion(&api, open.get(api, target, source), false);
}

bool converterToPivot(std::string_view text, const Reading& reading, const ConverterApi& api, PivotStream& pivot) {
  if (api.cLibrary && reading.has(kFinalShiftOut)) {
    constexpr char kShiftOut = '\x0E';
    while (text.ends_with(kShiftOut)) text.remove_suffix(1);
  }
  const ConverterNames names = sourceNames(text, reading);
  // The C library's reader of CP949, told to skip bad input, skips the one character it refuses
  // that the narrower Korean charset has (A2 E8) and the two bytes after it as well: at the end
  // of a text that moves it past the end and it reads on beyond. Read strictly, it stops right
  // after that character, which is safe.
  const bool strict = api.cLibrary && reading.has(kStrict);
  const bool unicode = reading.has(kUnicode);
  if (hasNames(reading.widerIds)) {
    const Conversion narrow = openFirst(api, kPivotName, names);
    if (narrow.isOpen()) {
      WidenedReader(api, narrow.handle(), reading, pivot).read(text);
      return true;
    }
    const WholeReading whole = openWhole(api, reading.wider(), strict);
    if (whole.conversion.isOpen()) {
      convertInto(api, whole.conversion.handle(), text, pivot, whole.skipperHandle(), unicode);
      return true;
    }
  }
  const WholeReading whole = openWhole(api, names, strict);
  if (!whole.conversion.isOpen()) return false;
  convertInto(api, whole.conversion.handle(), text, pivot, whole.skipperHandle(), unicode);
  return true;
}

}  // namespace tarvex::charset_detail
