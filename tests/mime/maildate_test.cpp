#include "mime/maildate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarvex {
namespace {

using namespace std::string_literals;

constexpr double kMillisecond = 1.0 / 86400000.0;

double timeOfDay(int h, int m, int s) { return (h * 3600 + m * 60 + s) / 86400.0; }

// A UTC date-time as this process's local time, so the expectations hold in every zone.
TDateTime utcAsLocal(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return encodeDateTime(y, mo, d, timeOfDay(h, mi, s)) + LocalUtcOffset() / 1440.0;
}

TEST(encodeDateTime, CountsDaysFromTheEpoch) {
  EXPECT_EQ(encodeDateTime(1899, 12, 30, 0), 0);
  EXPECT_EQ(encodeDateTime(1900, 1, 1, 0), 2);
  EXPECT_EQ(encodeDateTime(2019, 1, 15, 0), 43480);
  EXPECT_EQ(encodeDateTime(1899, 12, 29, 0.25), -0.75);
  EXPECT_EQ(encodeDateTime(2020, 2, 29, 0), encodeDateTime(2020, 3, 1, 0) - 1);
}

TEST(splitDateTime, RoundsToTheMillisecondBeforeSplitting) {
  struct Case {
    TDateTime value;
    DateTimeParts expected;
  };
  const std::vector<Case> cases = {
      {encodeDateTime(2019, 1, 15, timeOfDay(10, 20, 30)), {2019, 1, 15, 10, 20, 30, 0}},
      {encodeDateTime(2019, 1, 15, timeOfDay(10, 20, 30)) - 0.4 * kMillisecond, {2019, 1, 15, 10, 20, 30, 0}},
      {encodeDateTime(2019, 1, 15, timeOfDay(10, 20, 30)) + 1.6 * kMillisecond, {2019, 1, 15, 10, 20, 30, 2}},
      {encodeDateTime(2019, 12, 31, 1.0 - 0.3 * kMillisecond), {2020, 1, 1, 0, 0, 0, 0}},
      {encodeDateTime(2020, 2, 29, timeOfDay(23, 59, 59)), {2020, 2, 29, 23, 59, 59, 0}},
      {0, {1899, 12, 30, 0, 0, 0, 0}},
      {-1.25, {1899, 12, 28, 18, 0, 0, 0}},
      {NAN, {1899, 12, 30, 0, 0, 0, 0}},
      {1e300, {9999, 12, 31, 23, 59, 59, 999}},
      {INFINITY, {9999, 12, 31, 23, 59, 59, 999}},
      {-1e9, {1, 1, 1, 0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DateTimeParts p = splitDateTime(cases[i].value);
    const DateTimeParts& e = cases[i].expected;
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond}),
              std::vector<int>({e.year, e.month, e.day, e.hour, e.minute, e.second, e.millisecond}))
        << "case " << i;
  }
}

TEST(splitDateTime, ReadsBackEveryEncodedSecondOfADayAndDatesOverCenturies) {
  for (int s = 0; s < 86400; ++s) {
    const DateTimeParts p = splitDateTime(encodeDateTime(2038, 1, 19, s / 86400.0));
    ASSERT_EQ(p.hour * 3600 + p.minute * 60 + p.second, s);
    ASSERT_EQ(p.millisecond, 0);
  }
  for (int y = 1600; y <= 2400; y += 3) {
    for (int m = 1; m <= 12; ++m) {
      for (int d : {1, 15, 28}) {
        const DateTimeParts p = splitDateTime(encodeDateTime(y, m, d, 0));
        ASSERT_TRUE(p.year == y && p.month == m && p.day == d) << y << "-" << m << "-" << d;
      }
    }
  }
}

TEST(ParseMailDate, ReadsTokensInAnyOrderWithDefaults) {
  struct Case {
    std::string input;
    TDateTime expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"15 Jan 05 10:20:30 GMT", utcAsLocal(2005, 1, 15, 10, 20, 30)},
      {"Tue, 15 Jan 2019 10:20:30 +0100", utcAsLocal(2019, 1, 15, 9, 20, 30)},
      {"Tue, 15 Jan 2019 10:20 +0000", utcAsLocal(2019, 1, 15)},  // no seconds: no time
      {"31 Feb 2019", utcAsLocal(2019, 2, 28)},
      {"31 Feb 2000", utcAsLocal(2000, 2, 29)},
      {"30 Feb 1900", utcAsLocal(1900, 2, 28)},
      {"15 January 2019", utcAsLocal(2019, 1, 15)},
      {"15 Sep 2019", utcAsLocal(2019, 9, 15)},
      {"2019-01-15", utcAsLocal(2019, 1, 1)},
      {"15-Jan-2019 10:20:30 -0500", utcAsLocal(2019, 1, 15, 15, 20, 30)},
      {"Jan 15 2019 10:20:30 -0500 (EST)", utcAsLocal(2019, 1, 15, 15, 20, 30)},
      {"2019 15 jan", utcAsLocal(2019, 1, 15)},
      {"5 12 2019", utcAsLocal(2019, 1, 5)},  // 12 is neither day nor year here
      {"Tuesday", utcAsLocal(1980, 1, 1)},
      {"1 Jan 5", utcAsLocal(2005, 1, 1)},
      {"1 Jan 31", utcAsLocal(2031, 1, 1)},
      {"1 Jan 32", utcAsLocal(1932, 1, 1)},
      {"1 Jan 99", utcAsLocal(1999, 1, 1)},
      {"1 Jan 100", utcAsLocal(2000, 1, 1)},
      {"15 Jan $7E3", utcAsLocal(2019, 1, 15)},  // numbers follow the toolkit's rules
      {"15 Jan 2019,", utcAsLocal(1980, 1, 15)},  // "2019," is no number
      {"15\tJan 2019", utcAsLocal(2019, 1, 1)},   // a tab does not separate tokens
      {"15 Jan 2019 10:20:30 EST DST", utcAsLocal(2019, 1, 15, 14, 20, 30)},
      {"15 Jan 2019 10:20:30 +01:00", utcAsLocal(2019, 1, 15, 9, 20, 30)},
      {"15 Jan 2019 10:20:30 +1", utcAsLocal(2019, 1, 15, 10, 20, 30)},
      {"15 Jan 2019 10:20:30+01", utcAsLocal(2019, 1, 15, 10, 20, 30)},
      {"15 Jan 2019 25:20:30", utcAsLocal(2019, 1, 15)},
      {"15 Jan 2019 23:59:59 -1200", utcAsLocal(2019, 1, 16, 11, 59, 59)},
      {"1 Jan 2019 00:00:00 +1400", utcAsLocal(2018, 12, 31, 10)},
      {"15 M\xE4r 2019", utcAsLocal(2019, 3, 15)},
      {"15 \xC8" "en 2019", utcAsLocal(2019, 6, 15)},
      {"15 Jan 20190", utcAsLocal(9999, 1, 15)},
      {"31 Dec 99999 23:00:00 -0500", utcAsLocal(9999, 12, 31, 23) + 5 / 24.0},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(ParseMailDate(cases[i].input), cases[i].expected, kMillisecond)
        << "case " << i << ": " << cases[i].input;
  }
  EXPECT_EQ(ParseMailDate(""), 0);
}

TEST(ParseMailDate, MinusZeroZoneMeansLocalTime) {
  EXPECT_NEAR(ParseMailDate("15 Jan 2019 10:20:30 -0000"), encodeDateTime(2019, 1, 15, timeOfDay(10, 20, 30)),
              kMillisecond);
}

TEST(ParseTimeZone, ReadsNumericAndNamedZones) {
  struct Case {
    std::string token;
    bool isZone;
    int minutes;
  };
  constexpr int kUnchanged = 12345;
  // clang-format off
  const std::vector<Case> cases = {
      {"+0100", true, 60},     {"-0500", true, -300},    {"+0530", true, 330},
      {"+12345", true, 754},   {"+0100XYZ", true, 60},   {"+01:00", true, 60},
      {"+AB00", true, 0},      {"+01", true, kUnchanged}, {"-", true, kUnchanged},
      {"GMT", true, 0},        {"UT", true, 0},          {"BST", true, -60},
      {"EAST", true, -600},    {"NZDT", true, 780},      {"IDLW", true, -720},
      {"CEST", true, 120},     {"MESZ", true, 120},      {"PDT", true, -420},
      {"ZP6", true, 360},      {"gmt", false, kUnchanged}, {"XYZ", false, kUnchanged},
      {"", false, kUnchanged}, {"GMT+1", false, kUnchanged},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int minutes = kUnchanged;
    EXPECT_EQ(ParseTimeZone(cases[i].token, minutes), cases[i].isZone) << "case " << i;
    EXPECT_EQ(minutes, cases[i].minutes) << "case " << i;
  }
  int minutes = kUnchanged;
  EXPECT_TRUE(ParseTimeZone("-0000", minutes));
  EXPECT_EQ(minutes, LocalUtcOffset());
}

TEST(ParseTimeOfDay, AcceptsOneOrTwoDigitFieldsInRange) {
  struct Case {
    std::string token;
    double expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"10:20:30", timeOfDay(10, 20, 30)}, {"1:2:3", timeOfDay(1, 2, 3)},
      {"00:00:00", 0},                     {"23:59:59", timeOfDay(23, 59, 59)},
      {"10:20", timeOfDay(10, 20, 0)},     {"10:20:30+01", timeOfDay(10, 20, 30)},
      {"10:20:30.5", timeOfDay(10, 20, 30)}, {"24:00:00", -1},
      {"10:60:00", -1},                    {"10:20:60", -1},
      {"10", -1},                          {"", -1},
      {"100:20:30", -1},                   {"10:20:30:40", -1},
      {"a:b:c", -1},                       {"10::30", -1},
      {" 10:20:30", -1},                   {"10:20:3x", -1},
      {"-1:20:30", -1},                    {"10:20:", -1},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_DOUBLE_EQ(ParseTimeOfDay(cases[i].token), cases[i].expected) << "case " << i << ": " << cases[i].token;
  }
}

TEST(MonthFromName, MatchesShortNamesWithLatin1CaseFolding) {
  struct Case {
    std::string token;
    int month;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"Jan", 1},  {"JAN", 1},  {"jan", 1},         {"led", 1},          {"FEV", 2},
      {"f\xE9v", 2}, {"F\xC9V", 2}, {"\xFAno", 2},  {"M\xE4r", 3},       {"M\xC4R", 3},
      {"B\xD8" "E", 3}, {"Kv\xEC", 5}, {"Ma\xFF", 5}, {"\xE8" "en", 6},  {"\xC8" "EC", 7},
      {"AO\xDB", 8}, {"aou", 8}, {"Z\xC1\xD8", 9},  {"\xF8\xEDj", 10},   {"okt", 10},
      {"Lis", 11}, {"DEZ", 12}, {"D\xC9" "C", 12},   {"January", 0},      {"Jan.", 0},
      {"", 0},     {"Xyz", 0},  {"M\xC3\xA4r", 0},  {"Ja", 0},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(MonthFromName(cases[i].token), cases[i].month) << "case " << i;
  }
}

// LocalUtcOffset is fixed at program start, so each zone is checked in a child run of this
// test program with TZ set, running only LocalUtcOffset.FollowsTz with the offset it expects.
constexpr const char* kExpectVar = "TARVEX_EXPECT_UTC_OFFSET";

// Exit status of this test program run with TZ=tz, or -1 when it did not end by itself in time.
int runChild(const std::string& tz, int expected) {
  test::ProcessOptions options;
  options.setEnv = {{"TZ", tz}, {kExpectVar, std::to_string(expected)}};
  options.timeLimit = std::chrono::seconds(60);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const test::ProcessResult r =
      test::runProcess(test::targetCommand(self, {"--gtest_filter=LocalUtcOffset.FollowsTz"}), options);
  return r.exitStatus;
}

TEST(LocalUtcOffset, FollowsTz) {
  if (const char* expected = std::getenv(kExpectVar)) {
    const int offset = std::atoi(expected);
    EXPECT_EQ(LocalUtcOffset(), offset);
    // 10:20:30 at +0100 is 09:20:30 UTC, shown in the zone of this run.
    EXPECT_NEAR(ParseMailDate("Tue, 15 Jan 2019 10:20:30 +0100"),
                encodeDateTime(2019, 1, 15, timeOfDay(9, 20, 30)) + offset / 1440.0, kMillisecond);
    return;
  }
  struct Case {
    std::string tz;
    int offset;
  };
  const std::vector<Case> cases = {
      {"UTC0", 0},
      {"XST-2", 120},
      {"XST-5:30", 330},
      {"XST+3", -180},
      {"XST-1XDT,0/0,J365/25", 120},  // daylight saving time in force all year
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(runChild(cases[i].tz, cases[i].offset), 0) << "case " << i << ": TZ=" << cases[i].tz;
  }
}

}  // namespace
}  // namespace tarvex
