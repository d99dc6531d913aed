#include "strtools/strtools.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "strtools/ascii.h"

namespace tarvex {

namespace {

constexpr char kBlank = ' ';
// Texts longer than this do not convert to a number (they would not fit the
// conversion's buffer).
constexpr std::size_t kMaxNumberText = 255;
constexpr int kMaxQuoteDepth = 32;
constexpr int kStatusMisuse = 1;

bool isQuote(char c) { return c == '\'' || c == '"'; }

// Byte at 1-based position p; the caller has checked the bounds.
char at(std::string_view s, int64_t p) { return s[static_cast<std::size_t>(p - 1)]; }

int64_t len64(std::string_view s) { return static_cast<int64_t>(s.size()); }

[[noreturn]] void misuse(const std::string& report) {
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  std::exit(kStatusMisuse);
}

// Item rule of str_delimit_TSL: trim, then drop one delimiter at each end.
std::string makeItem(std::string_view piece, std::string_view delimiter) {
  std::string item = str_trim(piece);
  if (!delimiter.empty() && !item.empty()) {
    const char d = delimiter[0];
    if (item.front() == d) item.erase(0, 1);
    if (!item.empty() && item.back() == d) item.pop_back();
  }
  return item;
}

}  // namespace

int32_t str_length(std::string_view s) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(s.size() > kMax ? kMax : s.size());
}

std::string str_trim_left(std::string_view s) {
  const auto first = s.find_first_not_of(kBlank);
  return first == std::string_view::npos ? std::string() : std::string(s.substr(first));
}

std::string str_trim_right(std::string_view s) {
  const auto last = s.find_last_not_of(kBlank);
  return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

std::string str_trim(std::string_view s) { return str_trim_right(str_trim_left(s)); }

std::string str_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string str_from_int(int32_t n) { return std::to_string(n); }

std::optional<int32_t> parseInt32(std::string_view s) {
  if (s.size() > kMaxNumberText) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  unsigned radix = 10;
  if (i < s.size()) {
    const char c = s[i];
    if (c == '$' || c == 'x' || c == 'X') {
      radix = 16;
      ++i;
    } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      radix = 16;
      i += 2;
    } else if (c == '%') {
      radix = 2;
      ++i;
    } else if (c == '&') {
      radix = 8;
      ++i;
    }
  }
  // Decimal may reach 2^31 only with a minus sign; other radixes take 32-bit patterns.
  const uint64_t limit = radix == 10 ? (negative ? 0x80000000ULL : 0x7FFFFFFFULL) : 0xFFFFFFFFULL;
  uint64_t value = 0;
  bool anyDigit = false;
  for (; i < s.size() && s[i] != '\0'; ++i) {
    const int d = asciiHexValue(s[i]);
    if (d < 0 || d >= static_cast<int>(radix)) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > limit) return std::nullopt;
    anyDigit = true;
  }
  if (!anyDigit) return std::nullopt;
  auto pattern = static_cast<uint32_t>(value);
  if (negative) pattern = 0U - pattern;
  return static_cast<int32_t>(pattern);
}

int32_t str_to_int(std::string_view s) { return parseInt32(s).value_or(0); }

bool str_is_integer(std::string_view s) {
  if (s.empty()) return false;
  std::string t = str_trim(s);
  if (t.empty()) return false;
  std::string_view digits(t);
  if (digits.front() == '-') digits.remove_prefix(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int32_t str_pos(std::string_view s, std::string_view sub) {
  if (sub.empty() || sub.size() > s.size()) return 0;
  const auto p = s.find(sub);
  if (p == std::string_view::npos || p >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return 0;
  }
  return static_cast<int32_t>(p + 1);
}

std::string str_copy(std::string_view s, int32_t start, int32_t count) {
  int64_t from = start < 1 ? 1 : start;
  int64_t n = count;
  if (n <= 0 || from > len64(s)) return {};
  if (from + n - 1 > len64(s)) n = len64(s) - from + 1;
  return std::string(s.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(n)));
}

std::string str_extract(std::string_view s, int32_t from, int32_t to) {
  if (from < 1 || to < 1 || from > len64(s) || from > to) return {};
  int64_t last = to > len64(s) ? len64(s) : to;
  return std::string(s.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(last - from + 1)));
}

std::string str_delete(std::string_view s, int32_t start, int32_t count) {
  if (count == 0) return std::string(s);
  int64_t n = count;
  if (int64_t{start} + n - 1 > len64(s)) n = len64(s) - start + 1;
  if (n < 0 || start < 1 || start > len64(s)) {
    std::string report = "str_delete: bounds problem.\n";
    report += "parm 1   : ";
    report += s;
    report += "\nparm 2   : " + std::to_string(start);
    report += "\nparm 3   : " + std::to_string(n) + "\n";
    misuse(report);
  }
  if (s.size() == 1) return {};
  std::string out;
  out.reserve(s.size() - static_cast<std::size_t>(n));
  out.append(s.substr(0, static_cast<std::size_t>(start - 1)));
  out.append(s.substr(static_cast<std::size_t>(start - 1 + n)));
  return out;
}

std::string str_rot47(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 33 && c <= 126) ch = static_cast<char>(33 + (c + 14) % 94);
  }
  return out;
}

int32_t str_skip_set(std::string_view s, int32_t start, bool skip_members, const ByteSet& set) {
  int64_t i = start < 1 ? 1 : start;
  while (i <= len64(s) && set.test(static_cast<unsigned char>(at(s, i))) == skip_members) ++i;
  return static_cast<int32_t>(i > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : i);
}

int32_t str_get_quoted(std::string_view s, int32_t start, std::string& token, int32_t& error) {
  error = 0;
  token.clear();
  ByteSet blank;
  blank.set(static_cast<unsigned char>(kBlank));
  int64_t p = str_skip_set(s, start, true, blank);
  if (p > len64(s) || !isQuote(at(s, p))) {
    error = 1;
  } else {
    char stack[kMaxQuoteDepth];
    int depth = 0;
    bool closed = false;
    while (!closed) {
      if (p > len64(s)) {
        error = 2;
        break;
      }
      const char c = at(s, p);
      ++p;
      token += c;
      if (!isQuote(c)) continue;
      if (depth == 0) {
        stack[depth++] = c;
      } else if (c == stack[depth - 1]) {
        if (depth == 1 && p <= len64(s) && at(s, p) == c) {
          ++p;  // doubled quote: one copy stays in the token
        } else {
          --depth;
          closed = depth == 0;
        }
      } else {
        if (depth + 1 > kMaxQuoteDepth) {
          error = 2;
          break;
        }
        stack[depth++] = c;
      }
    }
    if (error == 0) token = token.substr(1, token.size() - 2);
  }
  if (error != 0) token.clear();
  return static_cast<int32_t>(p);
}

void str_delimit_TSL(std::string_view s, std::string_view separator, std::string_view delimiter, TStringList* list) {
  if (list == nullptr) misuse("str_delimit_TSL: unable to clear TStringList.\n");
  list->clear();
  if (separator.size() > 1 || delimiter.size() > 1) {
    misuse("str_delimite_TSL: separator and delimiter cannot be more than 1 character.\n");
  }
  if (s.empty()) return;
  if (separator.empty()) {
    list->push_back(makeItem(s, delimiter));
    return;
  }
  const char sep = separator[0];
  const bool hasDelimiter = !delimiter.empty();
  const char delim = hasDelimiter ? delimiter[0] : '\0';
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char b = s[i];
    if (quoted) {
      if (b == delim) quoted = false;
    } else if (hasDelimiter && b == delim) {
      quoted = true;
    } else if (b == sep) {
      list->push_back(makeItem(s.substr(start, i - start), delimiter));
      start = i + 1;
    }
  }
  list->push_back(makeItem(s.substr(start), delimiter));
}

}  // namespace tarvex
