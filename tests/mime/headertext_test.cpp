#include "mime/headertext.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mime/charset.h"

namespace tarvex {
namespace {

using namespace std::string_literals;

TEST(AfterFirstBeforeFirst, CutAtTheFirstOccurrence) {
  struct Case {
    std::string text, delimiter, after, before;
  };
  const std::vector<Case> cases = {
      {"a:b:c", ":", "b:c", "a"},
      {"abc", ":", "abc", "abc"},
      {"abc", "", "abc", "abc"},
      {"", ":", "", ""},
      {"a:", ":", "", "a"},
      {"key==v", "==", "v", "key"},
      {"a\0b\0c"s, "\0"s, "b\0c"s, "a"},
      {"A:a", "a", "", "A:"},  // exact bytes, no case folding
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(AfterFirst(cases[i].text, cases[i].delimiter), cases[i].after) << "case " << i;
    EXPECT_EQ(BeforeFirst(cases[i].text, cases[i].delimiter), cases[i].before) << "case " << i;
  }
}

TEST(UnfoldHeaderLine, JoinsContinuationsWithOneBlank) {
  struct Case {
    TStringList lines;
    std::string expected;
    std::size_t nextIndex;
  };
  const std::vector<Case> cases = {
      {{"Subject: Hello", " World", ""}, "Subject: Hello World", 2},
      {{"Subject: Hello", "\tWorld  ", ""}, "Subject: Hello World", 2},
      {{"Subject: Hello", "   big\tWorld", "", "body"}, "Subject: Hello big World", 2},
      {{"To: a,", "\"b\" <b@x>,", ":c", "=d", "X-Next: y"}, "To: a, \"b\" <b@x>, :c =d", 4},
      {{"Subject:\tA \t", "X: y"}, "Subject:\tA", 1},  // tabs of the first line stay
      {{"A: b", "   ", "c"}, "A: b", 2},               // a blank-only line is a continuation
      {{"", " x", ""}, "", 1},
      {{"A: b"}, "A: b", 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::size_t index = 0;
    EXPECT_EQ(UnfoldHeaderLine(cases[i].lines, index), cases[i].expected) << "case " << i;
    EXPECT_EQ(index, cases[i].nextIndex) << "case " << i;
  }
}

TEST(UnfoldHeaderLine, NeverTakesTheLastEntryAsAContinuation) {
  const TStringList lines = {"Subject: Hello", " World"};
  std::size_t index = 0;
  EXPECT_EQ(UnfoldHeaderLine(lines, index), "Subject: Hello");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(UnfoldHeaderLine(lines, index), " World");
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(UnfoldHeaderLine(lines, index), "");
  EXPECT_EQ(index, 2u);
}

TEST(NextListItem, SplitsOutsideQuotesOnly) {
  std::string text = "\"a, b\" <c>, d";
  EXPECT_EQ(NextListItem(text, ',', '"'), "\"a, b\" <c>");
  EXPECT_EQ(text, " d");
  EXPECT_EQ(NextListItem(text, ',', '"'), " d");
  EXPECT_EQ(text, "");
  EXPECT_EQ(NextListItem(text, ',', '"'), "");

  struct Case {
    std::string text, item, rest;
  };
  const std::vector<Case> cases = {
      {",a", "", "a"},
      {"a,,b", "a", ",b"},
      {"\"a, b", "\"a, b", ""},  // an unclosed quote runs to the end
      {"x=\"1;2\"; y", "x=\"1;2\"", " y"},
      {"a\"b;c\"d;e", "a\"b;c\"d", "e"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const char delimiter = i < 3 ? ',' : ';';
    std::string_view view = cases[i].text;
    EXPECT_EQ(NextListItem(view, delimiter, '"'), cases[i].item) << "case " << i;
    EXPECT_EQ(view, cases[i].rest) << "case " << i;
  }
}

TEST(DecodeEncodedWords, DecodesWordsIntoUtf8) {
  struct Case {
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"=?UTF-8?Q?a?=\t\r\n =?UTF-8?Q?b?=", "ab"},
      {"Re: =?UTF-8?B?w6k=?= x", "Re: \xC3\xA9 x"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
      {"x =?UTF-8?Q?a?= y =?UTF-8?Q?abc", "x a y =?UTF-8?Q?abc"},
      {"=?iso-8859-1?q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
      {"=?ISO-8859-1*fr?Q?=E9?=", "\xC3\xA9"},
      {"=?x-unknown?Q?=E9?=", "\xC3\xA9"},  // unknown names read as ISO-8859-1
      {"=?UTF-8?Q?a?=  tail", "a  tail"},
      {"  =?UTF-8?Q?a?=", "a"},
      {"=?UTF-8?QQ?abc?=", "=?UTF-8?QQ?abc?="},
      {"=?a?=b?Q?c?=", "=?a?=b?Q?c?="},
      {"=?UTF-8?Q?"
       "?=",
       ""},  // split so no trigraph is read
      {"=?UTF-8?B?w6k?==?UTF-8?B?w6k?=", "\xC3\xA9\xC3\xA9"},
      {"plain text, no words", "plain text, no words"},
      {"abc =?", "abc =?"},
      {"", ""},
      {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
  };
  // The Into form gives the same into storage that held something else, or the text itself.
  std::string reused(300, '#');
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(DecodeEncodedWords(cases[i].input, UTF_8), cases[i].expected) << "case " << i;
    decodeEncodedWordsInto(cases[i].input, UTF_8, reused);
    EXPECT_EQ(reused, cases[i].expected) << "case " << i;
    std::string self = cases[i].input;
    decodeEncodedWordsInto(self, UTF_8, self);
    EXPECT_EQ(self, cases[i].expected) << "case " << i;
  }
}

TEST(DecodeEncodedWords, IsLinearOnUnterminatedWords) {
  // Many "=?" with question marks but no end must not rescan the text per word.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "=?a?b?c ";
  EXPECT_EQ(DecodeEncodedWords(text, UTF_8), text);
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "=?UTF-8?Q?x?= ";
  EXPECT_EQ(DecodeEncodedWords(words, UTF_8), std::string(20000, 'x') + " ");
}

}  // namespace
}  // namespace tarvex
