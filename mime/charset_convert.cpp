// Conversion of text between charsets through a pivot of UCS-2 big-endian units: each of the
// two stages uses the external converter when it can open the conversion, else built-in code.
#include <dlfcn.h>
#include <iconv.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "mime/charset.h"
#include "mime/charset_internal.h"
#include "mime/decoding.h"
#include "strtools/ascii.h"

namespace tarvex {

namespace {

using charset_detail::CharsetPrimaryName;
using charset_detail::CodePageTables;
using charset_detail::TableCharsetCount;

// ---------------------------------------------------------------------------------------------
// The external converter: "libiconv.so" when installed, else the C library's own iconv(3),
// which has the same three entry points. Either way a converter exists after the first load,
// so the shared object is tried once per process.

constexpr const char* ConverterLibrary = "libiconv.so";
constexpr const char* PivotName = "UCS-2BE";
constexpr const char* PivotSuffix = "//IGNORE";
constexpr const char* TargetSuffix = "//IGNORE//TRANSLIT";
// The output buffer of one conversion call holds this many bytes per input byte.
constexpr std::size_t OutputBytesPerInputByte = 4;

// The C library's iconv_t is a plain pointer, so its entry points fit these types as they are.
using OpenFn = void* (*)(const char* target, const char* source);
using ConvertFn = std::size_t (*)(void* handle, char** in, std::size_t* inLeft, char** out,
                                  std::size_t* outLeft);
using CloseFn = int (*)(void* handle);

struct TConverterApi {
  OpenFn Open = iconv_open;
  ConvertFn Convert = iconv;
  CloseFn Close = iconv_close;
  bool CLibrary = true;  // the C library's own converter, not the shared object
};

// What both open functions return when they cannot convert between the two names.
void* const OpenFailed = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));

// Owns the loaded shared object for the life of the process.
class TConverterLibrary {
 public:
  TConverterLibrary() = default;
  TConverterLibrary(const TConverterLibrary&) = delete;
  TConverterLibrary& operator=(const TConverterLibrary&) = delete;
  ~TConverterLibrary() {
    if (Handle != nullptr) {
      Api = TConverterApi();
      dlclose(Handle);
    }
  }

  void load() {
    void* lib = dlopen(ConverterLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    void* open = dlsym(lib, "libiconv_open");
    void* convert = dlsym(lib, "libiconv");
    void* close = dlsym(lib, "libiconv_close");
    if (open == nullptr || convert == nullptr || close == nullptr) {
      dlclose(lib);
      return;
    }
    Api.Open = reinterpret_cast<OpenFn>(open);
    Api.Convert = reinterpret_cast<ConvertFn>(convert);
    Api.Close = reinterpret_cast<CloseFn>(close);
    Api.CLibrary = false;
    Handle = lib;
  }

  const TConverterApi& api() const { return Api; }

 private:
  void* Handle = nullptr;
  TConverterApi Api;
};

std::atomic<bool> ExternalEnabled{true};

const TConverterApi* converter() {
  if (!ExternalEnabled.load(std::memory_order_relaxed)) return nullptr;
  static TConverterLibrary library;
  static std::once_flag loaded;
  std::call_once(loaded, [] { library.load(); });
  return &library.api();
}

// One open conversion; closed when it goes out of scope, also after a failed call.
class TConversion {
 public:
  TConversion(const TConverterApi& api, const std::string& target, const std::string& source)
      : Api(api), Handle(api.Open(target.c_str(), source.c_str())) {}
  TConversion(const TConversion&) = delete;
  TConversion& operator=(const TConversion&) = delete;
  ~TConversion() {
    if (isOpen()) Api.Close(Handle);
  }

  bool isOpen() const { return Handle != OpenFailed; }

  // One call over the whole input, then the flush that makes a stateful converter (one that
  // holds back a letter waiting for a combining mark) write what it still holds. Under
  // "//IGNORE" the call fails with EILSEQ after skipping bad input yet converts the rest, so
  // whatever was written is the result; unconsumed input is dropped.
  std::string convert(std::string_view input) const {
    std::string out(input.size() * OutputBytesPerInputByte, '\0');
    char* in = const_cast<char*>(input.data());  // the converter never writes through it
    std::size_t inLeft = input.size();
    char* o = out.data();
    std::size_t outLeft = out.size();
    if (inLeft > 0) Api.Convert(Handle, &in, &inLeft, &o, &outLeft);
    Api.Convert(Handle, nullptr, nullptr, &o, &outLeft);
    out.resize(out.size() - outLeft);
    return out;
  }

 private:
  const TConverterApi& Api;
  void* Handle;
};

// ---------------------------------------------------------------------------------------------
// Built-in decoding into the pivot.

constexpr std::string_view Utf7ModAlphabet =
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
    const std::string bytes = modified ? SextetGroups(run, Utf7ModAlphabet) : FromBase64(run);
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
    case UCS_2: case UTF_7: case UTF_7mod: case UCS_2LE: return 2;
    case UCS_4: case UTF_8: case UCS_4LE: return 4;
    default: return 1;
  }
}

const std::array<std::uint16_t, charset_detail::TableSize>* codePage(TMimeChar cs) {
  return cs < TableCharsetCount ? &CodePageTables[cs] : nullptr;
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
  const auto* table = codePage(from);
  bool littleEndian = from == UCS_2LE || from == UCS_4LE;

  std::string pivot;
  pivot.reserve((text.size() + width - 1) / width * 2);
  for (std::size_t i = 0; i < text.size(); i += width) {
    // An incomplete final unit reads as 0, whatever bytes it has.
    std::uint32_t value = 0;
    if (i + width <= text.size()) {
      for (std::size_t k = 0; k < width; ++k) {
        const std::uint32_t byte = static_cast<unsigned char>(text[i + k]);
        value |= byte << (littleEndian ? 8 * k : 8 * (width - 1 - k));
      }
    }
    if (width > 1 && value < 0x10000) {
      if (value == 0xFFFE) {
        littleEndian = !littleEndian;
        continue;
      }
      if (value == 0xFEFF) continue;
    } else if (width == 1 && value >= 0x80 && table != nullptr) {
      value = (*table)[value - 0x80];
    }
    appendUnit(pivot, value);
  }
  return pivot;
}

// ---------------------------------------------------------------------------------------------
// Built-in encoding of the pivot into UTF-8: every unit on its own, surrogates included.

// Appends the UTF-8 form of a 16-bit unit at `out` and returns the position after it.
char* putUtf8(char* out, std::uint32_t u) {
  if (u < 0x80) {
    *out++ = static_cast<char>(u);
  } else if (u < 0x800) {
    *out++ = static_cast<char>(0xC0 | (u >> 6));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (u >> 12));
    *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

constexpr std::size_t MaxUtf8PerUnit = 3;

std::string builtinPivotToUtf8(std::string_view pivot) {
  std::string out(pivot.size() / 2 * MaxUtf8PerUnit, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i + 1 < pivot.size(); i += 2) {
    o = putUtf8(o, (static_cast<std::uint32_t>(static_cast<unsigned char>(pivot[i])) << 8) |
                       static_cast<unsigned char>(pivot[i + 1]));
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// Both stages built in for a single-byte source: each byte maps straight to its UTF-8 form,
// which gives the same bytes as going through the pivot.
struct TUtf8Form {
  std::array<char, MaxUtf8PerUnit> Bytes;
  std::uint8_t Length;
};
static_assert(sizeof(TUtf8Form) == 4);
using TUtf8Table = std::array<TUtf8Form, charset_detail::TableSize>;

std::array<TUtf8Table, TableCharsetCount + 1> buildUtf8Tables() {
  std::array<TUtf8Table, TableCharsetCount + 1> tables{};
  for (std::size_t t = 0; t <= TableCharsetCount; ++t) {
    for (std::size_t b = 0; b < charset_detail::TableSize; ++b) {
      // The last table is that of every charset without one of its own: the byte's value.
      const std::uint32_t cp = t < TableCharsetCount ? CodePageTables[t][b] : 0x80 + b;
      TUtf8Form& form = tables[t][b];
      form.Length = static_cast<std::uint8_t>(putUtf8(form.Bytes.data(), cp) - form.Bytes.data());
    }
  }
  return tables;
}

std::string singleByteToUtf8(std::string_view text, TMimeChar from) {
  static const auto tables = buildUtf8Tables();
  const TUtf8Table& table = tables[from < TableCharsetCount ? std::size_t{from} : TableCharsetCount];

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr std::size_t Block = kAsciiBlock;
  const auto plainBlock = [in](std::size_t i) { return isAsciiBlock(in + i); };

  std::size_t length = n;
  for (std::size_t i = 0; i < n;) {
    if (i + Block <= n && plainBlock(i)) {
      i += Block;
      continue;
    }
    if (in[i] >= 0x80) length += table[in[i] - 0x80].Length - 1u;
    ++i;
  }
  // Each character is stored as a whole TUtf8Form (4 bytes) and the end moved by its length,
  // so the buffer has room for the last one to overhang.
  std::string out(length + sizeof(TUtf8Form), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < n;) {
    // Plain ASCII is copied a word at a time.
    if (i + Block <= n && plainBlock(i)) {
      std::memcpy(o, in + i, Block);
      o += Block;
      i += Block;
      continue;
    }
    const unsigned char b = in[i++];
    if (b < 0x80) {
      *o++ = static_cast<char>(b);
    } else {
      const TUtf8Form& form = table[b - 0x80];
      std::memcpy(o, &form, sizeof form);
      o += form.Length;
    }
  }
  out.resize(length);
  return out;
}

// The name under which the converter is asked for the source charset. The C library reads
// UTF-16 and UTF-32 without a byte-order mark in the host's byte order, which on a
// little-endian machine swaps every character; unmarked text in these charsets is big-endian,
// so it is asked for by that name. Marked text keeps the plain name and the mark decides.
std::string sourceName(std::string_view text, TMimeChar from, const TConverterApi& api) {
  if (api.CLibrary && from == UTF_16) {
    const bool marked = text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE");
    if (!marked) return "UTF-16BE";
  }
  if (api.CLibrary && from == UTF_32) {
    using namespace std::string_view_literals;
    const bool marked = text.starts_with("\x00\x00\xFE\xFF"sv) || text.starts_with("\xFF\xFE\x00\x00"sv);
    if (!marked) return "UTF-32BE";
  }
  return std::string(CharsetPrimaryName(from));
}

// Stage 1: the text as pivot units.
std::string toPivot(std::string_view text, TMimeChar from, const TConverterApi* api) {
  if (api != nullptr) {
    const TConversion conversion(*api, std::string(PivotName) + PivotSuffix, sourceName(text, from, *api));
    if (conversion.isOpen()) return conversion.convert(text);
  }
  return builtinToPivot(text, from);
}

}  // namespace

namespace charset_detail {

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
  const TConverterApi* api = converter();
  if (api == nullptr) {
    if (to != UTF_8) return std::string(text);
    if (unitWidth(from) == 1) return singleByteToUtf8(text, from);
    return builtinPivotToUtf8(builtinToPivot(text, from));
  }
  const std::string pivot = toPivot(text, from, api);
  const TConversion conversion(*api, std::string(CharsetPrimaryName(to)) + TargetSuffix, std::string(PivotName));
  if (conversion.isOpen()) return conversion.convert(pivot);
  if (to == UTF_8) return builtinPivotToUtf8(pivot);
  return std::string(text);
}

}  // namespace charset_detail

std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to) {
  // Most mail text is plain ASCII under a single-byte label; converting it would copy it
  // twice through two freshly opened converters only to give back the same bytes.
  if (to == UTF_8 && charset_detail::AsciiMapsToItself(from) && isAscii(text)) return std::string(text);
  return charset_detail::TranscodeTextFully(text, from, to);
}

void SetExternalConverterEnabled(bool enabled) {
  ExternalEnabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace tarvex
