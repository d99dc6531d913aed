// The text of an HTML part as a mail reader shows it, so that the search finds what the
// reader sees on screen rather than the markup.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

// Reads decoded (an HTML body after DecodeBody) with the tokenizer rules of the HTML
// standard and returns the text a reader shows, as lines ended by LF (the last one without): tags removed; block
// elements and br end a line and a table cell ends with a blank; the contents of script, style, title, template and
// comments, and every attribute, are no text; character references are decoded into UTF-8; white space and U+00A0 read
// as one blank, none at either end of a line, except inside pre, where blanks stay and line ends end lines. A tag or
// comment cut off at the end is dropped. Takes any bytes: linear time, no recursion, the text at most 1.2 times the
// size of decoded.
std::string htmlReaderText(std::string_view decoded);

// htmlReaderText for a caller that reads many parts: the storage stays from call to call.
class HtmlTextReader {
 public:
  // The text as htmlReaderText gives it, valid until the next call.
  std::string_view read(std::string_view decoded);
  // The same text with ASCII capitals folded to lower case (no other byte changes), for a
  // search that folds case.
  std::string_view readLowered(std::string_view decoded);

 private:
  std::string_view readWith(std::string_view decoded, char caseBit);

  // Storage beyond this is given back by the next call that needs less.
  static constexpr std::size_t kKeptBytes = 256 * 1024;

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace tarvex
