// Text routines shared by the header reader and the part tree: cutting at a delimiter,
// unfolding header lines, splitting quoted lists and decoding encoded-words. None keeps
// state or reports an error. "Trimmed" here means every byte 0x00 to 0x20 removed at the
// ends, not only blanks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mime/charset.h"
#include "strtools/stringlist.h"

namespace tarvex {

// The bytes behind the first occurrence of delimiter (exact bytes); the whole text when
// delimiter does not occur or is empty.
std::string AfterFirst(std::string_view text, std::string_view delimiter);

// The bytes in front of the first occurrence of delimiter (exact bytes); the whole text when
// delimiter does not occur or is empty.
std::string BeforeFirst(std::string_view text, std::string_view delimiter);

// One logical header line starting at lines[index], right-trimmed, with every following line
// that starts with a blank, tab, double quote, colon or "=" joined to it by one blank (tabs
// made blanks, trimmed). An empty line ends it, and the last entry of the list is never taken
// as a continuation. index is advanced past every entry used; an index at or past the end
// returns "" and leaves index unchanged.
std::string UnfoldHeaderLine(const TStringList& lines, std::size_t& index);

namespace headertext_detail {
bool isContinuation(std::string_view line);
// Appends " " and the continuation line, trimmed, with its tabs made blanks.
void appendContinuation(std::string& out, std::string_view line);
// Removes bytes 0x00 to 0x20 at the end of out, but none before from.
void trimEnd(std::string& out, std::size_t from);
}  // namespace headertext_detail

// UnfoldHeaderLine over any list of lines (size() and operator[] giving text), appending
// the logical line to out: a caller can gather the lines of a header in one buffer.
template <class Lines>
void appendUnfoldedHeaderLine(const Lines& lines, std::size_t& index, std::string& out) {
  if (index >= lines.size()) return;
  const std::size_t start = out.size();
  const std::string_view first = lines[index++];
  out += first;
  if (!first.empty()) {
    // The last entry is never a continuation: it is read as a line of its own.
    while (index + 1 < lines.size()) {
      const std::string_view next = lines[index];
      if (!headertext_detail::isContinuation(next)) break;
      headertext_detail::appendContinuation(out, next);
      ++index;
    }
  }
  headertext_detail::trimEnd(out, start);
}

// The next item of a delimited list, cut off the front of text: the bytes up to the first
// delimiter outside a quotation made with quote (quotes kept in the item). That delimiter is
// removed from text; without one, the whole text is the item and text becomes empty.
// The string_view form only advances the view and gives the item as a view into it, for
// loops over long lists.
std::string_view NextListItem(std::string_view& text, char delimiter, char quote);
std::string NextListItem(std::string& text, char delimiter, char quote);

// text with every RFC 2047 encoded-word ("=?charset?B|Q?data?=", charset may carry a
// "*language" suffix) decoded and converted into charset. White space between two encoded-
// words vanishes; other text is kept byte for byte. A word with another encoding letter or a
// malformed one stays raw, and an "=?" without an end is kept with all that follows.
std::string DecodeEncodedWords(std::string_view text, TMimeChar charset);
// DecodeEncodedWords into out, reusing its storage (text may lie in out).
void decodeEncodedWordsInto(std::string_view text, TMimeChar charset, std::string& out);

}  // namespace tarvex
