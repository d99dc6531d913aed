// Content transfer decodings of the MIME reader: base64, quoted-printable, uuencode and
// xxencode. Every routine takes any byte string (NUL and bytes above 0x7F included) and has
// a defined result for it; nothing is ever rejected. The tool only reads mail, so there are
// no encoders.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// The bytes that the base64 text encodes (standard alphabet). Every byte outside the 64
// alphabet characters is skipped, "=" included, so padding does not end the data. Three
// pending characters at the end give two bytes, two give one, a single one gives nothing.
std::string FromBase64(std::string_view text);

// The bytes that the quoted-printable text encodes. "=" with two hex digits (either case)
// is that byte; "=" before LF, CR, CR LF or LF CR is a soft line break and vanishes; a "="
// with fewer than two bytes behind it ends the text (both dropped); any other "=" is kept
// as it stands, and so is every other byte, trailing blanks included.
std::string FromQuotedPrintable(std::string_view text);

// The bytes of one uuencoded line (without its line end). Lines that, trimmed and upper-cased,
// are empty or start with "BEGIN", "END" or "TABLE" give nothing, as does a length byte
// outside the alphabet. A short line is padded with characters worth 0, so the result always
// has the length the first byte announces.
std::string FromUULine(std::string_view line);

// The same as FromUULine for xxencode: its own alphabet, and only "BEGIN" and "END" lines
// are skipped (a "TABLE" line is data).
std::string FromXXLine(std::string_view line);

// Groups of four 6-bit characters turned into bytes; a character's value is its first
// position in alphabet (64 characters expected), 0 when it is not in it. A final group of
// one or two characters gives one byte, of three characters two bytes.
std::string SextetGroups(std::string_view chars, std::string_view alphabet);

}  // namespace tarvex
