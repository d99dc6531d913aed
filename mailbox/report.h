// The result lines of --format summary and --format json, made from a message's fields as
// values: the same fields give the same line whether they come from a message just read or
// from a record kept of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mime/maildate.h"
#include "strtools/stringlist.h"

namespace tarvex {

class TMessHeader;

// Bumped only when a field of the JSON object changes meaning.
inline constexpr int kReportFormatVersion = 1;

// What a result line shows of one message, decoded as the view shows it.
struct ReportFields {
  std::string uid;
  int32_t number = 0;  // the message number TOP was sent with
  TDateTime date = 0;  // local time; 0: the message has no Date header
  int utcOffset = 0;   // minutes east of UTC of the local time that date is in
  std::string from;
  TStringList to;
  TStringList cc;
  std::string subject;
};

// The fields of a parsed header, the date taken as being in the local time of this run.
ReportFields reportFields(const TMessHeader& header, std::string_view uid, int32_t number);

// The decoded first text part as the view prints it, lines joined by LF; nullopt when the
// message has none.
using ViewText = std::optional<std::string>;

// "UID<TAB>date<TAB>from<TAB>subject" and a line feed. The date is "YYYY-MM-DD HH:MM", empty
// without a Date header. In the UID, From and Subject every control character (C0, DEL and C1, a TAB
// and line ends among them) is written as a blank, and a byte 0x80-0x9F that is no part of
// a UTF-8 sequence as well; other bytes stay as they are.
std::string summaryLine(const ReportFields& fields);

// One JSON object and a line feed: format, uid, number, date (ISO 8601 with the offset, or
// null), from, to, cc, subject, in this order. Every string is valid UTF-8 (each byte that is
// not becomes U+FFFD) and escaped as RFC 8259 says; DEL and C1 controls are escaped as well.
std::string jsonLine(const ReportFields& fields);
// The same object with a last member "text": the string, or null when text is nullopt.
std::string jsonLine(const ReportFields& fields, const ViewText& text);

// The pieces of the lines above, for their tests and for other writers of the same form.
// "YYYY-MM-DD HH:MM"; "" for 0.
std::string summaryDate(TDateTime date);
// "YYYY-MM-DDTHH:MM:SS+hh:mm" with the offset in minutes east of UTC (+00:00 for 0).
std::string isoDate(TDateTime date, int utcOffset);
// text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace tarvex
