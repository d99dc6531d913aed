// The text of an HTML part as a mail reader shows it, so that the search finds what the
// reader sees on screen rather than the markup.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// Reads decoded (an HTML body after DecodeBody) with the tokenizer rules of the HTML
// standard and writes into out, replacing it, the text a reader shows, as lines ended by
// LF (the last one without): tags removed; block elements and br end a line and a table
// cell ends with a blank; the contents of script, style, title, template and comments, and
// every attribute, are no text; character references are decoded into UTF-8; white space
// and U+00A0 read as one blank, none at either end of a line, except inside pre, where
// blanks stay and line ends end lines. A tag or comment cut off at the end is dropped.
// Takes any bytes: linear time, no recursion, out at most 1.2 times the size of decoded.
void htmlReaderText(std::string_view decoded, std::string& out);

// The same as a new string.
std::string htmlReaderText(std::string_view decoded);

}  // namespace tarvex
