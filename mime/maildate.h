// Parsing of Date header values into local date-times, and the pieces it is built from.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvex {

// Days since 30 December 1899 00:00, the fraction being the time of day; 0 means no date.
// The count is linear, so before the epoch the fraction is still added to a negative day.
using TDateTime = double;

// The Date value as a local date-time. Tokens are read in any order: day, month name (several
// languages), year (two-digit years get 2000 or 1900 added), h:m:s, numeric or named zone,
// "DST". Missing parts default to 1 January 1980 00:00 UTC; a day past the month's end
// becomes its last day; a year above 9999 is taken as 9999. An empty text gives 0.
TDateTime ParseMailDate(std::string_view text);

// True when the (upper-cased) token is a time zone, with minutes set to its offset east of
// UTC. "+hhmm"/"-hhmm" are read from bytes 2-3 and 4-5 (bytes behind the fifth ignored);
// "-0000" means local time; a signed token of 4 bytes or fewer is a zone that leaves minutes
// unchanged. Names come from a fixed table of 51; anything else gives false, minutes untouched.
bool ParseTimeZone(std::string_view token, int& minutes);

// The time of day of "h:m:s" as a fraction of a day, or -1 when the text is not one. More than
// two bytes behind the last colon are cut to two first (10:20:30+01 is 10:20:30). Accepted are
// two or three fields of one or two decimal digits each, hours 0-23, minutes and seconds 0-59;
// nothing else (no blanks, signs, fractions or AM/PM).
double ParseTimeOfDay(std::string_view token);

// The month 1 to 12 whose short name (English, French, German, Czech; ISO-8859-1 or -2 bytes)
// equals the token, case folded by the ISO-8859-1 rule; 0 when none does.
int MonthFromName(std::string_view token);

// The local time zone's offset from UTC in minutes, east positive, as it was in force when the
// program started (daylight saving time included).
int LocalUtcOffset();

// The date of year, month and day plus the time of day given as a fraction. Callers keep
// month in 1-12 and day within the month.
TDateTime encodeDateTime(int year, int month, int day, double time);

// A TDateTime split into calendar fields, rounded to the nearest millisecond first so that
// 10:20:30 never reads back as 10:20:29.999. Values outside 0001-01-01 to 9999-12-31
// 23:59:59.999 are clamped to those ends; a NaN gives the epoch.
struct DateTimeParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
DateTimeParts splitDateTime(TDateTime value);

}  // namespace tarvex
