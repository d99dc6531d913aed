#include "mime/headertext.h"

#include <functional>

#include "mime/decoding.h"
#include "mime/mimetext.h"

namespace tarvex {
namespace {

bool isContinuationStart(char c) { return c == ' ' || c == '"' || c == ':' || c == '='; }

// The encoded-word at the front part of v: x is the offset of its "=?", y the offset of the
// "?" of its closing "?=". The closing "?" must be at least the third one counted from the
// byte behind "=?", so the "?" pairs around charset and encoding letter cannot end it.
struct WordSpan {
  std::size_t x = std::string_view::npos;
  std::size_t y = std::string_view::npos;
  bool found() const { return y != std::string_view::npos; }
};

WordSpan findEncodedWord(std::string_view v) {
  WordSpan w;
  w.x = v.find("=?");
  if (w.x == std::string_view::npos || v.size() < 2) return w;
  int marks = 0;
  for (std::size_t i = w.x + 2; i + 1 < v.size(); ++i) {
    if (v[i] != '?') continue;
    if (++marks >= 3 && v[i + 1] == '=') {
      w.y = i;
      break;
    }
  }
  return w;
}

// The decoded form of one whole encoded-word, or the word itself when it is malformed or
// uses another encoding than B or Q.
std::string decodeWord(std::string_view word, TMimeChar target) {
  const std::string_view inner = word.substr(2, word.size() - 4);
  const std::size_t z = inner.find('?');
  if (z == std::string_view::npos || inner.size() < z + 3 || inner[z + 2] != '?') {
    return std::string(word);
  }
  const std::string name = BeforeFirst(inner.substr(0, z), "*");
  const char letter = inner[z + 1];
  const std::string_view encoded = inner.substr(z + 3);
  if (letter == 'B' || letter == 'b') {
    return TranscodeText(FromBase64(encoded), CharsetFromName(name), target);
  }
  if (letter == 'Q' || letter == 'q') {
    std::string q(encoded);
    for (char& c : q) {
      if (c == '_') c = ' ';
    }
    return TranscodeText(FromQuotedPrintable(q), CharsetFromName(name), target);
  }
  return std::string(word);
}

}  // namespace

std::string AfterFirst(std::string_view text, std::string_view delimiter) {
  const std::size_t p = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
  if (p == std::string_view::npos) return std::string(text);
  return std::string(text.substr(p + delimiter.size()));
}

std::string BeforeFirst(std::string_view text, std::string_view delimiter) {
  const std::size_t p = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
  if (p == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, p));
}

std::string UnfoldHeaderLine(const TStringList& lines, std::size_t& index) {
  std::string s;
  appendUnfoldedHeaderLine(lines, index, s);
  return s;
}

namespace headertext_detail {

bool isContinuation(std::string_view line) {
  return !line.empty() && (line[0] == '\t' || isContinuationStart(line[0]));
}

void appendContinuation(std::string& out, std::string_view line) {
  out += ' ';
  const std::size_t start = out.size();
  out += mimetext::trim(line);
  // Tabs become blanks before trimming; inside the piece they stay blanks.
  for (std::size_t i = out.find('\t', start); i != std::string::npos; i = out.find('\t', i + 1)) out[i] = ' ';
}

void trimEnd(std::string& out, std::size_t from) {
  std::size_t e = out.size();
  while (e > from && mimetext::isBlank(out[e - 1])) --e;
  out.resize(e);
}

}  // namespace headertext_detail

std::string_view NextListItem(std::string_view& text, char delimiter, char quote) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == quote) quoted = false;
    } else if (c == delimiter) {
      const std::string_view item = text.substr(0, i);
      text.remove_prefix(i + 1);
      return item;
    } else if (c == quote) {
      quoted = true;
    }
  }
  const std::string_view item = text;
  text = {};
  return item;
}

std::string NextListItem(std::string& text, char delimiter, char quote) {
  std::string_view rest(text);
  std::string item(NextListItem(rest, delimiter, quote));
  text.erase(0, text.size() - rest.size());
  return item;
}

std::string DecodeEncodedWords(std::string_view text, TMimeChar charset) {
  std::string result;
  decodeEncodedWordsInto(text, charset, result);
  return result;
}

void decodeEncodedWordsInto(std::string_view text, TMimeChar charset, std::string& out) {
  const std::less<const char*> before;
  if (!before(text.data(), out.data()) && !before(out.data() + out.capacity(), text.data())) {
    // text lies in out: decode from a copy.
    const std::string copy(text);
    decodeEncodedWordsInto(copy, charset, out);
    return;
  }
  out.clear();
  out.reserve(text.size());
  std::string_view v = text;
  for (WordSpan w = findEncodedWord(v); w.found(); w = findEncodedWord(v)) {
    const std::string_view pre = v.substr(0, w.x);
    // White space alone between two encoded-words (or before the first) is dropped.
    if (!mimetext::trim(pre).empty()) out += pre;
    const std::string_view word = v.substr(w.x, w.y + 2 - w.x);
    v.remove_prefix(w.y + 2);
    out += decodeWord(word, charset);
  }
  out += v;
}

}  // namespace tarvex
