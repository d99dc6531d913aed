#include "mime/maildate.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mime/mimetext.h"
#include "strtools/strtools.h"

namespace tarvex {
namespace {

constexpr int kMinutesPerDay = 1440;
constexpr std::int64_t kMsPerDay = 86400000;
constexpr int kDefaultYear = 1980;
constexpr int kMaxYear = 9999;
constexpr int kDstMinutes = 60;
// Days from 1970-01-01 back to the TDateTime epoch, 1899-12-30.
constexpr std::int64_t kEpochToUnixDays = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end, where it cannot shift
  // the start of a month. January and February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are moved down first to get the floor; yoe
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The month term yields the days before each month counted from March: 0, 31, 61, 92 and so on.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int year, month, day;
};

constexpr CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096, this gives
  // 146096 - 100 + 4 - 1 = 145999 and year 399; without the last term it would be 400, one past
  // the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0)), m, d};
}

constexpr bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, because it indexes the table directly.
constexpr int daysInMonth(int y, int m) {
  constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

int computeLocalUtcOffset() {
  // localtime_r is not required to read the TZ setting itself, so it is loaded here first.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

// The offset in force when the program started, so every date of a run is shifted alike.
// Held in a function-local static so that a caller during static initialisation sees it too.
int localUtcOffsetAtStart() {
  static const int offset = computeLocalUtcOffset();
  return offset;
}
// Takes the offset during static initialisation, even if the first date is parsed much later.
[[maybe_unused]] const int kTakeOffsetAtStart = localUtcOffsetAtStart();

constexpr std::size_t kZoneNameMax = 4;

// Up to four bytes of a name in one number, the first in the lowest byte.
constexpr std::uint32_t packedName(std::string_view name) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < name.size(); ++i) key |= std::uint32_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return key;
}

// The name as a number rather than a pointer, so the table needs no load-time relocation and
// a lookup compares numbers.
struct ZoneName {
  constexpr ZoneName(std::string_view name, int h)
      : key(packedName(name)), size(static_cast<unsigned char>(name.size())), hours(static_cast<signed char>(h)) {
    // std::abort is no constant expression: a wrong row stops the build of the table.
    if (name.empty() || name.size() > kZoneNameMax) std::abort();  // a zone name has one to four bytes
  }

  std::uint32_t key;
  unsigned char size;
  signed char hours;
};

// clang-format off
constexpr std::array<ZoneName, 51> kZoneNames{{
    {"NZDT", 13}, {"IDLE", 12}, {"NZST", 12}, {"NZT", 12}, {"EADT", 11}, {"GST", 10},
    {"JST", 9},   {"CCT", 8},   {"WADT", 8},  {"WAST", 7}, {"ZP6", 6},   {"ZP5", 5},
    {"ZP4", 4},   {"BT", 3},    {"EET", 2},   {"MEST", 2}, {"MESZ", 2},  {"SST", 2},
    {"FST", 2},   {"CEST", 2},  {"CET", 1},   {"FWT", 1},  {"MET", 1},   {"MEWT", 1},
    {"SWT", 1},   {"UT", 0},    {"UTC", 0},   {"GMT", 0},  {"WET", 0},   {"WAT", -1},
    {"BST", -1},  {"AT", -2},   {"ADT", -3},  {"AST", -4}, {"EDT", -4},  {"EST", -5},
    {"CDT", -5},  {"CST", -6},  {"MDT", -6},  {"MST", -7}, {"PDT", -7},  {"PST", -8},
    {"YDT", -8},  {"YST", -9},  {"HDT", -9},  {"AHST", -10}, {"CAT", -10}, {"HST", -10},
    {"EAST", -10}, {"NT", -11}, {"IDLW", -12},
}};
// clang-format on

// Upper case by the ISO-8859-1 rule; also applied to the ISO-8859-2 names.
constexpr unsigned char latin1Upper(unsigned char c) {
  if (c >= 0x61 && c <= 0x7A) return static_cast<unsigned char>(c - 0x20);
  // 0xF7 is the division sign and has no other case. 0xFF, handled below, has no capital within
  // ISO-8859-1 and folds to plain Y.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  if (c == 0xFF) return 0x59;
  return c;
}

constexpr std::size_t kMonthNameMax = 3;
struct MonthName {
  std::array<unsigned char, kMonthNameMax> upper{};
  std::size_t size = 0;
  int month = 0;
};

// Evaluated at compile time for the table, so a name longer than kMonthNameMax stops the build.
constexpr MonthName monthName(std::string_view bytes, int month) {
  MonthName m;
  m.size = bytes.size();
  m.month = month;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    m.upper[i] = latin1Upper(static_cast<unsigned char>(bytes[i]));
  }
  return m;
}

// In month order, so the first month with an equal name wins. French and German names with
// accents are ISO-8859-1 bytes, Czech ones ISO-8859-2.
// clang-format off
constexpr std::array<MonthName, 34> kMonthNames{{
    monthName("Jan", 1), monthName("Led", 1),
    monthName("Feb", 2), monthName("fev", 2), monthName("f\xE9v", 2), monthName("\xDAno", 2),
    monthName("Mar", 3), monthName("M\xE4r", 3), monthName("B\xF8" "e", 3),
    monthName("Apr", 4), monthName("avr", 4), monthName("Dub", 4),
    monthName("May", 5), monthName("Mai", 5), monthName("Kv\xEC", 5),
    monthName("Jun", 6), monthName("\xC8" "en", 6),
    monthName("Jul", 7), monthName("\xC8" "ec", 7),
    monthName("Aug", 8), monthName("aou", 8), monthName("ao\xFB", 8), monthName("Srp", 8),
    monthName("Sep", 9), monthName("Z\xE1\xF8", 9),
    monthName("Oct", 10), monthName("Okt", 10), monthName("\xD8\xEDj", 10),
    monthName("Nov", 11), monthName("Lis", 11),
    monthName("Dec", 12), monthName("Dez", 12), monthName("d\xE9" "c", 12), monthName("Pro", 12),
}};
// clang-format on

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t i = 0; i + from.size() <= s.size();) {
    if (s.compare(i, from.size(), from) == 0) {
      s.replace(i, from.size(), to);
      // Continues behind the inserted text, so a replacement is not searched again. The searched
      // text must not be empty, or the loop would not end.
      i += to.size();
    } else {
      ++i;
    }
  }
}

// One or two decimal digits, or -1.
int smallField(std::string_view f) {
  if (f.empty() || f.size() > 2) return -1;
  int v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

int LocalUtcOffset() { return localUtcOffsetAtStart(); }

TDateTime encodeDateTime(int year, int month, int day, double time) {
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (day < 1) day = 1;
  if (day > daysInMonth(year, month)) day = daysInMonth(year, month);
  return static_cast<double>(daysFromCivil(year, month, day) + kEpochToUnixDays) + time;
}

[[gnu::cold]] DateTimeParts splitDateTime(TDateTime value) {
  constexpr std::int64_t kMinDay = daysFromCivil(1, 1, 1) + kEpochToUnixDays;
  constexpr std::int64_t kMaxDay = daysFromCivil(9999, 12, 31) + kEpochToUnixDays;
  constexpr std::int64_t kMinMs = kMinDay * kMsPerDay;
  constexpr std::int64_t kMaxMs = (kMaxDay + 1) * kMsPerDay - 1;
  std::int64_t ms = 0;
  if (std::isnan(value)) {
    ms = 0;
  } else if (value <= static_cast<double>(kMinDay)) {
    ms = kMinMs;
  } else if (value >= static_cast<double>(kMaxDay + 1)) {
    ms = kMaxMs;
  } else {
    ms = std::llround(value * static_cast<double>(kMsPerDay));
    if (ms < kMinMs) ms = kMinMs;
    if (ms > kMaxMs) ms = kMaxMs;
  }
  std::int64_t day = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --day;
  }
  const CivilDate c = civilFromDays(day - kEpochToUnixDays);
  DateTimeParts p;
  p.year = c.year;
  p.month = c.month;
  p.day = c.day;
  p.hour = static_cast<int>(rest / 3600000);
  p.minute = static_cast<int>(rest / 60000 % 60);
  p.second = static_cast<int>(rest / 1000 % 60);
  p.millisecond = static_cast<int>(rest % 1000);
  return p;
}

bool ParseTimeZone(std::string_view token, int& minutes) {
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    if (token == "-0000") {
      minutes = LocalUtcOffset();
    } else if (token.size() > 4) {
      const int hours = str_to_int(token.substr(1, 2));
      const int part = str_to_int(token.substr(3, 2));
      minutes = hours * 60 + part;
      if (token[0] == '-') minutes = -minutes;
    }
    return true;
  }
  if (token.empty() || token.size() > kZoneNameMax) return false;
  const std::uint32_t key = packedName(token);
  for (const ZoneName& z : kZoneNames) {
    if (z.key == key && z.size == token.size()) {
      minutes = z.hours * 60;
      return true;
    }
  }
  return false;
}

double ParseTimeOfDay(std::string_view token) {
  const std::size_t last = token.rfind(':');
  if (last != std::string_view::npos && token.size() - last - 1 > 2) token = token.substr(0, last + 3);
  int fields[3] = {0, 0, 0};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t colon = token.find(':', start);
    const std::string_view f = token.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // Tested before the store, so a fourth field cannot be written past the array.
    if (count == 3) return -1;
    const int v = smallField(f);
    if (v < 0) return -1;
    fields[count++] = v;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 2 || fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return -1;
  return (fields[0] * 3600 + fields[1] * 60 + fields[2]) / 86400.0;
}

int MonthFromName(std::string_view token) {
  if (token.size() > kMonthNameMax) return 0;
  for (const MonthName& m : kMonthNames) {
    if (m.size != token.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < m.size && equal; ++i) {
      // Folding here covers accented letters as well, which the ASCII upper-casing in
      // ParseMailDate leaves alone.
      equal = latin1Upper(static_cast<unsigned char>(token[i])) == m.upper[i];
    }
    if (equal) return m.month;
  }
  return 0;
}

TDateTime ParseMailDate(std::string_view text) {
  if (text.empty()) return 0;
  int day = 0, month = 0, year = 0, zone = 0;
  double time = 0;

  // Hyphenated dates fall apart into tokens; a zone written after a blank keeps its sign.
  std::string s(text);
  replaceAll(s, " -", " #");
  for (char& c : s) {
    if (c == '-') c = ' ';
  }
  replaceAll(s, " #", " -");

  std::string token;
  std::string_view rest(s);
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view piece = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    token.assign(mimetext::trim(piece));
    for (char& c : token) c = asciiUpper(c);

    if (ParseTimeZone(token, zone)) continue;
    const int n = str_to_int(token);
    if (n > 0) {
      if (n < 32 && day == 0) {
        day = n;
        continue;
      }
      if (year == 0 && (month != 0 || n > 12)) {
        year = n;
        if (year < 32) year += 2000;
        if (year < 1000) year += 1900;
        continue;
      }
    }
    const std::size_t firstColon = token.find(':');
    if (firstColon != std::string::npos && token.rfind(':') > firstColon) {
      const double t = ParseTimeOfDay(token);
      if (t != -1) time = t;
      continue;
    }
    if (token == "DST") {
      if (zone <= INT_MAX - kDstMinutes) zone += kDstMinutes;
      continue;
    }
    const int m = MonthFromName(token);
    if (m > 0 && month == 0) month = m;
  }

  if (year == 0) year = kDefaultYear;
  if (year > kMaxYear) year = kMaxYear;
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (day < 1) day = 1;
  if (day > daysInMonth(year, month)) day = daysInMonth(year, month);
  TDateTime result = encodeDateTime(year, month, day, time);

  // From the header's zone into local time: whole days, then the rest as a time of day.
  const std::int64_t d = std::int64_t{zone} - LocalUtcOffset();
  result -= static_cast<double>(d / kMinutesPerDay);
  result -= static_cast<double>(d % kMinutesPerDay) / kMinutesPerDay;
  return result;
}

}  // namespace tarvex
