// The reader's text of HTML on any bytes: bounded in size, lines without empty ones or
// outer blanks, and, for text without markup, references or U+00A0, the text itself with
// its white space folded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/htmltext.h"
#include "strtools/ascii.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Markup-free text as a reader shows it: white space runs as one blank, none at the ends.
std::string folded(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (isSpace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvex;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = htmlReaderText(in);

  // Six bytes of output for five of input at most (&nGt; is the worst case).
  check(out.size() <= size * 6 / 5 + 1);
  check(out.empty() || (out.front() != '\n' && out.back() != '\n'));
  check(out.find("\n\n") == std::string::npos);
  // Only pre and listing keep blanks at the ends of a line.
  const std::string upper = asciiUpperCase(in);
  if (upper.find("<PRE") == std::string::npos && upper.find("<LISTING") == std::string::npos) {
    check(out.empty() || (out.front() != ' ' && out.back() != ' '));
    check(out.find(" \n") == std::string::npos && out.find("\n ") == std::string::npos);
    check(out.find("  ") == std::string::npos);
  }
  if (in.find_first_of("<&\xC2") == std::string_view::npos) check(out == folded(in));

  // A reader used before gives the same text.
  static HtmlTextReader reader;
  check(reader.read(in) == out);
  return 0;
}
