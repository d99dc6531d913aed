// The string toolkit: small text routines on byte strings.
//
// Positions are 1-based and counts are signed 32-bit, as the callers pass them;
// every routine leaves its inputs unchanged and returns a new value. Only
// str_delete and str_delimit_TSL can fail: on misuse they print a report on
// standard output and end the process with status 1.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strtools/ascii.h"
#include "strtools/stringlist.h"

namespace tarvex {

// A set of byte values, all 256 possible (argument of str_skip_set).
using ByteSet = std::bitset<256>;

// Number of bytes of s (saturates at INT32_MAX for absurdly long texts).
int32_t str_length(std::string_view s);

// s without leading and trailing blanks (0x20 only; tabs and other bytes stay).
std::string str_trim(std::string_view s);
// s without leading blanks.
std::string str_trim_left(std::string_view s);
// s without trailing blanks.
std::string str_trim_right(std::string_view s);

// Copy of s with A..Z made a..z; every other byte (above 0x7F too) unchanged.
std::string str_lowercase(std::string_view s);

// n in shortest decimal form, "-" in front when negative.
std::string str_from_int(int32_t n);

// Integer value of s, or nothing when s is not a valid integer. Leading blanks
// and tabs are skipped, then one sign, then a radix prefix ($ x X 0x 0X hex,
// % binary, & octal). Decimal must fit -2147483648..2147483647; other radixes
// accept any value below 2^32 as a two's-complement pattern. A zero byte ends
// the digits; any other stray byte, no digits, or a text over 255 bytes is not
// valid.
std::optional<int32_t> parseInt32(std::string_view s);

// parseInt32(s), 0 when s is not a valid integer.
int32_t str_to_int(std::string_view s);

// True when the trimmed s is an optional minus sign followed by decimal digits
// (a lone "-" counts); false for an empty or all-blank s. Size is not checked.
bool str_is_integer(std::string_view s);

// 1-based position of the first occurrence of sub in s (exact bytes), 0 when
// there is none or sub is empty.
int32_t str_pos(std::string_view s, std::string_view sub);

// count bytes of s from position start. A start below 1 counts as 1 (count is
// kept); count is cut at the end of s; count <= 0 or start past the end gives "".
std::string str_copy(std::string_view s, int32_t start, int32_t count);

// Bytes of s from position from to position to, both included; to is cut at
// the end of s. Gives "" when from < 1, to < 1, from > length or from > to.
std::string str_extract(std::string_view s, int32_t from, int32_t to);

// s without count bytes from position start; a count running past the end is
// cut. count 0 returns s unchanged. A negative (cut) count, start < 1 or start
// past the end prints "str_delete: bounds problem." and the three parms on
// standard output and ends the process with status 1.
std::string str_delete(std::string_view s, int32_t start, int32_t count);

// ROT47: bytes 33..126 become 33 + ((c + 14) mod 94); all others unchanged.
// Its own inverse.
std::string str_rot47(std::string_view s);

// First position at or after start whose byte is not skipped: with
// skip_members true, members of set are skipped; with false, non-members.
// Returns length + 1 when no such byte exists. A start below 1 counts as 1.
int32_t str_skip_set(std::string_view s, int32_t start, bool skip_members, const ByteSet& set);

// Reads one quoted token (apostrophes or double quotes, nesting of the other
// kind up to 32 levels, a doubled outer quote standing for one) at or after
// start, leading blanks skipped. Returns the position just behind what was
// read. error: 0 ok, 1 no quote found, 2 unclosed or nested too deep; token is
// "" whenever error is not 0.
int32_t str_get_quoted(std::string_view s, int32_t start, std::string& token, int32_t& error);

// Clears list and fills it with the pieces of s split at every separator byte
// outside a quotation made with the delimiter byte. Each piece is trimmed and
// loses one delimiter at each end. n separators give n + 1 items; an empty s
// gives none; an empty separator gives s as one item. A null list or a
// separator/delimiter longer than one byte prints a report on standard output
// and ends the process with status 1.
void str_delimit_TSL(std::string_view s, std::string_view separator, std::string_view delimiter, TStringList* list);
inline void str_delimit_TSL(std::string_view s, std::string_view separator, std::string_view delimiter,
                            TStringList& list) {
  str_delimit_TSL(s, separator, delimiter, &list);
}

}  // namespace tarvex
