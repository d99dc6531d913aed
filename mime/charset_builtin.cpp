// The built-in decoders. Each reads the text once and hands every code point to a sink: the
// UTF-8 writer when both stages are built in, else the pivot.
#include "mime/charset_builtin.h"

#include <array>
#include <cstring>

#include "mime/charset_internal.h"
#include "mime/charset_pivot.h"
#include "mime/decoding.h"
#include "mime/utf8.h"
#include "strtools/ascii.h"

namespace tarvex::charset_detail {

namespace {

using CodePage = std::array<std::uint16_t, kTableSize>;

// A single-byte charset's bytes straight into their UTF-8 form, which gives the same bytes as
// going through the pivot.
constexpr std::size_t kMaxUtf8PerUnit = 3;  // of a 16-bit table entry
struct Utf8Form {
  std::array<char, kMaxUtf8PerUnit> bytes;
  std::uint8_t length;
};
static_assert(sizeof(Utf8Form) == 4);
using Utf8Table = std::array<Utf8Form, kTableSize>;

// The tables the built-in code reads single-byte charsets with, and their UTF-8 forms, built
// once: one for each charset that has a table of its own and one that every other shares, which
// keeps them at 25 KB rather than 84 KB. The forms, which the byte loop reads, start on a cache
// line: placed after the tables they were read some 15% slower.
struct ReadingTables {
  alignas(64) std::array<Utf8Table, kBuiltinTableCount> utf8;
  std::array<CodePage, kBuiltinTableCount> pages;
};

// A wider table with the narrow one's character wherever the wider leaves a hole.
CodePage widened(TMimeChar narrow, TMimeChar wider) {
  const CodePage& own = *builtinCodePage(narrow);
  const CodePage& wide = *builtinCodePage(wider);
  CodePage page{};
  for (std::size_t b = 0; b < kTableSize; ++b) page[b] = wide[b] == kReplacement ? own[b] : wide[b];
  return page;
}

[[gnu::cold]] ReadingTables buildReadingTables() {
  ReadingTables t{};
  const Reading& latin = readingOf(ISO_8859_1);
  t.pages[0] = widened(latin.value, latin.widerTable);
  for (const Reading& r : kReadings) {
    if (r.builtin == Builtin::ownTable) t.pages[r.table] = *builtinCodePage(r.value);
    if (r.builtin == Builtin::widerTable) t.pages[r.table] = widened(r.value, r.widerTable);
  }
  for (std::size_t v = 0; v < kBuiltinTableCount; ++v) {
    for (std::size_t b = 0; b < kTableSize; ++b) {
      Utf8Form& form = t.utf8[v][b];
      form.length = static_cast<std::uint8_t>(putUtf8(form.bytes.data(), t.pages[v][b]) - form.bytes.data());
    }
  }
  return t;
}

const ReadingTables& readingTables() {
  static const ReadingTables tables = buildReadingTables();
  return tables;
}

std::string singleByteToUtf8(std::string_view text, const Reading& reading) {
  const Utf8Table& table = readingTables().utf8[reading.table];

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
    if (in[i] >= 0x80) length += table[in[i] - 0x80].length - 1u;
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
      o += form.length;
    }
  }
  out.resize(length);
  return out;
}

// The sink of code points when both stages are built in: UTF-8 onto a string that grows as
// needed, starting at the size of the input.
class Utf8Writer {
 public:
  explicit Utf8Writer(std::size_t guess) : out_(guess + kMaxUtf8PerCodePoint, '\0'), o_(out_.data()) {}

  void put(std::uint32_t cp) {
    if (static_cast<std::size_t>(out_.data() + out_.size() - o_) < kMaxUtf8PerCodePoint) grow();
    o_ = putUtf8(o_, cp);
  }

  std::string finish() {
    out_.resize(static_cast<std::size_t>(o_ - out_.data()));
    return std::move(out_);
  }

 private:
  void grow() {
    const auto used = static_cast<std::size_t>(o_ - out_.data());
    out_.resize(out_.size() * 2);
    o_ = out_.data() + used;
  }

  std::string out_;
  char* o_;
};

constexpr std::uint32_t kByteOrderMark = 0xFEFF;
constexpr std::uint32_t kSwappedMark = 0xFFFE;          // a mark read in the wrong byte order
constexpr std::uint32_t kSwappedWideMark = 0xFFFE0000;  // the same for 4-byte units

constexpr bool isHighSurrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
constexpr bool isLowSurrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Reads units of kWidth bytes, each given as read big-endian, into code points: a byte-order
// mark is dropped, and one read in the wrong order turns the order round for what follows; a
// pair of 16-bit surrogates is one code point; a lone surrogate or a value beyond Unicode is
// U+FFFD.
template <std::size_t kWidth, class Sink>
class UnitReader {
 public:
  UnitReader(bool littleEndian, Sink& sink) : littleEndian_(littleEndian), sink_(sink) {}

  void unit(std::uint32_t raw) {
    std::uint32_t value = littleEndian_ ? swapped(raw) : raw;
    if (high_ != 0) {
      const std::uint32_t high = high_;
      high_ = 0;
      if (isLowSurrogate(value)) {
        sink_.put(0x10000 + ((high - 0xD800) << 10) + (value - 0xDC00));
        return;
      }
      sink_.put(kReplacement);
    }
    if (value == kSwappedMark || (kWidth == 4 && value == kSwappedWideMark)) {
      littleEndian_ = !littleEndian_;
      return;
    }
    if (value == kByteOrderMark) return;
    if (kWidth == 2 && isHighSurrogate(value)) {
      high_ = value;
      return;
    }
    if (isSurrogate(value) || value > kLastCodePoint) value = kReplacement;
    sink_.put(value);
  }

  void end() {
    if (high_ != 0) sink_.put(kReplacement);
    high_ = 0;
  }

 private:
  static std::uint32_t swapped(std::uint32_t v) {
    if constexpr (kWidth == 2) {
      return ((v & 0xFF) << 8) | (v >> 8);
    } else {
      return __builtin_bswap32(v);
    }
  }

  bool littleEndian_;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low one
  Sink& sink_;
};

// Raw units of kWidth bytes; an incomplete final unit reads as 0, whatever bytes it has.
template <std::size_t kWidth, class Sink>
void readUnits(std::string_view text, bool littleEndian, Sink& sink) {
  UnitReader<kWidth, Sink> reader(littleEndian, sink);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() / kWidth * kWidth;
  for (std::size_t i = 0; i < whole; i += kWidth) {
    std::uint32_t raw = 0;
    for (std::size_t k = 0; k < kWidth; ++k) raw = (raw << 8) | p[i + k];
    reader.unit(raw);
  }
  if (whole < text.size()) reader.unit(0);
  reader.end();
}

// UTF-8 as 32-bit units; a malformed sequence gives U+FFFD for its first byte.
template <class Sink>
void readUtf8(std::string_view text, Sink& sink) {
  UnitReader<4, Sink> reader(false, sink);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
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
    if (len > 1 && i + len <= n) {
      for (std::size_t k = 1; k < len; ++k) {
        const unsigned char t = p[i + k];
        if ((t & 0xC0) != 0x80) {
          len = 0;
          break;
        }
        cp = (cp << 6) | (t & 0x3F);
      }
      constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (len != 0 && (cp < kSmallest[len] || cp > kLastCodePoint || isSurrogate(cp))) len = 0;
    } else if (len > 1) {
      len = 0;
    }
    if (len == 0) {
      cp = kReplacement;
      len = 1;
    }
    reader.unit(cp);
    i += len;
  }
  reader.end();
}

constexpr std::string_view kUtf7MailboxAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool inUtf7Alphabet(unsigned char c, bool mailbox) {
  if (isAsciiAlnum(c) || c == '+') return true;
  return c == (mailbox ? ',' : '/');
}

// UTF-7 as 16-bit units; `mailbox` selects the mailbox-name form.
template <class Sink>
[[gnu::cold]] void readUtf7(std::string_view text, bool mailbox, Sink& sink) {
  UnitReader<2, Sink> reader(false, sink);
  const char shift = mailbox ? '&' : '+';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (text[i] != shift) {
      reader.unit(c);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && inUtf7Alphabet(static_cast<unsigned char>(text[end]), mailbox)) ++end;
    const std::string_view run = text.substr(i + 1, end - i - 1);
    // "-" closes the run and vanishes; any other stop character is read again as text.
    i = end < text.size() && text[end] == '-' ? end + 1 : end;
    if (run.empty()) {
      reader.unit(c);
      continue;
    }
    const std::string bytes = mailbox ? SextetGroups(run, kUtf7MailboxAlphabet) : FromBase64(run);
    if (bytes.size() % 2 == 0) {
      for (std::size_t k = 0; k < bytes.size(); k += 2) {
        reader.unit((std::uint32_t{static_cast<unsigned char>(bytes[k])} << 8) |
                    static_cast<unsigned char>(bytes[k + 1]));
      }
    } else {
      reader.unit(c);
      for (const char r : run) reader.unit(static_cast<unsigned char>(r));
    }
  }
  reader.end();
}

template <class Sink>
void readSingleBytes(std::string_view text, const Reading& reading, Sink& sink) {
  const CodePage& page = readingTables().pages[reading.table];
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    sink.put(b < 0x80 ? b : page[b - 0x80]);
  }
}

template <class Sink>
void read(std::string_view text, const Reading& reading, Sink& sink) {
  switch (reading.builtin) {
    case Builtin::utf8: return readUtf8(text, sink);
    case Builtin::utf7: return readUtf7(text, false, sink);
    case Builtin::utf7Mailbox: return readUtf7(text, true, sink);
    case Builtin::units:
      if (unitWidth(reading.unit) == 2) return readUnits<2>(text, littleEndian(reading.unit), sink);
      return readUnits<4>(text, littleEndian(reading.unit), sink);
    default: return readSingleBytes(text, reading, sink);
  }
}

}  // namespace

const std::array<std::uint16_t, kTableSize>* builtinCodePage(TMimeChar value) {
  if (value < kTableCharsetCount) return &kCodePageTables[value];
  for (std::size_t e = 0; e < kExtraTableCharsets.size(); ++e) {
    if (kExtraTableCharsets[e] == value) return &kExtraCodePageTables[e];
  }
  return nullptr;
}

namespace {

// Text in units wider than a byte is rare in mail: this path is compiled for size.
[[gnu::cold]] std::string unitsToUtf8(std::string_view text, const Reading& reading) {
  Utf8Writer out(text.size());
  read(text, reading, out);
  return out.finish();
}

}  // namespace

std::string builtinToUtf8(std::string_view text, const Reading& reading) {
  if (reading.unit == Unit::byte) return singleByteToUtf8(text, reading);
  return unitsToUtf8(text, reading);
}

[[gnu::cold]] void builtinToPivot(std::string_view text, const Reading& reading, PivotStream& pivot) {
  read(text, reading, pivot);
}

}  // namespace tarvex::charset_detail
