#include "strtools/strtools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using namespace std::string_literals;

TEST(StrTrim, BlanksOnlyAndInnerKept) {
  struct Case {
    std::string in, trim, left, right;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\ta\t", "\ta\t", "\ta\t", "\ta\t"},
      {" \r\n", "\r\n", "\r\n", " \r\n"},
      {"x", "x", "x", "x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(str_trim(cases[i].in), cases[i].trim) << "case " << i;
    EXPECT_EQ(str_trim_left(cases[i].in), cases[i].left) << "case " << i;
    EXPECT_EQ(str_trim_right(cases[i].in), cases[i].right) << "case " << i;
  }
}

TEST(StrLowercase, AsciiCapitalsOnly) {
  EXPECT_EQ(str_lowercase("AbC-Z@[`{"), "abc-z@[`{");
  EXPECT_EQ(str_lowercase("\xC0\x42"), "\xC0\x62");
  EXPECT_EQ(str_lowercase("a\0B"s), "a\0b"s);
}

TEST(StrFromInt, ShortestDecimal) {
  EXPECT_EQ(str_from_int(0), "0");
  EXPECT_EQ(str_from_int(-42), "-42");
  EXPECT_EQ(str_from_int(INT32_MAX), "2147483647");
  EXPECT_EQ(str_from_int(INT32_MIN), "-2147483648");
}

TEST(StrToInt, ConversionRules) {
  struct Case {
    std::string in;
    int32_t out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"42", 42}, {"  -7", -7}, {"+5", 5}, {"\t 9", 9}, {"007", 7},
      {"$1F", 31}, {"x1f", 31}, {"X1F", 31}, {"0x1F", 31}, {"0X1f", 31}, {"-$10", -16},
      {"%101", 5}, {"&17", 15}, {"&8", 0}, {"%2", 0}, {"$G", 0},
      {"$FFFFFFFF", -1}, {"$80000000", INT32_MIN}, {"$100000000", 0}, {"-$FFFFFFFF", 1},
      {"%11111111111111111111111111111111", -1}, {"&37777777777", -1}, {"&40000000000", 0},
      {"2147483647", INT32_MAX}, {"2147483648", 0}, {"-2147483648", INT32_MIN}, {"-2147483649", 0},
      {"99999999999", 0}, {"00000000000000000000000000012", 12},
      {"12 ", 0}, {"1 2", 0}, {"- 5", 0}, {"+-5", 0}, {"1.5", 0}, {"abc", 0},
      {"", 0}, {"   ", 0}, {"-", 0}, {"+", 0}, {"$", 0}, {"0x", 0}, {"%", 0}, {"&", 0},
      {"0", 0}, {"-0", 0}, {"0x0", 0},
      {"12\0"s "34", 12}, {"12\0"s "xyz", 12}, {"\0"s "12", 0},
      {"\n5", 0}, {"5\n", 0},
      {std::string(254, ' ') + "7", 7}, {std::string(255, ' ') + "7", 0},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(str_to_int(cases[i].in), cases[i].out) << "case " << i << " «" << cases[i].in << "»";
  }
}

TEST(StrIsInteger, SignAndDigitsOnly) {
  struct Case {
    std::string in;
    bool out;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", false}, {"   ", false}, {" 42 ", true}, {"-42", true}, {"-", true}, {" - ", true},
      {"+5", false}, {"4 2", false}, {"99999999999", true}, {"$1F", false}, {"1.5", false},
      {"--1", false}, {"\t1", false}, {"0", true}, {"a", false},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(str_is_integer(cases[i].in), cases[i].out) << "case " << i << " «" << cases[i].in << "»";
  }
}

TEST(StrPos, FirstExactOccurrence) {
  struct Case {
    std::string s, sub;
    int32_t out;
  };
  const std::vector<Case> cases = {
      {"abcabc", "ca", 3}, {"abc", "", 0},  {"Abc", "a", 0}, {"abc", "abcd", 0},
      {"abc", "abc", 1},   {"abc", "c", 3}, {"", "a", 0},    {"a\0b"s, "\0b"s, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(str_pos(cases[i].s, cases[i].sub), cases[i].out) << "case " << i;
  }
}

TEST(StrCopyExtract, BoundsGiveEmptyOrCut) {
  struct Case {
    int32_t a, b;
    std::string copy, extract;
  };
  // On «abcdef»: str_copy(s, a, b) and str_extract(s, a, b).
  // clang-format off
  const std::vector<Case> cases = {
      {2, 4, "bcde", "bcd"}, {4, 99, "def", "def"}, {0, 3, "abc", ""}, {-5, 2, "ab", ""},
      {5, 4, "ef", ""}, {7, 9, "", ""}, {6, 6, "f", "f"}, {1, 0, "", ""}, {3, -1, "", ""},
      {1, INT32_MAX, "abcdef", "abcdef"}, {INT32_MAX, INT32_MAX, "", ""},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(str_copy("abcdef", cases[i].a, cases[i].b), cases[i].copy) << "case " << i;
    EXPECT_EQ(str_extract("abcdef", cases[i].a, cases[i].b), cases[i].extract) << "case " << i;
  }
}

TEST(StrDelete, RemovesAndCuts) {
  struct Case {
    std::string s;
    int32_t start, count;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"abcdef", 2, 3, "aef"}, {"abcdef", 5, 10, "abcd"}, {"abc", 9, 0, "abc"},
      {"", -3, 0, ""},         {"a", 1, 1, ""},           {"a", 1, 5, ""},
      {"abc", 1, 1, "bc"},     {"abc", 3, 1, "ab"},       {"abc", 1, INT32_MAX, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(str_delete(cases[i].s, cases[i].start, cases[i].count), cases[i].out) << "case " << i;
  }
}

// Death-test matcher for an exact standard error text.
testing::Matcher<const std::string&> exactly(const std::string& text) { return testing::Eq(text); }

// The misuse reports go to standard output; send it to standard error so the death test sees it.
void onStderr() {
  std::fflush(stdout);
  ::dup2(2, 1);
}

TEST(StrDeleteDeathTest, BoundsProblemReport) {
  struct Case {
    std::string s;
    int32_t start, count;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"abc", 4, 1, "str_delete: bounds problem.\nparm 1   : abc\nparm 2   : 4\nparm 3   : 0\n"},
      {"", 1, 1, "str_delete: bounds problem.\nparm 1   : \nparm 2   : 1\nparm 3   : 0\n"},
      {"abc", 0, 1, "str_delete: bounds problem.\nparm 1   : abc\nparm 2   : 0\nparm 3   : 1\n"},
      {"abc", 2, -1, "str_delete: bounds problem.\nparm 1   : abc\nparm 2   : 2\nparm 3   : -1\n"},
  };
  // "fast" forks without re-running the program, which a user-mode emulator could not do.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EXIT((onStderr(), str_delete(c.s, c.start, c.count)), testing::ExitedWithCode(1), exactly(c.report))
        << "case " << i;
  }
}

TEST(StrRot47, ShiftsPrintablesOnly) {
  EXPECT_EQ(str_rot47("abc"), "234");
  EXPECT_EQ(str_rot47("!~ "), "PO ");
  EXPECT_EQ(str_rot47(str_rot47("Hello World")), "Hello World");
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string once = str_rot47(all);
  EXPECT_EQ(str_rot47(once), all);
  for (int c = 0; c < 256; ++c) {
    const auto got = static_cast<unsigned char>(once[static_cast<std::size_t>(c)]);
    if (c >= 33 && c <= 126) {
      EXPECT_EQ(got, 33 + ((c - 33 + 47) % 94)) << "byte " << c;
    } else {
      EXPECT_EQ(got, c) << "byte " << c;
    }
  }
}

TEST(StrSkipSet, MembersOrNonMembers) {
  ByteSet digits;
  for (char c = '0'; c <= '9'; ++c) digits.set(static_cast<unsigned char>(c));
  EXPECT_EQ(str_skip_set("12ab3", 1, true, digits), 3);
  EXPECT_EQ(str_skip_set("12ab3", 3, false, digits), 5);
  EXPECT_EQ(str_skip_set("123", 1, true, digits), 4);
  EXPECT_EQ(str_skip_set("", 1, true, digits), 1);
  EXPECT_EQ(str_skip_set("abc", 9, false, digits), 9);
  EXPECT_EQ(str_skip_set("1a", 0, true, digits), 2);
}

TEST(StrGetQuoted, TokensErrorsAndPositions) {
  struct Case {
    std::string s;
    int32_t start;
    std::string token;
    int32_t error, result;
  };
  const std::vector<Case> cases = {
      {" 'a''b' rest", 1, "a'b", 0, 8},
      {"'it''s'", 1, "it's", 0, 8},
      {"\"say 'hi' now\"", 1, "say 'hi' now", 0, 15},
      {"\"it's\"", 1, "", 2, 7},
      {"x'a'", 1, "", 1, 1},
      {"'", 1, "", 2, 2},
      {"", 1, "", 1, 1},
      {"   ", 1, "", 1, 4},
      {"''", 1, "", 0, 3},
      {"'a'b", 1, "a", 0, 4},
      {"ab 'c'", 4, "c", 0, 7},
      {"'\"'\"'", 1, "", 2, 6},
      {"'\"''\"'", 1, "\"''\"", 0, 7},  // inner level: no doubling, quotes stay
      {"\"'\"'\"", 1, "", 2, 6},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string token = "junk";
    int32_t error = -1;
    const int32_t result = str_get_quoted(cases[i].s, cases[i].start, token, error);
    EXPECT_EQ(token, cases[i].token) << "case " << i;
    EXPECT_EQ(error, cases[i].error) << "case " << i;
    EXPECT_EQ(result, cases[i].result) << "case " << i;
  }
}

TEST(StrGetQuoted, NestingLimitIs32Levels) {
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      const char q = i % 2 == 0 ? '\'' : '"';
      open += q;
      close.insert(close.begin(), q);
    }
    return open + "x" + close;
  };
  std::string token;
  int32_t error = -1;
  const std::string ok = nested(32);
  EXPECT_EQ(str_get_quoted(ok, 1, token, error), static_cast<int32_t>(ok.size()) + 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(token, ok.substr(1, ok.size() - 2));
  str_get_quoted(nested(33), 1, token, error);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(token, "");
}

TEST(StrDelimitTSL, ItemsWithQuotes) {
  struct Case {
    std::string s, sep, delim;
    TStringList items;
  };
  const std::vector<Case> cases = {
      {"a, 'b,c' ,d", ",", "'", {"a", "b,c", "d"}},
      {"a,,b,", ",", "'", {"a", "", "b", ""}},
      {"' x '", ",", "'", {" x "}},
      {"", ",", "'", {}},
      {"'a,b'", ",", "'", {"a,b"}},
      {"'", ",", "'", {""}},
      {",", ",", "'", {"", ""}},
      {"a", "", "'", {"a"}},
      {" 'a' ", "", "'", {"a"}},
      {"''a''", ",", "'", {"'a'"}},
      {"a'b,c'd,e", ",", "'", {"a'b,c'd", "e"}},
      {"3  abc", " ", "", {"3", "", "abc"}},
      {"1 uid-1", " ", "", {"1", "uid-1"}},
      {"'a' 'b'", " ", "", {"'a'", "'b'"}},
      {"x", ",", "", {"x"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TStringList list = {"stale"};
    str_delimit_TSL(cases[i].s, cases[i].sep, cases[i].delim, list);
    EXPECT_EQ(list, cases[i].items) << "case " << i;
  }
}

TStringList* gWatched = nullptr;
void reportCleared() {
  if (gWatched != nullptr && gWatched->empty()) std::fputs("cleared\n", stderr);
}

TEST(StrDelimitTSLDeathTest, MisuseReports) {
  // "fast" forks without re-running the program, which a user-mode emulator could not do.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT((onStderr(), str_delimit_TSL("a", ",", "'", nullptr)), testing::ExitedWithCode(1),
              exactly("str_delimit_TSL: unable to clear TStringList.\n"));
  const std::string tooLong = "str_delimite_TSL: separator and delimiter cannot be more than 1 character.\n";
  TStringList list = {"stale"};
  EXPECT_EXIT((onStderr(), str_delimit_TSL("a", ",,", "'", list)), testing::ExitedWithCode(1), exactly(tooLong));
  EXPECT_EXIT((onStderr(), str_delimit_TSL("a", ",", "''", list)), testing::ExitedWithCode(1), exactly(tooLong));
  // The list is cleared before the separator is checked.
  EXPECT_EXIT((onStderr(), gWatched = &list, std::atexit(reportCleared), str_delimit_TSL("a", ",,", "'", list)),
              testing::ExitedWithCode(1), exactly(tooLong + "cleared\n"));
}

}  // namespace
}  // namespace tarvex
