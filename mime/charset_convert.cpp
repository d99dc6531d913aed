// Conversion of text between charsets through a pivot of 32-bit big-endian units (UCS-4BE),
// which holds every code point: each of the two stages uses the external converter when it can
// open the conversion, else built-in code; once the first stage is built in and the target is
// UTF-8, so is the second.
#include <dlfcn.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mime/charset.h"
#include "mime/charset_internal.h"
#include "mime/decoding.h"
#include "strtools/ascii.h"

namespace tarvex {

namespace {

using charset_detail::CharsetPrimaryName;
using charset_detail::CodePageTables;
using charset_detail::kTableCharsetCount;

// ---------------------------------------------------------------------------------------------
// The external converter: "libiconv.so" when installed, else the C library's own iconv(3),
// which has the same three entry points. Either way a converter exists after the first load,
// so the shared object is tried once per process.

constexpr const char* kConverterLibrary = "libiconv.so";
constexpr std::string_view kPivotName = "UCS-4BE";
constexpr std::string_view kTargetSuffix = "//IGNORE//TRANSLIT";
// The two names nearly every conversion asks for, spelt out so that asking costs no copy.
constexpr std::string_view kIgnoringPivot = "UCS-4BE//IGNORE";
constexpr std::string_view kUtf8Target = "UTF-8//IGNORE//TRANSLIT";
static_assert(kIgnoringPivot.starts_with(kPivotName) && kUtf8Target.ends_with(kTargetSuffix));
constexpr std::size_t kPivotUnit = 4;
// The pivot passes from the first stage to the second in pieces of at most this size, so a
// text costs its input and its output, not a whole pivot of four bytes a character besides.
constexpr std::size_t kPivotPieceBytes = 16 * 1024 * kPivotUnit;
constexpr std::size_t kInlinePivotPiece = 256 * kPivotUnit;  // short texts need no heap for it

// The C library's iconv_t is a plain pointer, so its entry points fit these types as they are.
using OpenFn = void* (*)(const char* target, const char* source);
using ConvertFn = std::size_t (*)(void* handle, char** in, std::size_t* inLeft, char** out,
                                  std::size_t* outLeft);
using CloseFn = int (*)(void* handle);

struct ConverterApi {
  OpenFn Open = iconv_open;
  ConvertFn Convert = iconv;
  CloseFn Close = iconv_close;
  bool CLibrary = true;  // the C library's own converter, not the shared object
};

// What both open functions return when they cannot convert between the two names.
void* const kOpenFailed = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
constexpr std::size_t kConvertFailed = static_cast<std::size_t>(-1);

// Owns the loaded shared object for the life of the process.
class ConverterLibrary {
 public:
  ConverterLibrary() = default;
  ConverterLibrary(const ConverterLibrary&) = delete;
  ConverterLibrary& operator=(const ConverterLibrary&) = delete;
  ~ConverterLibrary() {
    if (handle_ != nullptr) {
      api_ = ConverterApi();
      dlclose(handle_);
    }
  }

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
    api_.Open = reinterpret_cast<OpenFn>(open);
    api_.Convert = reinterpret_cast<ConvertFn>(convert);
    api_.Close = reinterpret_cast<CloseFn>(close);
    api_.CLibrary = false;
    handle_ = lib;
  }

  const ConverterApi& api() const { return api_; }

 private:
  void* handle_ = nullptr;
  ConverterApi api_;
};

std::atomic<bool> externalEnabled{true};

const ConverterApi* converter() {
  if (!externalEnabled.load(std::memory_order_relaxed)) return nullptr;
  static ConverterLibrary library;
  static std::once_flag loaded;
  std::call_once(loaded, [] { library.load(); });
  return &library.api();
}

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
      if (e.handle != kOpenFailed) e.api->Close(e.handle);
    }
  }

  // The handle converting `source` into `target`, or kOpenFailed.
  void* get(const ConverterApi& api, std::string_view target, std::string_view source) {
    for (const Entry& e : entries_) {
      if (e.api == &api && e.target == target && e.source == source) return e.handle;
    }
    Entry e{&api, std::string(target), std::string(source), nullptr};
    e.handle = api.Open(e.target.c_str(), e.source.c_str());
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

// A conversion handle, either borrowed from the thread's open conversions or owned for one text.
class Conversion {
 public:
  Conversion() = default;
  Conversion(const ConverterApi* api, void* handle, bool owned) : api_(api), handle_(handle), owned_(owned) {}
  Conversion(Conversion&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, kOpenFailed)), owned_(other.owned_) {}
  Conversion& operator=(Conversion&&) = delete;
  ~Conversion() {
    if (owned_ && handle_ != kOpenFailed) api_->Close(handle_);
  }

  bool isOpen() const { return handle_ != kOpenFailed; }
  void* handle() const { return handle_; }

 private:
  const ConverterApi* api_ = nullptr;
  void* handle_ = kOpenFailed;
  bool owned_ = false;
};

Conversion openConversion(const ConverterApi& api, std::string_view target, std::string_view source) {
  if (markDecides(source)) {
    return Conversion(&api, api.Open(std::string(target).c_str(), std::string(source).c_str()), true);
  }
  thread_local OpenConversions open;
  return Conversion(&api, open.get(api, target, source), false);
}

std::string withSuffix(std::string_view name, std::string_view suffix) {
  std::string out(name);
  out += suffix;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Built-in decoding into the pivot.

constexpr std::string_view kUtf7ModAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

void appendUnit(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

bool inUtf7Alphabet(unsigned char c, bool modified) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+') {
    return true;
  }
  return c == (modified ? ',' : '/');
}

// UTF-7 text as 16-bit big-endian units; `modified` selects the mailbox-name form.
std::string utf7ToUnits(std::string_view text, bool modified) {
  const char shift = modified ? '&' : '+';
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (text[i] != shift) {
      appendUnit(out, c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && inUtf7Alphabet(static_cast<unsigned char>(text[end]), modified)) {
      ++end;
    }
    const std::string_view run = text.substr(i + 1, end - i - 1);
    // "-" closes the run and vanishes; any other stop character is read again as text.
    const std::size_t next = end < text.size() && text[end] == '-' ? end + 1 : end;
    i = next;
    if (run.empty()) {
      appendUnit(out, c);
      continue;
    }
    const std::string bytes = modified ? SextetGroups(run, kUtf7ModAlphabet) : FromBase64(run);
    if (bytes.size() % 2 == 0) {
      out += bytes;
    } else {
      appendUnit(out, c);
      for (const char r : run) appendUnit(out, static_cast<unsigned char>(r));
    }
  }
  return out;
}

// UTF-8 text as 32-bit big-endian units; a malformed sequence gives U+FFFD for its first byte.
std::string utf8ToUnits(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::uint32_t cp = b;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else if (b >= 0x80) {
      len = 0;
    }
    if (len > 1 && i + len <= text.size()) {
      for (std::size_t k = 1; k < len; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80) {
          len = 0;
          break;
        }
        cp = (cp << 6) | (t & 0x3F);
      }
      constexpr std::uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (len != 0 && (cp < Smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
        len = 0;
      }
    } else if (len > 1) {
      len = 0;
    }
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((cp >> shift) & 0xFF);
    i += len;
  }
  return out;
}

std::size_t unitWidth(TMimeChar cs) {
  switch (cs) {
    case UCS_2: case UTF_7: case UTF_7mod: case UCS_2LE: case UTF_16: case UTF_16LE: return 2;
    case UCS_4: case UTF_8: case UCS_4LE: case UTF_32: case UTF_32LE: return 4;
    default: return 1;
  }
}

bool littleEndianUnits(TMimeChar cs) { return cs == UCS_2LE || cs == UCS_4LE || cs == UTF_16LE || cs == UTF_32LE; }

constexpr std::uint32_t kReplacement = 0xFFFD;
constexpr std::uint32_t kByteOrderMark = 0xFEFF;
constexpr std::uint32_t kSwappedMark = 0xFFFE;            // a mark read in the wrong byte order
constexpr std::uint32_t kSwappedWideMark = 0xFFFE0000;    // the same for 4-byte units
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

bool isHighSurrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

void appendCodePoint(std::string& out, std::uint32_t cp) {
  out += static_cast<char>(cp >> 24);
  out += static_cast<char>((cp >> 16) & 0xFF);
  out += static_cast<char>((cp >> 8) & 0xFF);
  out += static_cast<char>(cp & 0xFF);
}

// Mail under these labels is written in a wider charset, and readers read it so: the built-in
// table of the wider one, with the narrow one's character wherever the wider leaves a hole.
struct WiderTable {
  TMimeChar narrow;
  TMimeChar wider;
};
constexpr std::array<WiderTable, 2> kWiderTables = {{{ISO_8859_1, CP1252}, {ISO_8859_9, CP1254}}};

using CodePage = std::array<std::uint16_t, charset_detail::kTableSize>;

std::array<CodePage, kWiderTables.size()> buildWiderCodePages() {
  std::array<CodePage, kWiderTables.size()> pages{};
  for (std::size_t w = 0; w < kWiderTables.size(); ++w) {
    const CodePage& narrow = CodePageTables[kWiderTables[w].narrow];
    const CodePage& wider = CodePageTables[kWiderTables[w].wider];
    for (std::size_t b = 0; b < charset_detail::kTableSize; ++b) {
      pages[w][b] = wider[b] == kReplacement ? narrow[b] : wider[b];
    }
  }
  return pages;
}

const std::array<CodePage, kWiderTables.size()>& widerCodePages() {
  static const auto pages = buildWiderCodePages();
  return pages;
}

// The table a single-byte charset is read with by the built-in code. Charsets without one
// read as ISO-8859-1 does, which is as windows-1252.
const CodePage& readingCodePage(TMimeChar cs) {
  for (std::size_t w = 0; w < kWiderTables.size(); ++w) {
    if (kWiderTables[w].narrow == cs) return widerCodePages()[w];
  }
  const CodePage* own = charset_detail::BuiltinCodePage(cs);
  return own != nullptr ? *own : widerCodePages()[0];
}

// Charsets read by their built-in table even when a converter is there: no converter gives the
// wider reading with the narrow charset's C1 controls in the wider one's holes.
bool readByBuiltinTable(TMimeChar cs) {
  for (const WiderTable& w : kWiderTables) {
    if (w.narrow == cs) return true;
  }
  return false;
}

std::string builtinToPivot(std::string_view text, TMimeChar from) {
  std::string converted;
  if (from == UTF_7 || from == UTF_7mod) {
    converted = utf7ToUnits(text, from == UTF_7mod);
    text = converted;
  } else if (from == UTF_8) {
    converted = utf8ToUnits(text);
    text = converted;
  }
  const std::size_t width = unitWidth(from);
  const CodePage& table = readingCodePage(from);
  bool littleEndian = littleEndianUnits(from);
  const auto unitAt = [&](std::size_t i) {
    // An incomplete final unit reads as 0, whatever bytes it has.
    std::uint32_t value = 0;
    if (i + width <= text.size()) {
      for (std::size_t k = 0; k < width; ++k) {
        const std::uint32_t byte = static_cast<unsigned char>(text[i + k]);
        value |= byte << (littleEndian ? 8 * k : 8 * (width - 1 - k));
      }
    }
    return value;
  };

  std::string pivot;
  pivot.reserve((text.size() + width - 1) / width * kPivotUnit);
  for (std::size_t i = 0; i < text.size(); i += width) {
    std::uint32_t value = unitAt(i);
    if (width > 1) {
      if (value == kSwappedMark || (width == 4 && value == kSwappedWideMark)) {
        littleEndian = !littleEndian;
        continue;
      }
      if (value == kByteOrderMark) continue;
      if (width == 2 && isHighSurrogate(value)) {
        const std::uint32_t low = i + width < text.size() ? unitAt(i + width) : 0;
        if (isLowSurrogate(low)) {
          value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
          i += width;
        } else {
          value = kReplacement;
        }
      } else if (isHighSurrogate(value) || isLowSurrogate(value) || value > kLastCodePoint) {
        value = kReplacement;
      }
    } else if (value >= 0x80) {
      value = table[value - 0x80];
    }
    appendCodePoint(pivot, value);
  }
  return pivot;
}

// ---------------------------------------------------------------------------------------------
// Built-in encoding of the pivot into UTF-8.

// Appends the UTF-8 form of a code point at `out` and returns the position after it; a
// surrogate or a value beyond Unicode is written as U+FFFD.
char* putUtf8(char* out, std::uint32_t u) {
  if (u < 0x80) {
    *out++ = static_cast<char>(u);
  } else if (u < 0x800) {
    *out++ = static_cast<char>(0xC0 | (u >> 6));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000 || u > kLastCodePoint) {
    if (u > kLastCodePoint || isHighSurrogate(u) || isLowSurrogate(u)) u = kReplacement;
    *out++ = static_cast<char>(0xE0 | (u >> 12));
    *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (u >> 18));
    *out++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

constexpr std::size_t kMaxUtf8PerUnit = 3;  // of a 16-bit table entry
constexpr std::size_t kMaxUtf8PerCodePoint = 4;

std::string builtinPivotToUtf8(std::string_view pivot) {
  std::string out(pivot.size() / kPivotUnit * kMaxUtf8PerCodePoint, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(pivot.data());
  for (std::size_t i = 0; i + kPivotUnit <= pivot.size(); i += kPivotUnit) {
    o = putUtf8(o, (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                       (std::uint32_t{p[i + 2]} << 8) | p[i + 3]);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// Both stages built in for a single-byte source: each byte maps straight to its UTF-8 form,
// which gives the same bytes as going through the pivot.
struct Utf8Form {
  std::array<char, kMaxUtf8PerUnit> Bytes;
  std::uint8_t Length;
};
static_assert(sizeof(Utf8Form) == 4);
using Utf8Table = std::array<Utf8Form, charset_detail::kTableSize>;

// One UTF-8 table per distinct reading table: the 25 first charsets, the extra ones, then the
// wider readings (the first of which also serves every charset without a table).
constexpr std::size_t kExtraUtf8Tables = charset_detail::kExtraTableCharsets.size();
constexpr std::size_t kUtf8TableCount = kTableCharsetCount + kExtraUtf8Tables + kWiderTables.size();

std::size_t utf8TableIndex(TMimeChar cs) {
  for (std::size_t w = 0; w < kWiderTables.size(); ++w) {
    if (kWiderTables[w].narrow == cs) return kTableCharsetCount + kExtraUtf8Tables + w;
  }
  if (cs < kTableCharsetCount) return cs;
  for (std::size_t e = 0; e < kExtraUtf8Tables; ++e) {
    if (charset_detail::kExtraTableCharsets[e] == cs) return kTableCharsetCount + e;
  }
  return kTableCharsetCount + kExtraUtf8Tables;
}

std::array<Utf8Table, kUtf8TableCount> buildUtf8Tables() {
  std::array<Utf8Table, kUtf8TableCount> tables{};
  for (std::size_t t = 0; t < kUtf8TableCount; ++t) {
    const CodePage& page = t < kTableCharsetCount ? CodePageTables[t]
                           : t < kTableCharsetCount + kExtraUtf8Tables
                               ? charset_detail::ExtraCodePageTables[t - kTableCharsetCount]
                               : widerCodePages()[t - kTableCharsetCount - kExtraUtf8Tables];
    for (std::size_t b = 0; b < charset_detail::kTableSize; ++b) {
      Utf8Form& form = tables[t][b];
      form.Length = static_cast<std::uint8_t>(putUtf8(form.Bytes.data(), page[b]) - form.Bytes.data());
    }
  }
  return tables;
}

std::string singleByteToUtf8(std::string_view text, TMimeChar from) {
  static const auto tables = buildUtf8Tables();
  const Utf8Table& table = tables[utf8TableIndex(from)];

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr std::size_t kBlock = kAsciiBlock;
  const auto plainBlock = [in](std::size_t i) { return isAsciiBlock(in + i); };

  std::size_t length = n;
  for (std::size_t i = 0; i < n;) {
    if (i + kBlock <= n && plainBlock(i)) {
      i += kBlock;
      continue;
    }
    if (in[i] >= 0x80) length += table[in[i] - 0x80].Length - 1u;
    ++i;
  }
  // Each character is stored as a whole Utf8Form (4 bytes) and the end moved by its length,
  // so the buffer has room for the last one to overhang.
  std::string out(length + sizeof(Utf8Form), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < n;) {
    // Plain ASCII is copied a word at a time.
    if (i + kBlock <= n && plainBlock(i)) {
      std::memcpy(o, in + i, kBlock);
      o += kBlock;
      i += kBlock;
      continue;
    }
    const unsigned char b = in[i++];
    if (b < 0x80) {
      *o++ = static_cast<char>(b);
    } else {
      const Utf8Form& form = table[b - 0x80];
      std::memcpy(o, &form, sizeof form);
      o += form.Length;
    }
  }
  out.resize(length);
  return out;
}

// Under "//IGNORE" the C library's converter may report EILSEQ for a character it skipped and
// stop early, with good input left, where one step of its conversion ends; asked again it goes
// on. A failure that read nothing is where the converter cannot go past, and so is one that
// claims to have read past the end (it does so skipping a cut-off final character).
bool skippedAndGoesOn(int error, std::size_t leftBefore, std::size_t leftAfter) {
  return error == EILSEQ && leftAfter < leftBefore;
}

// The second stage: takes the pivot a piece at a time and converts each piece straight onto the
// end of the result. The converter for it is opened when the first piece arrives (or at the
// end), so a first stage that cannot run opens nothing more. Without an external converter
// for the target the result is the built-in UTF-8, or nothing for other targets.
class PivotStream {
 public:
  PivotStream(const ConverterApi& api, TMimeChar to, std::size_t inputSize)
      : api_(api), to_(to), inputSize_(inputSize),
        pieceSize_(std::clamp(inputSize * kPivotUnit, kInlinePivotPiece, kPivotPieceBytes) / kPivotUnit * kPivotUnit) {
    if (pieceSize_ > kInlinePivotPiece) {
      heap_ = std::make_unique_for_overwrite<char[]>(pieceSize_);
      piece_ = heap_.get();
    }
  }
  PivotStream(const PivotStream&) = delete;
  PivotStream& operator=(const PivotStream&) = delete;

  // Room for the first stage to write into directly.
  char* room() { return piece_ + filled_; }
  std::size_t roomLeft() const { return pieceSize_ - filled_; }
  bool empty() const { return filled_ == 0; }
  // A larger piece, for a converter that cannot write one character into an empty one.
  bool grow() {
    if (filled_ > 0 || pieceSize_ >= kPivotPieceBytes) return false;
    pieceSize_ = kPivotPieceBytes;
    heap_ = std::make_unique_for_overwrite<char[]>(pieceSize_);
    piece_ = heap_.get();
    return true;
  }
  void wrote(std::size_t bytes) { filled_ += bytes; }
  // How much of the input the first stage has read, for guessing the size of the result.
  void progress(std::size_t consumed) { consumed_ = consumed; }

  void append(const char* data, std::size_t size) {
    while (size > 0) {
      if (roomLeft() == 0) drain();
      const std::size_t n = std::min(size, roomLeft());
      std::memcpy(room(), data, n);
      filled_ += n;
      data += n;
      size -= n;
    }
  }

  // Converts the pivot held so far.
  void drain() {
    if (filled_ > 0) convertPiece(piece_, filled_);
    filled_ = 0;
    readForUsed_ = consumed_;
  }

  // The result after the last piece and the converter's flush; nothing when no converter
  // writes the target.
  std::optional<std::string> finish();

 private:
  void open();
  void convertPiece(const char* data, std::size_t size);
  void encodePiece(const char* data, std::size_t size);
  void makeRoom(std::size_t bytes);

  const ConverterApi& api_;
  TMimeChar to_;
  std::size_t inputSize_;
  std::size_t consumed_ = 0;
  std::size_t readForUsed_ = 0;  // the input behind the output written so far
  std::optional<Conversion> conversion_;
  bool stopped_ = false;  // the converter could not go past some input: the rest is dropped
  std::string out_;
  std::size_t used_ = 0;
  std::size_t filled_ = 0;
  std::size_t pieceSize_;
  std::array<char, kInlinePivotPiece> inline_;  // written before it is read
  std::unique_ptr<char[]> heap_;
  char* piece_ = inline_.data();
};

void PivotStream::open() {
  if (conversion_) return;
  if (to_ == UTF_8) {
    conversion_.emplace(openConversion(api_, kUtf8Target, kPivotName));
  } else {
    conversion_.emplace(openConversion(api_, withSuffix(CharsetPrimaryName(to_), kTargetSuffix), kPivotName));
  }
}

// Room for `bytes` more after what is written. The first growth guesses the whole result from
// the share of the input read so far, so a large text is moved about once, not at every doubling.
void PivotStream::makeRoom(std::size_t bytes) {
  const std::size_t needed = used_ + bytes;
  if (needed > out_.capacity() && used_ > 0 && readForUsed_ > 0 && readForUsed_ < inputSize_) {
    const double perInputByte = static_cast<double>(used_) / static_cast<double>(readForUsed_);
    const auto guess = static_cast<std::size_t>(perInputByte * static_cast<double>(inputSize_) * 1.0625);
    if (guess > needed) out_.reserve(guess + bytes);
  }
  out_.resize(std::max(out_.size(), needed));
}

void PivotStream::convertPiece(const char* data, std::size_t size) {
  open();
  if (!conversion_->isOpen()) {
    if (to_ == UTF_8) encodePiece(data, size);
    return;
  }
  if (stopped_) return;
  char* in = const_cast<char*>(data);  // the converter never writes through it
  std::size_t inLeft = size;
  std::size_t room = size;  // UTF-8 and most targets need no more than the pivot's four bytes
  while (inLeft > 0) {
    makeRoom(room);
    char* o = out_.data() + used_;
    std::size_t outLeft = out_.size() - used_;
    const std::size_t leftBefore = inLeft;
    const std::size_t r = api_.Convert(conversion_->handle(), &in, &inLeft, &o, &outLeft);
    const int error = r == kConvertFailed ? errno : 0;
    used_ = static_cast<std::size_t>(o - out_.data());
    if (error == E2BIG) {
      room = room * 2 + 16;
    } else if (error != 0 && inLeft > 0 && !skippedAndGoesOn(error, leftBefore, inLeft)) {
      stopped_ = true;  // input it cannot go past is dropped, with all that follows
      return;
    }
  }
}

void PivotStream::encodePiece(const char* data, std::size_t size) {
  makeRoom(size / kPivotUnit * kMaxUtf8PerCodePoint);
  char* o = out_.data() + used_;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + kPivotUnit <= size; i += kPivotUnit) {
    o = putUtf8(o, (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                       (std::uint32_t{p[i + 2]} << 8) | p[i + 3]);
  }
  used_ = static_cast<std::size_t>(o - out_.data());
}

std::optional<std::string> PivotStream::finish() {
  drain();
  open();
  if (!conversion_->isOpen()) {
    if (to_ != UTF_8) return std::nullopt;
  } else {
    // The flush writes what a stateful converter still holds and returns it to its start.
    std::size_t room = 16;
    for (bool full = true; full;) {
      makeRoom(room);
      char* o = out_.data() + used_;
      std::size_t outLeft = out_.size() - used_;
      const std::size_t r = api_.Convert(conversion_->handle(), nullptr, nullptr, &o, &outLeft);
      full = r == kConvertFailed && errno == E2BIG;
      used_ = static_cast<std::size_t>(o - out_.data());
      room *= 2;
    }
  }
  out_.resize(used_);
  return std::move(out_);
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
  char* in = copy.data();
  std::size_t inLeft = size;
  std::array<char, kLongestCharacter * kPivotUnit> out{};
  char* o = out.data();
  std::size_t outLeft = out.size();
  api.Convert(skipper, &in, &inLeft, &o, &outLeft);
  api.Convert(skipper, nullptr, nullptr, nullptr, nullptr);
  const std::size_t skipped = size - inLeft;
  return o != out.data() || skipped == 0 || skipped > size ? 1 : skipped;
}

// The first stage through the converter: one conversion over the whole input, paused whenever
// the pivot piece is full, then the flush that makes a stateful converter (one that holds back
// a letter waiting for a combining mark) write what it still holds. Under "//IGNORE" the call
// fails with EILSEQ after skipping bad input, so whatever was written is the result; input it
// cannot go past is dropped. Where a handle opened without "//IGNORE" reads, `skipper` (the
// same conversion with it) is given, and bad input is skipped here: where the strict handle
// moved past it already the next call goes on from there, else by as much as `skipper` skips.
void convertInto(const ConverterApi& api, void* handle, std::string_view input, PivotStream& pivot,
                 void* skipper = nullptr) {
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
      r = api.Convert(handle, &in, &inLeft, &o, &outLeft);
    } else {
      r = api.Convert(handle, nullptr, nullptr, &o, &outLeft);
      flushed = true;
    }
    const bool full = r == kConvertFailed && errno == E2BIG;
    pivot.wrote(static_cast<std::size_t>(o - start));
    pivot.progress(input.size() - inLeft);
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

// ---------------------------------------------------------------------------------------------
// Asking the external converter.

using namespace std::string_view_literals;

bool markedUtf16(std::string_view text) { return text.starts_with("\xFE\xFF"sv) || text.starts_with("\xFF\xFE"sv); }
bool markedUtf32(std::string_view text) {
  return text.starts_with("\x00\x00\xFE\xFF"sv) || text.starts_with("\xFF\xFE\x00\x00"sv);
}

constexpr std::size_t kMaxSourceNames = 3;
using SourceNames = std::array<std::string_view, kMaxSourceNames>;

// The names under which the converter is asked for the source charset, in order of trying.
// The C library reads UTF-16 and UTF-32 without a byte-order mark in the host's byte order,
// which on a little-endian machine swaps every character; unmarked text in these charsets is
// big-endian, so it is asked for by that name. Marked text keeps a name where the mark
// decides. After the primary name come the names the C library knows the charset by, and for
// 2-byte units the UTF-16 forms, which keep the characters beyond U+FFFF that UCS-2 loses.
SourceNames sourceNames(std::string_view text, TMimeChar from, const ConverterApi& api) {
  const std::string_view primary = CharsetPrimaryName(from);
  switch (from) {
    case UTF_16:
      if (api.CLibrary && !markedUtf16(text)) return {"UTF-16BE"};
      return {primary};
    case UTF_32:
      if (api.CLibrary && !markedUtf32(text)) return {"UTF-32BE"};
      return {primary};
    case UCS_2:
      return {primary, markedUtf16(text) ? "UTF-16"sv : ""sv};
    case UCS_2LE:
      return {"UTF-16LE", primary};
    case UCS_4:
      return {primary, markedUtf32(text) ? "UTF-32"sv : "UTF-32BE"sv};
    case UTF_7: return {primary, "UTF-7"};
    case MACCE: return {primary, "MAC-CENTRALEUROPE"};
    case MACUK: return {primary, "MACUKRAINIAN"};
    case ISO_2022_JP1: return {primary, "ISO-2022-JP-2"};
    // The narrow charset these rows read, where their primary name is a bare character set.
    case GB2312_80: return {"GB2312"};
    case ISO_IR_149: return {"EUC-KR"};
    default: return {primary};
  }
}

// The wider charset that mail under the label is written in, as names to try in order.
SourceNames widerNames(TMimeChar from) {
  switch (from) {
    case TIS620: return {"CP874", "WINDOWS-874"};
    case GB2312: case GB2312_80: return {"GB18030"};
    case EUC_KR: case ISO_IR_149: return {"CP949", "UHC"};
    case SHIFT_JIS: return {"CP932", "WINDOWS-31J"};
    case EUC_JP: return {"EUC-JP-MS"};
    case BIG5: return {"BIG5-HKSCS"};
    default: return {};
  }
}

// The first of the names that converts into `target`; not open when none does.
Conversion openFirst(const ConverterApi& api, std::string_view target, const SourceNames& names) {
  for (const std::string_view name : names) {
    if (name.empty()) continue;
    Conversion conversion = openConversion(api, target, name);
    if (conversion.isOpen()) return conversion;
  }
  return Conversion();
}

bool isC1(std::uint32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

std::uint32_t pivotUnitAt(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Reads text in a narrow charset with the wider one standing in for every character the
// narrow one rejects or reads as a C1 control. Both handles convert strictly (no "//IGNORE"),
// so each stops where it cannot go on; the wider one is opened when first needed. The narrow
// converter works in chunks of bounded output, so that finding the input position of a C1
// control costs at most one chunk again.
class WidenedReader {
 public:
  WidenedReader(const ConverterApi& api, void* narrow, SourceNames widerNames, PivotStream& out)
      : api_(api), narrow_(narrow), widerNames_(widerNames), out_(out) {}

  void read(std::string_view text) {
    in_ = const_cast<char*>(text.data());  // the converter never writes through it
    inLeft_ = text.size();
    while (inLeft_ > 0) {
      out_.progress(text.size() - inLeft_);
      char* const chunkStart = in_;
      const std::size_t chunkLeft = inLeft_;
      char* o = chunk_.data();
      std::size_t outLeft = chunk_.size();
      const std::size_t r = api_.Convert(narrow_, &in_, &inLeft_, &o, &outLeft);
      const int error = r == kConvertFailed ? errno : 0;
      const std::size_t units = static_cast<std::size_t>(o - chunk_.data()) / kPivotUnit;
      std::size_t c1 = 0;
      while (c1 < units && !isC1(pivotUnitAt(chunk_.data() + c1 * kPivotUnit))) ++c1;
      if (c1 < units) {
        // Again up to the control only: the output buffer ends right before it.
        resetNarrow();
        in_ = chunkStart;
        inLeft_ = chunkLeft;
        o = chunk_.data();
        outLeft = c1 * kPivotUnit;
        if (c1 > 0) api_.Convert(narrow_, &in_, &inLeft_, &o, &outLeft);
        out_.append(chunk_.data(), c1 * kPivotUnit);
        if (!readOne(wider()) && !readOne(narrow_)) skipByte();
        resetNarrow();
        continue;
      }
      out_.append(chunk_.data(), units * kPivotUnit);
      if (error == E2BIG || inLeft_ == 0) continue;
      resetNarrow();
      // A character the narrow charset lacks, or one cut off by the end of the text.
      if (readOne(wider())) continue;
      if (error == EINVAL) break;
      skipByte();  // neither reads it
    }
    resetNarrow();
  }

 private:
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
    for (std::size_t room = kPivotUnit; room <= kOneCharRoom && !done; room *= 2) {
      char* in = in_;
      std::size_t inLeft = inLeft_;
      char* o = one_.data();
      std::size_t outLeft = room;
      const std::size_t r = api_.Convert(handle, &in, &inLeft, &o, &outLeft);
      const bool full = r == kConvertFailed && errno == E2BIG;
      if (in != in_) {
        outLeft = one_.size() - static_cast<std::size_t>(o - one_.data());
        api_.Convert(handle, nullptr, nullptr, &o, &outLeft);
        out_.append(one_.data(), static_cast<std::size_t>(o - one_.data()));
        in_ = in;
        inLeft_ = inLeft;
        done = true;
      } else if (!full) {
        break;
      }
    }
    api_.Convert(handle, nullptr, nullptr, nullptr, nullptr);
    return done;
  }

  void resetNarrow() { api_.Convert(narrow_, nullptr, nullptr, nullptr, nullptr); }

  static constexpr std::size_t kChunkUnits = 1024;
  static constexpr std::size_t kOneCharRoom = 32;

  const ConverterApi& api_;
  void* narrow_;
  SourceNames widerNames_;
  std::optional<Conversion> wider_;  // tried once, when first needed
  char* in_ = nullptr;
  std::size_t inLeft_ = 0;
  PivotStream& out_;
  std::array<char, kChunkUnits * kPivotUnit> chunk_{};
  std::array<char, kOneCharRoom> one_{};
};

// The C library's reader of this charset, told to skip bad input, skips the one character it
// refuses that the narrower Korean charset has (A2 E8) and the two bytes after it as well: at
// the end of a text that moves it past the end and it reads on beyond. Read strictly, it stops
// right after that character, which is safe.
bool skipsPastBadInput(const ConverterApi& api, std::string_view source) {
  return api.CLibrary && (source == "CP949" || source == "UHC");
}

struct Reading {
  Conversion conversion;
  Conversion skipper;  // open where `conversion` is strict and bad input is skipped by hand
  void* skipperHandle() const { return conversion.isOpen() && skipper.isOpen() ? skipper.handle() : nullptr; }
};

// The first of the names the converter reads into the pivot.
Reading openReading(const ConverterApi& api, const SourceNames& names) {
  for (const std::string_view name : names) {
    if (name.empty()) continue;
    if (!skipsPastBadInput(api, name)) {
      Conversion conversion = openConversion(api, kIgnoringPivot, name);
      if (conversion.isOpen()) return Reading{std::move(conversion), Conversion()};
      continue;
    }
    Conversion conversion = openConversion(api, kPivotName, name);
    Conversion skipper = openConversion(api, kIgnoringPivot, name);
    if (conversion.isOpen() && skipper.isOpen()) return Reading{std::move(conversion), std::move(skipper)};
  }
  return Reading();
}

// Stage 1 through the converter: the text as pivot units into `pivot`; false when the
// converter does not read the charset.
bool externalToPivot(std::string_view text, TMimeChar from, const ConverterApi& api, PivotStream& pivot) {
  const SourceNames wider = widerNames(from);
  const SourceNames names = sourceNames(text, from, api);
  if (!wider[0].empty()) {
    const Conversion narrow = openFirst(api, kPivotName, names);
    if (narrow.isOpen()) {
      WidenedReader(api, narrow.handle(), wider, pivot).read(text);
      return true;
    }
    const Reading whole = openReading(api, wider);
    if (whole.conversion.isOpen()) {
      convertInto(api, whole.conversion.handle(), text, pivot, whole.skipperHandle());
      return true;
    }
  }
  const Reading reading = openReading(api, names);
  if (!reading.conversion.isOpen()) return false;
  convertInto(api, reading.conversion.handle(), text, pivot, reading.skipperHandle());
  return true;
}

// Both stages built in. The built-in pivot holds Unicode scalar values only, which a
// converter would write into UTF-8 just as the built-in encoder does.
std::string builtinToUtf8(std::string_view text, TMimeChar from) {
  if (unitWidth(from) == 1) return singleByteToUtf8(text, from);
  return builtinPivotToUtf8(builtinToPivot(text, from));
}

}  // namespace

namespace charset_detail {

const std::array<std::uint16_t, kTableSize>* BuiltinCodePage(TMimeChar value) {
  if (value < kTableCharsetCount) return &CodePageTables[value];
  for (std::size_t e = 0; e < kExtraTableCharsets.size(); ++e) {
    if (kExtraTableCharsets[e] == value) return &ExtraCodePageTables[e];
  }
  return nullptr;
}

bool AsciiMapsToItself(TMimeChar value) {
  // Left out although ASCII-based: VISCII and TCVN give letters to control bytes, CP864 puts
  // the Arabic percent sign at 0x25, ARMSCII-8 and the Arabic, Hebrew and Thai Mac pages have
  // converters that treat some punctuation as their own; multi-byte charsets are not single-byte.
  switch (value) {
    case ISO_8859_1: case ISO_8859_2: case ISO_8859_3: case ISO_8859_4: case ISO_8859_5:
    case ISO_8859_6: case ISO_8859_7: case ISO_8859_8: case ISO_8859_9: case ISO_8859_10:
    case ISO_8859_13: case ISO_8859_14: case ISO_8859_15: case ISO_8859_16:
    case CP1250: case CP1251: case CP1252: case CP1253: case CP1254: case CP1255: case CP1256:
    case CP1257: case CP1258:
    case KOI8_R: case KOI8_U: case KOI8_RU: case KOI8_T:
    case CP895: case CP852: case CP862: case CP866: case CP737: case CP775: case CP853: case CP855:
    case CP857: case CP858: case CP860: case CP861: case CP863: case CP865: case CP869: case CP1125:
    case CP437: case CP850:
    case MAC: case MACCE: case MACICE: case MACCRO: case MACRO: case MACCYR: case MACUK: case MACGR:
    case MACTU:
    case ROMAN8: case NEXTSTEP: case GEORGIAN_AC: case GEORGIAN_PS: case MULELAO: case CP1133:
    case TIS620: case CP874:
      return true;
    default:
      return false;
  }
}

std::string TranscodeTextFully(std::string_view text, TMimeChar from, TMimeChar to) {
  if (from == to) return std::string(text);
  const ConverterApi* api = converter();
  if (api == nullptr) return to == UTF_8 ? builtinToUtf8(text, from) : std::string(text);
  const bool builtinFirst = readByBuiltinTable(from);
  if (builtinFirst && to == UTF_8) return builtinToUtf8(text, from);
  PivotStream stream(*api, to, text.size());
  if (builtinFirst || !externalToPivot(text, from, *api, stream)) {
    if (to == UTF_8) return builtinToUtf8(text, from);
    const std::string pivot = builtinToPivot(text, from);
    stream.append(pivot.data(), pivot.size());
  }
  std::optional<std::string> out = stream.finish();
  return out ? std::move(*out) : std::string(text);
}

}  // namespace charset_detail

std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to) {
  // Most mail text is plain ASCII under a single-byte label; converting it would copy it
  // twice through two converters only to give back the same bytes.
  if (to == UTF_8 && charset_detail::AsciiMapsToItself(from) && isAscii(text)) return std::string(text);
  return charset_detail::TranscodeTextFully(text, from, to);
}

void SetExternalConverterEnabled(bool enabled) {
  externalEnabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace tarvex
