#include "mime/delimiterindex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using Indexes = std::vector<std::size_t>;

// What the index must give: every line that begins with "--" + boundary, in order.
Indexes scan(const TStringList& lines, std::string_view boundary) {
  const std::string prefix = "--" + std::string(boundary);
  Indexes out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, prefix.size(), prefix) == 0) out.push_back(i);
  }
  return out;
}

TEST(DelimiterIndex, FindsTheLinesOfEachBoundary) {
  // Boundaries that are prefixes of one another, a long shared run, bytes above 0x7F, lines
  // that are only dashes, and boundaries that no line or only part of a line carries.
  const TStringList lines = {
      "--b",                    // 0
      "text",                   // 1
      "--b1",                   // 2
      "--b12 trailing",         // 3
      "--",                     // 4
      "-b",                     // 5
      "--b1--",                 // 6
      "--=_long_shared_run_A",  // 7
      "--=_long_shared_run_B",  // 8
      "--\xe9t\xe9",            // 9
      "--b",                    // 10
      "---",                    // 11
      " --b",                   // 12
  };
  const struct {
    std::string_view boundary;
    Indexes want;
  } cases[] = {
      {"", {0, 2, 3, 4, 6, 7, 8, 9, 10, 11}},
      {"b", {0, 2, 3, 6, 10}},
      {"b1", {2, 3, 6}},
      {"b12", {3}},
      {"b1--", {6}},
      {"b123", {}},
      {"=_long_shared_run_", {7, 8}},
      {"=_long_shared_run_B", {8}},
      {"=_long_shared_run_C", {}},
      {"=_long", {7, 8}},
      {"=_lonG", {}},
      {"\xe9t\xe9", {9}},
      {"\xe9", {9}},
      {"-", {11}},
      {"B", {}},
      {"c", {}},
      {"b12 trailing and more", {}},
  };
  // One index answers every boundary, in any order, as a fresh one would.
  const PackedLines packed(lines);
  DelimiterIndex shared(packed);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(shared.find(cases[i].boundary), cases[i].want) << i;
    DelimiterIndex fresh(packed);
    EXPECT_EQ(fresh.find(cases[i].boundary), cases[i].want) << i;
  }
  for (std::size_t i = std::size(cases); i-- > 0;) EXPECT_EQ(shared.find(cases[i].boundary), cases[i].want) << i;
}

TEST(DelimiterIndex, AgreesWithAPlainScan) {
  // Few distinct bytes, so lines share long prefixes and nodes split at every depth.
  std::mt19937 rng(7);
  const std::string alphabet = "-ab\x80";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 9);
  for (int round = 0; round < 50; ++round) {
    TStringList lines(40);
    for (std::string& line : lines) {
      line = round % 2 == 0 ? "--" : "";
      for (std::size_t n = length(rng); n > 0; --n) line += alphabet[pick(rng)];
    }
    const PackedLines packed(lines);
    DelimiterIndex index(packed);
    for (int probe = 0; probe < 40; ++probe) {
      std::string boundary;
      for (std::size_t n = length(rng) / 2; n > 0; --n) boundary += alphabet[pick(rng)];
      ASSERT_EQ(index.find(boundary), scan(lines, boundary)) << round << " '" << boundary << "'";
    }
  }
}

TEST(DelimiterIndex, NoLinesOrNoDelimiters) {
  const PackedLines none;
  DelimiterIndex empty(none);
  EXPECT_TRUE(empty.find("").empty());
  EXPECT_TRUE(empty.find("b").empty());
  const PackedLines plain(TStringList{"a", "-", "b--"});
  DelimiterIndex noDashes(plain);
  EXPECT_TRUE(noDashes.find("").empty());
  EXPECT_TRUE(noDashes.find("-").empty());
}

}  // namespace
}  // namespace tarvex
