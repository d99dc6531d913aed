#include "strtools/packedlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarvex {
namespace {

TEST(PackedLines, HoldsLinesAsGiven) {
  // Empty lines, a line of NUL and high bytes, and lines filled in place.
  PackedLines lines;
  EXPECT_TRUE(lines.empty());
  lines.push_back("first");
  lines.push_back("");
  lines.push_back(std::string_view("\0\xff", 2));
  std::string& text = lines.openLine();
  text += "in ";
  text += "place";
  EXPECT_EQ(lines.size(), 3u) << "an open line is not a line yet";
  EXPECT_EQ(lines.openText(), "in place");
  lines.closeLine();
  lines.openLine() += "dropped";
  lines.dropOpenLine();
  const TStringList want = {"first", "", std::string("\0\xff", 2), "in place"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(lines.toStringList(), want);
  EXPECT_EQ(lines.text(), std::string_view("first\n\n\0\xff\nin place\n", 19));
  EXPECT_EQ(lines.joined(1, 3), std::string_view("\n\0\xff\n", 4));
  EXPECT_EQ(lines.joined(3, 4), "in place\n");
  EXPECT_EQ(lines.joined(2, 2), "");
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines.back(), "in place");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 1);
  EXPECT_EQ(lines.end() - lines.begin(), 4);

  lines.pop_back();
  EXPECT_EQ(lines, (TStringList{"first", "", std::string("\0\xff", 2)}));
  EXPECT_NE(lines, (TStringList{"first", ""}));
  EXPECT_NE(lines, (TStringList{"first", "x", std::string("\0\xff", 2)}));
  // Same bytes, cut elsewhere, are other lines.
  PackedLines a(TStringList{"ab", "c"});
  PackedLines b(TStringList{"a", "bc"});
  EXPECT_NE(a, b);
  EXPECT_EQ(a, PackedLines(TStringList{"ab", "c"}));
}

TEST(PackedLines, CutEachKeepsThePartOfEveryLineInPlace) {
  // Parts at the start, the end, the middle, empty and whole; the text after shows each
  // moved part followed by its LF and nothing left behind.
  PackedLines lines(TStringList{"1 abc", "", "22 x", "whole", "mid dle x"});
  const std::size_t capacity = lines.capacityBytes();
  std::size_t i = 0;
  lines.cutEach([&i](std::string_view line) {
    switch (i++) {
      case 0: return line.substr(2);
      case 1: return line;
      case 2: return line.substr(0, 0);
      case 3: return line;
      default: return line.substr(1, 5);
    }
  });
  EXPECT_EQ(lines, (TStringList{"abc", "", "", "whole", "id dl"}));
  EXPECT_EQ(lines.text(), "abc\n\n\nwhole\nid dl\n");
  EXPECT_EQ(lines.capacityBytes(), capacity) << "nothing allocated";
  lines.push_back("after");
  EXPECT_EQ(lines.back(), "after");
}

TEST(PackedLines, RefillingReusesAndReleasingSlackGivesBack) {
  PackedLines lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(std::string(100, 'x'));
  const std::string_view before = lines[0];
  lines.clear();
  EXPECT_TRUE(lines.empty());
  lines.push_back(std::string(100, 'y'));
  EXPECT_EQ(lines[0].data(), before.data()) << "clear keeps the buffer";
  EXPECT_EQ(lines, TStringList{std::string(100, 'y')});

  // Over the kept size and mostly unused: given back; within either bound: kept.
  const std::size_t grown = lines.capacityBytes();
  EXPECT_GE(grown, 100000u);
  lines.releaseSlack(1 << 20, 4);
  EXPECT_EQ(lines.capacityBytes(), grown);
  lines.releaseSlack(1000, 4);
  EXPECT_LT(lines.capacityBytes(), 1000u);
  EXPECT_EQ(lines, TStringList{std::string(100, 'y')});
  lines.assign(TStringList{"a", "b"});
  EXPECT_EQ(lines, (TStringList{"a", "b"}));

  PackedLines other(TStringList{"other"});
  lines.swap(other);
  EXPECT_EQ(lines, TStringList{"other"});
  EXPECT_EQ(other, (TStringList{"a", "b"}));
}

}  // namespace
}  // namespace tarvex
