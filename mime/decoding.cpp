#include "mime/decoding.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "mime/mimetext.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kXXAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kSextetAlphabetSize = 64;
constexpr std::uint8_t kNotInAlphabet = 0xFF;

using SextetTable = std::array<std::uint8_t, 256>;

// Value of each byte in an alphabet, kNotInAlphabet for bytes outside it; the first
// occurrence of a duplicated character wins.
constexpr SextetTable makeSextetTable(std::string_view alphabet) {
  SextetTable t{};
  for (auto& v : t) v = kNotInAlphabet;
  const std::size_t n = alphabet.size() < kSextetAlphabetSize ? alphabet.size() : kSextetAlphabetSize;
  for (std::size_t i = 0; i < n; ++i) {
    auto& slot = t[static_cast<unsigned char>(alphabet[i])];
    if (slot == kNotInAlphabet) slot = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr std::string_view kUUAlphabet = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
static_assert(kUUAlphabet.size() == kSextetAlphabetSize);
static_assert(kXXAlphabet.size() == kSextetAlphabetSize);

constexpr SextetTable kUUTable = makeSextetTable(kUUAlphabet);
constexpr SextetTable kXXTable = makeSextetTable(kXXAlphabet);
constexpr SextetTable kBase64Table = makeSextetTable(kBase64Alphabet);

// Base64 fast path: each table places a character's six bits where they belong in a
// 24-bit group, so four lookups ORed together give three bytes. An invalid character
// sets a bit above the group, which sends the group to the byte-by-byte path.
constexpr std::uint32_t kBadGroup = 0x01000000;
struct Base64GroupTables {
  std::array<std::uint32_t, 256> shift18{}, shift12{}, shift6{}, shift0{};
};
constexpr Base64GroupTables makeGroupTables() {
  Base64GroupTables g;
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint8_t v = kBase64Table[c];
    if (v == kNotInAlphabet) {
      g.shift18[c] = g.shift12[c] = g.shift6[c] = g.shift0[c] = kBadGroup;
    } else {
      g.shift18[c] = std::uint32_t{v} << 18;
      g.shift12[c] = std::uint32_t{v} << 12;
      g.shift6[c] = std::uint32_t{v} << 6;
      g.shift0[c] = v;
    }
  }
  return g;
}
constexpr Base64GroupTables kGroup = makeGroupTables();

inline std::uint32_t group(const unsigned char* p) {
  return kGroup.shift18[p[0]] | kGroup.shift12[p[1]] | kGroup.shift6[p[2]] | kGroup.shift0[p[3]];
}

// Stores the three bytes of g and one spare byte that the next group overwrites; the
// output buffer keeps kOutputSlack bytes for the last one.
constexpr std::size_t kOutputSlack = 4;
inline void putGroup(unsigned char* o, std::uint32_t g) {
  std::uint32_t bytes = g << 8;
  if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap32(bytes);
  std::memcpy(o, &bytes, sizeof bytes);
}

// Groups of four characters into bytes, with the values of table (absent characters are 0).
std::string sextets(std::string_view chars, const SextetTable& table) {
  const std::size_t full = chars.size() / 4;
  const std::size_t rest = chars.size() % 4;
  std::string out;
  out.reserve(full * 3 + (rest == 3 ? 2 : rest == 0 ? 0 : 1));
  auto value = [&](std::size_t i) -> std::uint32_t {
    if (i >= chars.size()) return 0;
    const std::uint8_t v = table[static_cast<unsigned char>(chars[i])];
    return v == kNotInAlphabet ? 0 : v;
  };
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    const std::uint32_t w = value(i), x = value(i + 1), y = value(i + 2), z = value(i + 3);
    out.push_back(static_cast<char>(w * 4 + x / 16));
    if (i + 2 >= chars.size()) break;
    out.push_back(static_cast<char>((x * 16 + y / 4) & 0xFF));
    if (i + 3 >= chars.size()) break;
    out.push_back(static_cast<char>((y * 64 + z) & 0xFF));
  }
  return out;
}

// True when line, trimmed of bytes up to 0x20 and upper-cased, is empty or starts with one
// of the keywords.
bool isSkippedLine(std::string_view line, std::initializer_list<std::string_view> keywords) {
  const std::string_view s = mimetext::trim(line);
  if (s.empty()) return true;
  for (std::string_view k : keywords) {
    if (startsWithNoCase(s, k)) return true;
  }
  return false;
}

std::string fromEncodedLine(std::string_view line, const SextetTable& table) {
  const std::uint8_t n = table[static_cast<unsigned char>(line[0])];
  if (n == kNotInAlphabet) return {};
  const std::size_t count = 4 * (n / 3) + (n % 3 == 1 ? 2 : n % 3 == 2 ? 3 : 0);
  if (count == 0) return {};
  std::string chars(line.substr(1, count));
  chars.resize(count, ' ');
  return sextets(chars, table);
}

constexpr std::array<std::int8_t, 256> makeHexTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<std::int8_t>(10 + i);
    t['a' + i] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}
constexpr std::array<std::int8_t, 256> kHex = makeHexTable();

// Copies bytes from s to o until the first "=", a block at a time, and returns how many were
// copied; stops short of the end when fewer than a block remain. Whole blocks are stored even
// past the "=": the output never runs ahead of the input, so they always fit.
#if defined(__SSE2__)
constexpr std::size_t kBlockBytes = 16;

std::size_t copyUntilEquals(const char* s, char* o, std::size_t n) {
  const __m128i equals = _mm_set1_epi8('=');
  std::size_t i = 0;
  for (; n - i >= kBlockBytes; i += kBlockBytes) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return i;
}
#else
using Word = std::uint64_t;
constexpr std::size_t kBlockBytes = sizeof(Word);
constexpr Word kLowBits = 0x0101010101010101ULL;
constexpr Word kLow7Bits = 0x7F7F7F7F7F7F7F7FULL;
constexpr Word kEqualsInEveryByte = kLowBits * '=';

// High bit set in exactly the bytes of w that are zero (no borrow crosses bytes, so the
// result holds in either byte order).
constexpr Word zeroBytes(Word w) { return ~(((w & kLow7Bits) + kLow7Bits) | w | kLow7Bits); }

std::size_t copyUntilEquals(const char* s, char* o, std::size_t n) {
  std::size_t i = 0;
  for (; n - i >= kBlockBytes; i += kBlockBytes) {
    Word w;
    std::memcpy(&w, s + i, kBlockBytes);
    std::memcpy(o + i, &w, kBlockBytes);
    const Word hit = zeroBytes(w ^ kEqualsInEveryByte);
    if (hit != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(hit) : std::countl_zero(hit);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  return i;
}
#endif

}  // namespace

std::string FromBase64(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::string out;
  out.resize(text.size() / 4 * 3 + kOutputSlack);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t acc = 0;
  int pending = 0;
  while (p < end) {
    if (pending == 0) {
      while (end - p >= 8) {
        const std::uint32_t a = group(p);
        const std::uint32_t b = group(p + 4);
        if ((a | b) & kBadGroup) break;
        putGroup(o, a);
        putGroup(o + 3, b);
        o += 6;
        p += 8;
      }
      if (p == end) break;
    }
    const std::uint8_t v = kBase64Table[*p++];
    if (v == kNotInAlphabet) continue;
    acc = (acc << 6) | v;
    if (++pending == 4) {
      putGroup(o, acc);
      o += 3;
      acc = 0;
      pending = 0;
    }
  }
  if (pending == 3) {
    o[0] = static_cast<unsigned char>(acc >> 10);
    o[1] = static_cast<unsigned char>(acc >> 2);
    o += 2;
  } else if (pending == 2) {
    *o++ = static_cast<unsigned char>(acc >> 4);
  }
  out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string FromQuotedPrintable(std::string_view text) {
  const char* const s = text.data();
  const std::size_t n = text.size();
  std::string out;
  out.resize(n);
  char* const base = out.data();
  char* o = base;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = copyUntilEquals(s + i, o, n - i);
    i += run;
    o += run;
    while (i < n && s[i] != '=') *o++ = s[i++];
    if (i == n) break;
    if (n - i < 3) break;  // "=" with fewer than two bytes behind it ends the text
    const char c1 = s[i + 1];
    if (c1 == '\n' || c1 == '\r') {
      const char other = c1 == '\n' ? '\r' : '\n';
      i += 2;
      if (s[i] == other) ++i;
      continue;
    }
    const int hi = kHex[static_cast<unsigned char>(c1)];
    const int lo = kHex[static_cast<unsigned char>(s[i + 2])];
    if (hi >= 0 && lo >= 0) {
      *o++ = static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      *o++ = '=';
      i += 1;
    }
  }
  out.resize(static_cast<std::size_t>(o - base));
  return out;
}

std::string FromUULine(std::string_view line) {
  if (isSkippedLine(line, {"BEGIN", "END", "TABLE"})) return {};
  return fromEncodedLine(line, kUUTable);
}

std::string FromXXLine(std::string_view line) {
  if (isSkippedLine(line, {"BEGIN", "END"})) return {};
  return fromEncodedLine(line, kXXTable);
}

std::string SextetGroups(std::string_view chars, std::string_view alphabet) {
  return sextets(chars, makeSextetTable(alphabet));
}

}  // namespace tarvex
