#include "mime/htmltext.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mime/htmlreferences.h"
#include "mime/utf8.h"
#include "strtools/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex {

namespace {

using html_detail::kLegacyName;
using html_detail::kNamedReferenceCount;
using html_detail::kNamedReferences;
using html_detail::kNamedReferenceStarts;

// What an element does to the text a reader shows.
enum class TagKind : std::uint8_t {
  other,
  lineEnd,       // a block: its start and end tags end the line
  cell,          // a table cell: ends with a blank
  pre,           // a block whose white space stays
  rawHidden,     // raw text (no tags, no references) that is not shown
  rawShown,      // raw text shown as a block
  rcdataHidden,  // text with references but no tags, not shown
  rcdataShown,   // the same, shown
  plaintext,     // the rest of the document is raw text
  hiddenTree,    // everything inside is not shown; may nest
};

constexpr std::size_t kLongestTagName = 10;

// A tag name of at most kLongestTagName lower-case bytes as two integers: the first eight
// bytes, and the other two with the length.
struct TagKey {
  std::uint64_t head = 0;
  std::uint32_t tail = 0;

  friend constexpr bool operator==(const TagKey& a, const TagKey& b) = default;
};

constexpr TagKey tagKey(std::string_view name) {
  TagKey key;
  for (std::size_t i = 0; i < name.size() && i < 8; ++i) {
    key.head |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  for (std::size_t i = 8; i < name.size(); ++i) {
    key.tail |= std::uint32_t{static_cast<unsigned char>(name[i])} << (8 * (i - 8) + 8);
  }
  key.tail |= static_cast<std::uint32_t>(name.size());
  return key;
}

struct TagRow {
  TagKey key;
  TagKind kind;
};

constexpr TagRow tagRow(std::string_view name, TagKind kind) { return {tagKey(name), kind}; }

// clang-format off
constexpr std::array kTagRows = [] {
  using enum TagKind;
  return std::array{
      tagRow("address", lineEnd),  tagRow("article", lineEnd),    tagRow("aside", lineEnd),
      tagRow("blockquote", lineEnd), tagRow("br", lineEnd),       tagRow("center", lineEnd),
      tagRow("dd", lineEnd),       tagRow("div", lineEnd),        tagRow("dl", lineEnd),
      tagRow("dt", lineEnd),       tagRow("fieldset", lineEnd),   tagRow("figcaption", lineEnd),
      tagRow("figure", lineEnd),   tagRow("footer", lineEnd),     tagRow("form", lineEnd),
      tagRow("h1", lineEnd),       tagRow("h2", lineEnd),         tagRow("h3", lineEnd),
      tagRow("h4", lineEnd),       tagRow("h5", lineEnd),         tagRow("h6", lineEnd),
      tagRow("header", lineEnd),   tagRow("hr", lineEnd),         tagRow("li", lineEnd),
      tagRow("main", lineEnd),     tagRow("nav", lineEnd),        tagRow("ol", lineEnd),
      tagRow("p", lineEnd),        tagRow("section", lineEnd),    tagRow("table", lineEnd),
      tagRow("tr", lineEnd),       tagRow("ul", lineEnd),
      tagRow("td", cell),          tagRow("th", cell),
      tagRow("pre", pre),          tagRow("listing", pre),
      tagRow("script", rawHidden), tagRow("style", rawHidden),    tagRow("iframe", rawHidden),
      tagRow("noembed", rawHidden), tagRow("noframes", rawHidden),
      tagRow("xmp", rawShown),
      tagRow("title", rcdataHidden), tagRow("textarea", rcdataShown),
      tagRow("plaintext", plaintext),
      tagRow("template", hiddenTree),
  };
}();
// clang-format on

// The names are looked up by a perfect hash: one multiplication picks a slot that holds
// the only row that can match, so every tag costs one comparison.
constexpr unsigned kTagSlotBits = 8;
constexpr std::uint8_t kNoRow = 0xFF;

constexpr unsigned tagSlot(const TagKey& key, std::uint64_t multiplier) {
  const std::uint64_t mixed = key.head ^ (std::uint64_t{key.tail} * 0x9E3779B97F4A7C15ULL);
  return static_cast<unsigned>((mixed * multiplier) >> (64 - kTagSlotBits));
}

// The first multiplier of a fixed sequence that gives every row a slot of its own.
constexpr std::uint64_t kTagMultiplier = [] {
  std::uint64_t m = 0x2545F4914F6CDD1DULL;
  for (int tries = 0; tries < 10000; ++tries) {
    std::array<bool, std::size_t{1} << kTagSlotBits> used{};
    bool clash = false;
    for (const TagRow& row : kTagRows) {
      bool& slot = used[tagSlot(row.key, m)];
      clash = clash || slot;
      slot = true;
    }
    if (!clash) return m;
    m = m * 6364136223846793005ULL + 1442695040888963407ULL;
    m |= 1;
  }
  return std::uint64_t{0};
}();
static_assert(kTagMultiplier != 0, "no multiplier separates the tag names");

constexpr auto kTagSlots = [] {
  std::array<std::uint8_t, std::size_t{1} << kTagSlotBits> slots{};
  slots.fill(kNoRow);
  for (std::size_t i = 0; i < kTagRows.size(); ++i)
    slots[tagSlot(kTagRows[i].key, kTagMultiplier)] = static_cast<std::uint8_t>(i);
  return slots;
}();

TagKind tagKind(const TagKey& key) {
  const std::uint8_t row = kTagSlots[tagSlot(key, kTagMultiplier)];
  return row != kNoRow && kTagRows[row].key == key ? kTagRows[row].kind : TagKind::other;
}

// How the data state reads a byte.
enum ByteClass : std::uint8_t { plainByte, spaceByte, lessThan, ampersand, leadC2 };

constexpr auto kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) classes[c] = spaceByte;
  classes['<'] = lessThan;
  classes['&'] = ampersand;
  classes[0xC2] = leadC2;  // U+00A0 is C2 A0
  return classes;
}();

constexpr bool isSpace(char c) { return kByteClasses[static_cast<unsigned char>(c)] == spaceByte; }
constexpr bool endsTagName(char c) { return isSpace(c) || c == '/' || c == '>'; }

// The end of the tag name that starts at p, one byte at a time; key gets the name folded to
// lower case when it has at most kLongestTagName bytes (its length aside).
inline const char* scanTagNameBytes(const char* p, const char* end, TagKey& key) {
  const char* const name = p;
  for (; p < end && !endsTagName(*p); ++p) {
    const auto i = static_cast<std::size_t>(p - name);
    const auto c = static_cast<unsigned char>(asciiLower(*p));
    if (i < 8) {
      key.head |= std::uint64_t{c} << (8 * i);
    } else if (i < kLongestTagName) {
      key.tail |= std::uint32_t{c} << (8 * (i - 8) + 8);
    }
  }
  return p;
}
// data() copies text a block at a time up to the first byte that needs a look of its own:
// '<', '&', 0xC2, a control byte (TAB, LF, FF and CR among them), or a blank after a blank
// or first when afterBlank (the text before it ends in a blank or a line). ASCII capitals
// are folded to lower case on the way when caseBit is 0x20 (0 leaves them).
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

// Copies a block from p to w and returns how many of its bytes lead up to the first such byte
// (kBlock when there is none).
inline std::size_t copyPlain(const char* p, char* w, bool afterBlank, char caseBit) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i fromA = _mm_sub_epi8(x, _mm_set1_epi8('A'));
  const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(fromA, _mm_set1_epi8('Z' - 'A')), fromA);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(caseBit))));
  const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  const __m128i lead = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC2)));
  const auto blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
  const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(controls, marks), lead))) |
                         (blanks & ((blanks << 1) | (afterBlank ? 1U : 0U)));
  return stops == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(stops));
}

// The first c in [p, end), or nullptr. Quoted values are short: a call to memchr would cost
// more than the search.
inline const char* findByte(const char* p, const char* end, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  for (; end - p >= static_cast<std::ptrdiff_t>(kBlock); p += kBlock) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted)));
    if (found != 0) return p + std::countr_zero(found);
  }
  for (; p < end; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
}

// scanTagNameBytes a block at a time: names are short, so one block mostly holds the name and
// the byte after it.
inline const char* scanTagName(const char* p, const char* end, TagKey& key) {
  static_assert(kLongestTagName < kBlock);
  if (end - p < static_cast<std::ptrdiff_t>(kBlock)) return scanTagNameBytes(p, end, key);
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Space and the control bytes, of which only TAB, LF, FF and CR end the name.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(' ')), x);
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, marks)));
  const auto length = static_cast<std::size_t>(std::countr_zero(stops | (1U << kBlock)));
  if (length == kBlock || !endsTagName(p[length])) return scanTagNameBytes(p, end, key);
  if (length <= kLongestTagName) {
    const __m128i fromA = _mm_sub_epi8(x, _mm_set1_epi8('A'));
    const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(fromA, _mm_set1_epi8('Z' - 'A')), fromA);
    const __m128i folded = _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    char bytes[kBlock];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), folded);
    std::uint64_t head;
    std::memcpy(&head, bytes, sizeof head);
    key.head = length >= 8 ? head : head & ((std::uint64_t{1} << (8 * length)) - 1);
    if (length > 8) {
      key.tail = std::uint32_t{static_cast<unsigned char>(bytes[8])} << 8;
      if (length > 9) key.tail |= std::uint32_t{static_cast<unsigned char>(bytes[9])} << 16;
    }
  }
  return p + length;
}

// The first '=' or '>' in [p, end), or nullptr.
inline const char* findEqualsOrGreater(const char* p, const char* end) {
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i greater = _mm_set1_epi8('>');
  for (; end - p >= static_cast<std::ptrdiff_t>(kBlock); p += kBlock) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto found =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, equals), _mm_cmpeq_epi8(x, greater))));
    if (found != 0) return p + std::countr_zero(found);
  }
  for (; p < end; ++p) {
    if (*p == '=' || *p == '>') return p;
  }
  return nullptr;
}
#else
constexpr std::size_t kBlock = sizeof(std::uint64_t);
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of x that is an ASCII capital, as in foldAsciiLowerTo.
constexpr std::uint64_t capitals(std::uint64_t x) {
  const std::uint64_t low = x & ~kHighBits;
  return (low + (0x80 - 'A') * kOnes) & ~(low + (0x80 - 'Z' - 1) * kOnes) & ~x & kHighBits;
}

inline const char* findByte(const char* p, const char* end, char c) {
  return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
}

inline const char* scanTagName(const char* p, const char* end, TagKey& key) { return scanTagNameBytes(p, end, key); }

inline const char* findEqualsOrGreater(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p == '=' || *p == '>') return p;
  }
  return nullptr;
}

// The high bit of each byte of x that is zero, and perhaps of bytes above one that is: the
// lowest bit set marks the first zero byte.
constexpr std::uint64_t zeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; }

inline std::size_t copyPlain(const char* p, char* w, bool afterBlank, char caseBit) {
  std::uint64_t x;
  std::memcpy(&x, p, kBlock);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  std::uint64_t folded = x | ((capitals(x) >> 2) & (static_cast<unsigned char>(caseBit) * kOnes));
  if constexpr (std::endian::native == std::endian::big) folded = __builtin_bswap64(folded);
  std::memcpy(w, &folded, kBlock);
  // Bits above the lowest may be set for bytes that are none of these; the lowest is exact.
  const std::uint64_t controls = (x - 0x20 * kOnes) & ~x & kHighBits;
  const std::uint64_t blanks = zeroBytes(x ^ (' ' * kOnes));
  const std::uint64_t repeated = blanks & ((blanks << 8) | (afterBlank ? 0x80 : 0));
  const std::uint64_t stops =
      controls | repeated | zeroBytes(x ^ ('<' * kOnes)) | zeroBytes(x ^ ('&' * kOnes)) | zeroBytes(x ^ (0xC2 * kOnes));
  return stops == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(stops)) / 8;
}
#endif

constexpr std::uint32_t kNoBreakSpace = 0xA0;

// Numeric references 0x80 to 0x9F read as windows-1252 does; 0 keeps the number.
// clang-format off
constexpr std::array<std::uint16_t, 32> kC1Replacements = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};
// clang-format on

// The longest name, without its semicolon, and the longest legacy name.
constexpr std::size_t kLongestReferenceName = 31;
constexpr std::size_t kLongestLegacyName = 6;
constexpr std::size_t kShortestReferenceName = 2;

// Rows whose names share the first byte are searched by the rest, compared in place: the
// names are short, and a call to compare them would cost more than the comparison.
const html_detail::NamedReference* findReference(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'z') return nullptr;
  const auto* first = kNamedReferences + kNamedReferenceStarts[name[0] - 'A'];
  const auto* last = kNamedReferences + kNamedReferenceStarts[name[0] - 'A' + 1];
  const std::string_view rest = name.substr(1);
  const auto before = [&](const html_detail::NamedReference& r) {  // whether r sorts before name
    const std::string_view a = html_detail::nameRest(r);
    const std::size_t common = std::min(a.size(), rest.size());
    for (std::size_t k = 0; k < common; ++k) {
      if (a[k] != rest[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(rest[k]);
    }
    return a.size() < rest.size();
  };
  const auto* end = last;
  while (first < last) {
    const auto* mid = first + (last - first) / 2;
    if (before(*mid)) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  return first != end && html_detail::nameRest(*first) == rest ? first : nullptr;
}

// findReference with the answers for short names kept: a part tends to use the same few
// references again and again.
class ReferenceCache {
 public:
  const html_detail::NamedReference* find(std::string_view name) {
    if (name.size() > sizeof(std::uint64_t)) return findReference(name);
    std::uint64_t key = 0;  // names hold no zero byte, so the bytes tell the length
    for (std::size_t k = 0; k < name.size(); ++k) key |= std::uint64_t{static_cast<unsigned char>(name[k])} << (8 * k);
    Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
    if (slot.key != key) {
      slot.key = key;
      slot.row = findReference(name);
    }
    return slot.row;
  }

 private:
  static constexpr unsigned kSlotBits = 5;
  struct Slot {
    std::uint64_t key = 0;
    const html_detail::NamedReference* row = nullptr;
  };
  std::array<Slot, std::size_t{1} << kSlotBits> slots_{};
};

// The lines being written, straight into out sized for the most the input can give. A
// blank is written at once and taken back at the end of the line, so no line starts or ends
// with one and a run of them is one. What a hidden stretch writes is taken back when it ends.
class LineWriter {
 public:
  // buffer holds at least kBound(input size) bytes.
  // foldBit: 0x20 to fold ASCII capitals to lower case, 0 to keep them.
  LineWriter(char* buffer, char foldBit) : w(buffer), caseBit(foldBit), base_(buffer), line_(buffer) {}

  char folded(char c) const { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | caseBit) : c; }
  void text(std::string_view s) {
    for (char c : s) *w++ = folded(c);
  }
  void blank() {
    if (w != line_ && w[-1] != ' ') *w++ = ' ';
  }
  void lineEnd() {
    if (w != line_ && w[-1] == ' ') --w;
    if (w == line_) return;
    *w++ = '\n';
    line_ = w;
  }
  const char* lineStart() const { return line_; }
  // A hidden stretch may end the line before it and so turn its last blank into a line end;
  // unhide() puts that byte back.
  void hide() {
    hiddenAt_ = w;
    hiddenLine_ = line_;
    hiddenLast_ = w != base_ ? w[-1] : '\0';
  }
  void unhide() {
    w = hiddenAt_;
    line_ = hiddenLine_;
    if (w != base_) w[-1] = hiddenLast_;
  }
  // The length of the text.
  std::size_t finish() {
    lineEnd();
    if (w != base_) --w;  // the last line end
    return static_cast<std::size_t>(w - base_);
  }

  char* w;  // the next byte; the tokenizer's copy loop writes through it
  const char caseBit;

 private:
  char* base_;
  char* line_;
  char* hiddenAt_ = nullptr;
  char* hiddenLine_ = nullptr;
  char hiddenLast_ = '\0';
};

class Tokenizer {
 public:
  Tokenizer(std::string_view in, char* buffer, char caseBit) : in_(in), out_(buffer, caseBit) {}

  void run() {
    while (pos_ < in_.size()) {
      switch (content_) {
        case Content::data: data(); break;
        case Content::raw:
        case Content::rcdata: rawText(); break;
        case Content::plaintext: characters(in_.size()); break;
      }
    }
    // A template still open at the end hides the rest as a closed one does.
    if (templateDepth_ > 0) out_.unhide();
    length_ = out_.finish();
  }

  std::size_t length() const { return length_; }

 private:
  enum class Content : std::uint8_t { data, raw, rcdata, plaintext };

  // Text with references and markup, up to the end or to the start of raw text. Outside
  // pre, text is copied a block at a time up to the first byte that needs a look of its
  // own; the rest goes one byte at a time.
  void data() {
    const char* p = in_.data() + pos_;
    const char* const end = in_.data() + in_.size();
    char* w = out_.w;
    while (p < end) {
      if (preDepth_ == 0) {
        const char* const line = out_.lineStart();
        while (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
          // The buffer has room for a block beyond the text.
          const std::size_t k = copyPlain(p, w, w == line || w[-1] == ' ', out_.caseBit);
          p += k;
          w += k;
          if (k < kBlock) break;
        }
        if (p == end) break;
        const std::uint8_t cls = kByteClasses[static_cast<unsigned char>(*p)];
        if (cls == plainByte) {
          *w++ = out_.folded(*p++);
          continue;
        }
        if (cls == spaceByte) {
          if (w != line && w[-1] != ' ') *w++ = ' ';
          ++p;
          continue;
        }
      } else if (kByteClasses[static_cast<unsigned char>(*p)] == plainByte) {
        *w++ = out_.folded(*p++);
        continue;
      }
      out_.w = w;
      pos_ = static_cast<std::size_t>(p - in_.data());
      switch (kByteClasses[static_cast<unsigned char>(*p)]) {
        case spaceByte: space(in_[pos_++]); break;
        case ampersand: reference(); break;
        case leadC2: noBreakSpaceOrText(); break;
        default:
          markup();
          if (content_ != Content::data) return;
          break;
      }
      p = in_.data() + pos_;
      w = out_.w;
    }
    out_.w = w;
    pos_ = static_cast<std::size_t>(p - in_.data());
  }

  // Text without tags up to end, with white space as in data(); references only in RCDATA.
  void characters(std::size_t end) {
    while (pos_ < end) {
      const std::size_t start = pos_;
      while (pos_ < end && kByteClasses[static_cast<unsigned char>(in_[pos_])] != spaceByte &&
             kByteClasses[static_cast<unsigned char>(in_[pos_])] != leadC2 &&
             (content_ != Content::rcdata || in_[pos_] != '&')) {
        ++pos_;
      }
      out_.text(in_.substr(start, pos_ - start));
      if (pos_ == end) return;
      if (in_[pos_] == '&') {
        reference();
      } else if (isSpace(in_[pos_])) {
        space(in_[pos_++]);
      } else {
        noBreakSpaceOrText();
      }
    }
  }

  void space(char c) {
    if (preDepth_ == 0) {
      out_.blank();
    } else if (c == '\n' || c == '\r') {
      out_.lineEnd();
    } else {
      out_.text(c == '\f' ? std::string_view(" ") : std::string_view(&c, 1));
    }
  }

  void noBreakSpaceOrText() {
    if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '\xA0') {
      space(' ');
      pos_ += 2;
    } else {
      out_.text(in_.substr(pos_++, 1));
    }
  }

  // The text of raw text or RCDATA up to its end tag, which it then reads as a tag; all of it
  // when the end tag never comes.
  void rawText() {
    std::size_t scan = pos_;
    for (;;) {
      const std::size_t lt = in_.find("</", scan);
      if (lt == std::string_view::npos) {
        if (!rawHidden_) characters(in_.size());
        pos_ = in_.size();
        return;
      }
      const std::size_t after = lt + 2 + rawEnd_.size();
      if (after < in_.size() && equalsNoCase(in_.substr(lt + 2, rawEnd_.size()), rawEnd_) &&
          (isSpace(in_[after]) || in_[after] == '/' || in_[after] == '>')) {
        if (!rawHidden_) characters(lt);
        content_ = Content::data;
        rawHidden_ = false;
        pos_ = lt + 1;
        tag();
        return;
      }
      scan = lt + 2;
    }
  }

  // At '<' in data.
  void markup() {
    const std::size_t n = in_.size();
    if (pos_ + 1 >= n) {
      out_.text(in_.substr(pos_++, 1));
      return;
    }
    const char next = in_[pos_ + 1];
    if (isAsciiLetter(next)) {
      ++pos_;
      tag();
    } else if (next == '/') {
      if (pos_ + 2 >= n) {
        out_.text(in_.substr(pos_, 2));
        pos_ = n;
      } else if (isAsciiLetter(in_[pos_ + 2])) {
        ++pos_;
        tag();
      } else if (in_[pos_ + 2] == '>') {
        pos_ += 3;  // "</>" is nothing
      } else {
        bogusComment(pos_ + 2);
      }
    } else if (next == '!') {
      if (in_.substr(pos_ + 2, 2) == "--") {
        comment(pos_ + 4);
      } else {
        bogusComment(pos_ + 2);  // DOCTYPE and CDATA end at the first '>' as well
      }
    } else if (next == '?') {
      bogusComment(pos_ + 1);
    } else {
      out_.text(in_.substr(pos_++, 1));
    }
  }

  void bogusComment(std::size_t from) {
    const std::size_t gt = in_.find('>', from);
    pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  // After "<!--": ends at "-->" or "--!>"; "<!-->" and "<!--->" are empty comments.
  void comment(std::size_t from) {
    const std::size_t n = in_.size();
    std::size_t i = from;
    if (i < n && in_[i] == '>') {
      pos_ = i + 1;
      return;
    }
    if (i + 1 < n && in_[i] == '-' && in_[i + 1] == '>') {
      pos_ = i + 2;
      return;
    }
    std::size_t dashes = 0;  // the '-' just before i, at most counted to two
    while (i < n) {
      const char c = in_[i++];
      if (c == '>' && dashes >= 2) {
        pos_ = i;
        return;
      }
      if (c == '!' && dashes >= 2 && i < n && in_[i] == '>') {
        pos_ = i + 1;
        return;
      }
      dashes = c == '-' ? std::min<std::size_t>(dashes + 1, 2) : 0;
    }
    pos_ = n;
  }

  // After '<' (or '<' then '/'): a start or end tag whose name starts at pos_ (after the '/').
  void tag() {
    const char* const text = in_.data();
    const char* p = text + pos_;
    const char* const end = text + in_.size();
    const bool endTag = *p == '/';
    if (endTag) ++p;
    const char* const name = p;
    TagKey key;
    p = scanTagName(p, end, key);
    const auto length = static_cast<std::size_t>(p - name);
    // Most tags have no attributes.
    if (p < end && *p == '>') {
      pos_ = static_cast<std::size_t>(p + 1 - text);
    } else {
      pos_ = static_cast<std::size_t>(p - text);
      if (!attributes()) return;
    }
    if (length > kLongestTagName) return;
    key.tail |= static_cast<std::uint32_t>(length);
    const TagKind kind = tagKind(key);
    if (kind != TagKind::other) apply(kind, endTag, std::string_view(name, length));
  }

  // The attributes up to the '>' of the tag, which it consumes; false when the input ends
  // first and the tag is dropped. Quotes count only around a value, and a value starts at a
  // '=' that follows a name: one whose last byte before it, blanks aside, is neither '/' nor
  // the end of the previous value (or the tag name), where a '=' starts a name instead.
  bool attributes() {
    const char* p = in_.data() + pos_;
    const char* const end = in_.data() + in_.size();
    bool named = false;  // a name ends at p, so a '=' right after it (blanks aside) starts a value
    while (const char* mark = findEqualsOrGreater(p, end)) {
      if (*mark == '>') return tagEnd(mark);
      const char* last = mark;
      while (last > p && isSpace(last[-1])) --last;
      const bool value = last > p ? last[-1] != '/' : named;
      p = mark + 1;
      named = !value;
      if (!value) continue;
      while (p < end && isSpace(*p)) ++p;
      if (p == end) break;
      if (*p == '"' || *p == '\'') {
        const char* close = findByte(p + 1, end, *p);
        if (close == nullptr) break;
        p = close + 1;
        continue;
      }
      // Unquoted, up to a blank or the end of the tag.
      while (p < end && !isSpace(*p) && *p != '>') ++p;
      if (p == end) break;
      if (*p == '>') return tagEnd(p);
      ++p;
    }
    pos_ = in_.size();
    return false;
  }

  bool tagEnd(const char* gt) {
    pos_ = static_cast<std::size_t>(gt + 1 - in_.data());
    return true;
  }

  // written: the tag name as it stands in the input.
  void apply(TagKind kind, bool end, std::string_view written) {
    switch (kind) {
      case TagKind::other: break;
      case TagKind::lineEnd: out_.lineEnd(); break;
      case TagKind::cell: out_.blank(); break;
      case TagKind::pre:
        // A template's content is a fragment of its own: its pre ends with it, and one
        // outside stays open through it.
        if (templateDepth_ > 0) break;
        out_.lineEnd();
        if (!end) {
          ++preDepth_;
        } else if (preDepth_ > 0) {
          --preDepth_;
        }
        break;
      case TagKind::hiddenTree:
        if (!end) {
          if (templateDepth_++ == 0) out_.hide();
        } else if (templateDepth_ > 0) {
          if (--templateDepth_ == 0) out_.unhide();
        }
        break;
      case TagKind::rawHidden:
      case TagKind::rawShown:
      case TagKind::rcdataHidden:
      case TagKind::rcdataShown:
        if (kind == TagKind::rawShown) out_.lineEnd();
        if (end) break;
        content_ = kind == TagKind::rawHidden || kind == TagKind::rawShown ? Content::raw : Content::rcdata;
        rawHidden_ = kind == TagKind::rawHidden || kind == TagKind::rcdataHidden;
        rawEnd_ = written;
        break;
      case TagKind::plaintext:
        if (end) break;
        out_.lineEnd();
        content_ = Content::plaintext;
        break;
    }
  }

  // At '&': a character reference, or the '&' as text.
  void reference() {
    const std::size_t n = in_.size();
    std::size_t i = pos_ + 1;
    if (i < n && in_[i] == '#') {
      numericReference(i + 1);
      return;
    }
    std::size_t run = 0;
    while (i + run < n && run <= kLongestReferenceName && isAsciiAlnum(in_[i + run])) ++run;
    if (run >= kShortestReferenceName && run <= kLongestReferenceName && i + run < n && in_[i + run] == ';') {
      if (const auto* r = references_.find(in_.substr(i, run))) {
        pos_ = i + run + 1;
        referenceValue(*r);
        return;
      }
    }
    for (std::size_t length = std::min(run, kLongestLegacyName); length >= kShortestReferenceName; --length) {
      const auto* r = references_.find(in_.substr(i, length));
      if (r != nullptr && (r->value & kLegacyName) != 0) {
        pos_ = i + length;
        referenceValue(*r);
        return;
      }
    }
    out_.text(in_.substr(pos_++, 1));
  }

  void referenceValue(const html_detail::NamedReference& r) {
    const std::string_view value = html_detail::referenceValue(r);
    if (value.size() == 1 && isSpace(value[0])) {
      space(value[0]);
    } else if (value == "\xC2\xA0") {
      space(' ');
    } else {
      out_.text(value);
    }
  }

  // After "&#".
  void numericReference(std::size_t i) {
    const std::size_t n = in_.size();
    const bool hex = i < n && (in_[i] == 'x' || in_[i] == 'X');
    if (hex) ++i;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < n; ++i, ++digits) {
      const char c = in_[i];
      std::uint32_t d;
      if (isAsciiDigit(c)) {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        d = static_cast<std::uint32_t>(asciiLower(c) - 'a' + 10);
      } else {
        break;
      }
      // Beyond the last code point the number only has to stay too large.
      value = std::min(value * (hex ? 16 : 10) + d, kLastCodePoint + 1);
    }
    if (digits == 0) {
      out_.text(in_.substr(pos_, 2));  // "&#" as text; an 'x' after it is text too
      pos_ += 2;
      return;
    }
    if (i < n && in_[i] == ';') ++i;
    pos_ = i;
    if (value == 0 || value > kLastCodePoint || isSurrogate(value)) {
      value = kReplacement;
    } else if (value >= 0x80 && value <= 0x9F && kC1Replacements[value - 0x80] != 0) {
      value = kC1Replacements[value - 0x80];
    }
    codePoint(value);
  }

  void codePoint(std::uint32_t c) {
    if (c < 0x80 && isSpace(static_cast<char>(c))) {
      space(static_cast<char>(c));
      return;
    }
    if (c == kNoBreakSpace) {
      space(' ');
      return;
    }
    char utf8[kMaxUtf8PerCodePoint];
    out_.text(std::string_view(utf8, static_cast<std::size_t>(putUtf8(utf8, c) - utf8)));
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  LineWriter out_;
  Content content_ = Content::data;
  std::string_view rawEnd_;
  std::size_t preDepth_ = 0;
  std::size_t templateDepth_ = 0;
  ReferenceCache references_;
  bool rawHidden_ = false;
  std::size_t length_ = 0;
};

// The most bytes the text of an input of size bytes can take: six for five (&nGt; is the
// worst case), and a few that a blank or a line end may add at the very end.
constexpr std::size_t textBound(std::size_t size) { return size + size / 5 + 8; }

// data() writes whole blocks, up to one beyond the text.
constexpr std::size_t bufferSize(std::size_t size) { return textBound(size) + kBlock; }

}  // namespace

std::string_view HtmlTextReader::read(std::string_view decoded) { return readWith(decoded, 0); }

std::string_view HtmlTextReader::readLowered(std::string_view decoded) { return readWith(decoded, 0x20); }

std::string_view HtmlTextReader::readWith(std::string_view decoded, char caseBit) {
  const std::size_t need = bufferSize(decoded.size());
  // One huge part does not pin its storage for the rest of a walk.
  if (need > capacity_ || (capacity_ > kKeptBytes && need <= kKeptBytes)) {
    buffer_ = std::make_unique_for_overwrite<char[]>(need);
    capacity_ = need;
  }
  Tokenizer tokenizer(decoded, buffer_.get(), caseBit);
  tokenizer.run();
  return {buffer_.get(), tokenizer.length()};
}

std::string htmlReaderText(std::string_view decoded) { return std::string(HtmlTextReader().read(decoded)); }

}  // namespace tarvex
