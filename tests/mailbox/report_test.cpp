// The summary line and the JSON object of a message, from its fields.
#include "mailbox/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/maildate.h"

namespace tarvex {
namespace {

// 5 March 2014 13:45:07 local time.
const TDateTime kDate = encodeDateTime(2014, 3, 5, (13 * 3600 + 45 * 60 + 7) / 86400.0);

ReportFields sample() {
  ReportFields f;
  f.uid = "0001a";
  f.number = 7;
  f.date = kDate;
  f.utcOffset = 60;
  f.from = "Jane <jane@example.com>";
  f.to = {"bob@example.com", "al@example.com"};
  f.subject = "Hello";
  return f;
}

TEST(ReportJson, StringsAreValidUtf8AndEscaped) {
  struct Case {
    std::string in;
    std::string json;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},  // kept
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\"\\u0085\\u009f\xC2\xA0\""},  // C1 escaped, NBSP kept
      {"caf\xE9!", "\"caf\xEF\xBF\xBD!\""},                        // Latin-1 byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // cut short at the end
      {"\xE2\x82x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},              // cut short before ASCII
      {"\x80\xBF\xFE\xFF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(jsonString(cases[i].in), cases[i].json) << "case " << i;
  }
}

TEST(ReportSummary, ControlsBecomeBlanks) {
  struct Case {
    std::string subject;
    std::string shown;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a\tb\nc\r\nd", "a b c  d"},
      {std::string("x\0y\x1b[31m\x7fz", 10), "x y [31m z"},
      {"\xC2\x9B" "1m \xC2\xA0", " 1m \xC2\xA0"},     // C1 as UTF-8 is one blank for its two bytes
      {"\x9B" "1m caf\xE9", " 1m caf\xE9"},            // a lone C1 byte too; other bytes stay
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ReportFields f = sample();
    f.subject = cases[i].subject;
    EXPECT_EQ(summaryLine(f), "0001a\t2014-03-05 13:45\tJane <jane@example.com>\t" + cases[i].shown + "\n")
        << "case " << i;
  }
  ReportFields f = sample();
  f.from = "a\tb";
  f.uid = "u\tv";
  EXPECT_EQ(summaryLine(f), "u v\t2014-03-05 13:45\ta b\tHello\n");
}

TEST(ReportLines, WholeLines) {
  const ReportFields f = sample();
  const std::string members = R"({"format": 1, "uid": "0001a", "number": 7, "date": "2014-03-05T13:45:07+01:00", )"
                              R"("from": "Jane <jane@example.com>", "to": ["bob@example.com", "al@example.com"], )"
                              R"("cc": [], "subject": "Hello")";
  EXPECT_EQ(jsonLine(f), members + "}\n");
  EXPECT_EQ(jsonLine(f, std::string("line 1\nline 2")), members + R"(, "text": "line 1\nline 2"})" + "\n");
  EXPECT_EQ(jsonLine(f, std::nullopt), members + R"(, "text": null})" + "\n");

  // No Date header: null in JSON, an empty field in the summary.
  ReportFields none;
  none.uid = "x";
  EXPECT_EQ(jsonLine(none), R"({"format": 1, "uid": "x", "number": 0, "date": null, "from": "", "to": [], )"
                            R"("cc": [], "subject": ""})"
                            "\n");
  EXPECT_EQ(summaryLine(none), "x\t\t\t\n");
}

TEST(ReportDates, LocalTimeWithItsOffset) {
  struct Case {
    TDateTime date;
    int offset;
    std::string iso;
    std::string summary;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {kDate, 0, "2014-03-05T13:45:07+00:00", "2014-03-05 13:45"},
      {kDate, 330, "2014-03-05T13:45:07+05:30", "2014-03-05 13:45"},
      {kDate, -570, "2014-03-05T13:45:07-09:30", "2014-03-05 13:45"},
      {encodeDateTime(2009, 1, 1, 0), -60, "2009-01-01T00:00:00-01:00", "2009-01-01 00:00"},
      {encodeDateTime(1980, 1, 1, 59.5 / 86400), 0, "1980-01-01T00:00:59+00:00", "1980-01-01 00:00"},
      {encodeDateTime(999, 12, 31, 0.5), 0, "0999-12-31T12:00:00+00:00", "0999-12-31 12:00"},
  };
  // clang-format on
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(isoDate(cases[i].date, cases[i].offset), cases[i].iso) << "case " << i;
    EXPECT_EQ(summaryDate(cases[i].date), cases[i].summary) << "case " << i;
  }
  EXPECT_EQ(summaryDate(0), "");
}

}  // namespace
}  // namespace tarvex
