// Writes TranscodeText of every charset into UTF-8 and into ten other targets, with the
// converter and without, over a fixed generated set of texts (every byte, random bytes, pairs of
// bytes, marks, surrogates, shifts, and long texts where the wider reading takes over anywhere):
// over a million results, one a line, "<converter> <from> <to> <text> <output in hex>" (a long
// output as its length and hash). Run it before and after a change to the charset code and diff
// the two files: every differing line is a text now read otherwise.
//   mime_charset_dump before.txt; (change, rebuild); mime_charset_dump after.txt; diff before.txt after.txt
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mime/charset.h"
#include "mime/charset_converter.h"

using namespace tarvex;
using namespace std::string_literals;

namespace {
std::uint32_t seed = 20270101;
std::uint32_t next() {
  seed = seed * 1103515245u + 12345u;
  return seed >> 8;
}

std::vector<std::string> texts() {
  std::vector<std::string> t;
  for (int b = 0; b < 256; ++b) t.push_back(std::string(1, static_cast<char>(b)));
  for (int i = 0; i < 300; ++i) {
    std::string s(1 + next() % 48, '\0');
    for (auto& c : s) c = static_cast<char>(next());
    t.push_back(s);
  }
  for (int i = 0; i < 300; ++i) {
    std::string s(1 + next() % 48, '\0');
    for (auto& c : s) c = static_cast<char>(next() % 10 < 7 ? 0x80 | next() : 0x20 + next() % 0x60);
    t.push_back(s);
  }
  const unsigned char trails[] = {0x40, 0x5C, 0x60, 0x7F, 0x80, 0xA1, 0xC1, 0xFE};
  for (int a = 0x80; a < 0x100; ++a)
    for (unsigned char b : trails) t.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
  // clang-format off
  const std::vector<std::string> fixed = {
      "", "plain ascii text", "\x81\x60\x81\x61\x81\x7C\x81\x91\x81\x92\x81\xCA" "a",
      "\xA1\xC1\xA1\xC2\xA1\xDD\xA1\xF1\xA1\xF2\xA2\xCC" "b", "\x8F\xA2\xB7", "\xEE\xF9\xFA\x54",
      "\xFE\xFF\0A\xD8\x3D\xDE\x00\xD8\x00\0B"s, "\xFF\xFE" "A\0\x3D\xD8\x00\xDE\x00\xDC" "B\0"s,
      "\0A\xD8\x3D"s, "\0A\xDC\x00\0B"s, "\xD8\x00\xD8\x00\xDC\x00"s, "\0A\0"s, "\xFF\xFE\xFE\xFF\0A"s,
      "\0\0\xFE\xFF\0\0\0A\0\0\xD8\0\0\x11\0\0"s, "\xFF\xFE\0\0" "A\0\0\0\0\xDC\0\0"s, "\0\0\0A\0\0"s,
      "+2D0-", "+2D0AQQ-", "a+2D3eAA-b", "+AGEAYgBj-", "+-", "+//4-AB", "+/v8AQQ-", "&2D0-", "&AGE-x&-",
      "+ZeVnLI", "qe-x", "+AG", "+2D3YPQ-", "+3gA-",
      "\xEF\xBF\xBE" "AB", "\xEF\xBB\xBF" "x", "\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F\x98\x80",
      "\x1B$BF|K\\\x1B(B ab", "\x1B$B!A!B\x1B(B", "\x1B$)C\x0E\x21\x21\x0F", "~{<:~}", "\xC7\xD1\xA2\xE8",
      "\xAE\xB3\xC9\xE6\x8D\xB1\x60", "\xAD\xEF\xFC\x44\xA3", "a\xFE\xFE" "b", "Vie\xD2t a\xEC" "b\xCC" "e",
      "\\u00e9\\uD800x", "\\u20ac \\U0001F600", "\x93\xFA\x96\x7B\x87\x40\x85",
  };
  // clang-format on
  for (const auto& f : fixed) t.push_back(f);
  for (int i = 0; i < 3; ++i) {
    std::string s(30000 + next() % 50000, '\0');
    for (auto& c : s)
      c = static_cast<char>(i == 0 ? next() : i == 1 ? 0x80 | next() : (next() % 4 ? 0x20 + next() % 0x60 : next()));
    t.push_back(s);
  }
  // Long texts of valid characters with ones the wider reading stands in for every so often,
  // so that the places where the narrow converter is taken over fall everywhere.
  const std::vector<std::string> bases = {"\xB0\xA1", "\x93\xFA", "\xC7\xD1", "\xA4\x40", "ab", "\xA1\xA1"};
  const std::vector<std::string> odd = {"\x81\x41", "\x87\x40", "\x88\x62", "\x81\x40",     "\x80",    "\x81\x60",
                                        "\xA1\xC1", "\xFF",     "\x8E",     "\x8F\xA2\xB7", "\xA2\xE8"};
  for (const std::size_t gap : {3, 50, 700, 5000}) {
    for (std::size_t k = 0; k < bases.size(); ++k) {
      std::string s;
      std::size_t j = k;
      while (s.size() < 20000) {
        for (std::size_t g = 0; g < gap; g += 2) s += bases[(k + g / 7) % bases.size()];
        s += odd[j++ % odd.size()];
      }
      t.push_back(s);
      t.push_back(s.substr(0, s.size() - 1));
    }
  }
  return t;
}

// Outputs longer than this are written as their length and a hash, which keeps the file small.
constexpr std::size_t kLongestWrittenOut = 4096;

void put(FILE* f, bool ext, int from, int to, std::size_t i, const std::string& out) {
  static const char* hexDigits = "0123456789abcdef";
  std::fprintf(f, "%d %d %d %zu ", ext, from, to, i);
  if (out.size() > kLongestWrittenOut) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : out) h = (h ^ c) * 1099511628211ull;
    std::fprintf(f, "%zu:%016llx\n", out.size(), static_cast<unsigned long long>(h));
    return;
  }
  std::string line;
  line.reserve(out.size() * 2 + 1);
  for (const unsigned char c : out) {
    line += hexDigits[c >> 4];
    line += hexDigits[c & 15];
  }
  line += '\n';
  std::fputs(line.c_str(), f);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = std::fopen(argv[1], "w");
  if (f == nullptr) return 1;
  const auto all = texts();

  const TMimeChar targets[] = {UTF_16, ISO_2022_JP, CP1252,     SHIFT_JIS, UTF_7,
                               CP895,  EUC_KR,      ISO_8859_1, UCS_4LE,   UTF_32};
  std::size_t n = 0;
  for (const bool ext : {true, false}) {
    const charset_detail::ConverterOverride use(ext ? charset_detail::converter() : nullptr);
    for (std::size_t v = 0; v < kMimeCharCount; ++v) {
      const auto from = static_cast<TMimeChar>(v);
      for (std::size_t i = 0; i < all.size(); ++i) {
        put(f, ext, v, UTF_8, i, TranscodeText(all[i], from, UTF_8));
        ++n;
      }
      for (const TMimeChar to : targets)
        for (std::size_t i = 0; i < all.size(); i += 5) {
          put(f, ext, v, to, i, TranscodeText(all[i], from, to));
          ++n;
        }
    }
    for (const TMimeChar to : targets)  // every target from UTF-8 too, over all texts
      for (std::size_t i = 0; i < all.size(); ++i) {
        put(f, ext, 1000, to, i, TranscodeText(all[i], UTF_8, to));
        ++n;
      }
  }
  std::fclose(f);
  std::fprintf(stderr, "%zu results over %zu texts\n", n, all.size());
  return 0;
}
