// The target's C library must work with 64-bit times and file offsets: 32-bit boards
// otherwise stop at January 2038 and at 2 GB files.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

static_assert(sizeof(std::time_t) == 8, "build with _TIME_BITS=64");
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

TEST(Platform, TimesAfter2038ConvertBothWays) {
  struct {
    std::time_t when;
    int year, month, day, hour;
  } const cases[] = {
      {INT64_C(2147483647), 2038, 1, 19, 3},  // the last second a 32-bit time_t holds
      {INT64_C(2147483648), 2038, 1, 19, 3},
      {INT64_C(4102444800), 2100, 1, 1, 0},
  };
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  ::tzset();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&cases[i].when, &tm), nullptr) << "case " << i;
    EXPECT_EQ(tm.tm_year + 1900, cases[i].year) << "case " << i;
    EXPECT_EQ(tm.tm_mon + 1, cases[i].month) << "case " << i;
    EXPECT_EQ(tm.tm_mday, cases[i].day) << "case " << i;
    EXPECT_EQ(tm.tm_hour, cases[i].hour) << "case " << i;
    EXPECT_EQ(::mktime(&tm), cases[i].when) << "case " << i;
  }
}

}  // namespace
