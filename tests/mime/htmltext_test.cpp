// The text a reader shows for HTML, from fragments with the lines they must give.
#include "mime/htmltext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "mime/htmlreferences.h"

namespace tarvex {
namespace {

struct Case {
  const char* html;
  const char* text;  // lines joined by LF
};

void expectReadings(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(htmlReaderText(cases[i].html), cases[i].text) << "case " << i << ": " << cases[i].html;
  }
}

TEST(HtmlReaderText, TagsAndLines) {
  // clang-format off
  expectReadings({
      {"Our <b>big</b> sale",                          "Our big sale"},
      {"<p>one</p><p>two</p>",                         "one\ntwo"},
      {"a<br>b<br/>c<BR >d",                           "a\nb\nc\nd"},
      {"phrase split\r\nover two lines",               "phrase split over two lines"},
      {"  \t lead and\f\ftrail  \n",                   "lead and trail"},
      {"<div><div>  </div></div>x",                    "x"},
      {"<h1>Title</h1><ul><li>a<li>b</ul>",            "Title\na\nb"},
      {"<table><tr><td>Qty</td><td>2</td></tr><tr><th>Sum</th><td>9</td></table>", "Qty 2\nSum 9"},
      {"<td>a</td><td>b</td>",                         "a b"},
      {"one<span>two</span>three",                     "onetwothree"},
      {"<pre>  keep   this\n  and this</pre>after",    "  keep   this\n  and this\nafter"},
      {"<a href=\"http://x/a>b\" title='q>r'>link</a>", "link"},
      {"<img alt=\"hidden words\">shown",              "shown"},
      {"<a b=c>d</a e=f>",                             "d"},
      {"<a =\">\" b>x",                                "\" b>x"},
      {"1 < 2 and 3 <> 4 <3",                          "1 < 2 and 3 <> 4 <3"},
      {"</>gone</ x>seen",                             "goneseen"},
      {"<!DOCTYPE html><?xml x?>text",                 "text"},
      {"<svg><![CDATA[x]]>y</svg>",                    "y"},
      {"a<wbr>b</unknownelementname>c",                "abc"},
  });
  // clang-format on
}

TEST(HtmlReaderText, HiddenContent) {
  // clang-format off
  expectReadings({
      {"<head><title>Subject</title><style>p{}</style></head><body>body</body>", "body"},
      {"a<script>if (x < y) document.write('</b>')</script>b",              "ab"},
      {"a<script>x</scripty></SCRIPT >b",                                   "ab"},
      {"<style>never closed <p>text",                                       ""},
      {"<template><p>inner<template>deeper</template>still</template>out",  "out"},
      {"a <template><p>x</template>b <template><br></template>",            "a b"},
      {"x<template>never closed <b>text",                                   "x"},
      {"<template><pre></template>a    b",                                  "a b"},
      {"<pre><template></pre></template>x    y",                            "x    y"},
      {"x<!-- a comment -->y<!---->z<!-->w<!--->v",                         "xyzwv"},
      {"x<!-- a -- b --!>y",                                                "xy"},
      {"<textarea>a &lt; <b></textarea>",                                   "a < <b>"},
      {"<xmp><b>&amp;</b></xmp>",                                           "<b>&amp;</b>"},
      {"<plaintext></plaintext><b>",                                        "</plaintext><b>"},
  });
  // clang-format on
}

TEST(HtmlReaderText, CutOffMarkup) {
  // clang-format off
  expectReadings({
      {"text<a href=\"unclosed",   "text"},
      {"text<p class=x",          "text"},
      {"text<!-- open comment",   "text"},
      {"text<!DOCTYPE",           "text"},
      {"text</",                  "text</"},
      {"text<",                   "text<"},
      {"text&am",                 "text&am"},
      {"text&#",                  "text&#"},
  });
  // clang-format on
}

TEST(HtmlReaderText, CharacterReferences) {
  // clang-format off
  expectReadings({
      {"caf&eacute; caf&#233; caf&#xE9; caf&#Xe9",         "caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9"},
      {"&lt;&gt;&amp;&quot;&apos;",                         "<>&\"'"},
      {"&CounterClockwiseContourIntegral;",                 "\xE2\x88\xB3"},
      {"&nGt; &fjlig;",                                     "\xE2\x89\xAB\xE2\x83\x92 fj"},
      {"&Afr;",                                             "\xF0\x9D\x94\x84"},
      // Legacy names read without the semicolon, the longest one that fits; others do not.
      {"&copy2026 &ampx &notit; &notin; &eacutex",          "\xC2\xA9" "2026 &x \xC2\xACit; \xE2\x88\x89 \xC3\xA9x"},
      {"&hellip &hellip; &Eacute",                          "&hellip \xE2\x80\xA6 \xC3\x89"},
      {"&nosuchname; & &; &#; &#x; &#xg",                   "&nosuchname; & &; &#; &#x; &#xg"},
      {"&#0; &#x110000; &#xD800; &#99999999999999999999;",  "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#128;&#x99;&#150;&#x81;",                          "\xE2\x82\xAC\xE2\x84\xA2\xE2\x80\x93\xC2\x81"},
      {"&#x1F600;",                                         "\xF0\x9F\x98\x80"},
      {"<a title=\"&eacute;\">x</a>",                       "x"},
  });
  // clang-format on
}

TEST(HtmlReaderText, NoBreakSpaces) {
  // clang-format off
  expectReadings({
      {"a&nbsp;b&nbsp&nbsp;c",               "a b c"},
      {"a\xC2\xA0\xC2\xA0" "b",              "a b"},
      {"&nbsp; lead&NonBreakingSpace;",      "lead"},
      {"a&#160;b&#xa0;c&#32;d&#9;e&Tab;f&NewLine;g", "a b c d e f g"},
      {"<pre>a&NewLine;b</pre>",             "a\nb"},
      {"\xC2" "x",                           "\xC2" "x"},
  });
  // clang-format on
}

// Plain text is copied in blocks up to the first byte that needs a look of its own: wherever
// such a byte falls in a block, the text is the same.
TEST(HtmlReaderText, TextAroundBlockEdges) {
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string lead(k, 'a');
    const std::string html = lead +
                             "  b \r\n c&amp;d<i>e</i>\xC2\xA0"
                             "f&lt;&lt;&nosuch;&nosuch;&lt;   ";
    const std::string text = lead + (k > 0 ? " " : "") + "b c&de f<<&nosuch;&nosuch;<";
    EXPECT_EQ(htmlReaderText(html), text) << k;
  }
}

// The lowered reading folds ASCII capitals, wherever they come from, and no other byte.
TEST(HtmlReaderText, LoweredReading) {
  // clang-format off
  const std::vector<Case> cases = {
      {"Our <B>BIG</B> Sale",                             "our big sale"},
      {"&Eacute;T&#65;&#x42;&LT;&Tab;X",                  "\xC3\x89tab< x"},
      {"\xC3\x84\xC3\x9C NO\xC2\xA0" "CHANGE \xCE\x91",          "\xC3\x84\xC3\x9C no change \xCE\x91"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{ abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz@[`{ abcdefghijklmnopqrstuvwxyz"},
      {"<PRE>A  B\nC</PRE><TEXTAREA>D&AMP;E</TEXTAREA>",  "a  b\nc\nd&e"},
  };
  // clang-format on
  HtmlTextReader reader;
  for (const Case& c : cases) EXPECT_EQ(reader.readLowered(c.html), c.text) << c.html;
}

// Deep nesting and long runs of markup cost no stack and keep the text small.
TEST(HtmlReaderText, LargeHostileInput) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div><b>";
  html += "deep";
  EXPECT_EQ(htmlReaderText(html), "deep");
  std::string refs;
  for (int i = 0; i < 100000; ++i) refs += "&nGt;";
  const std::string text = htmlReaderText(refs);
  EXPECT_LE(text.size(), refs.size() * 6 / 5);
  EXPECT_EQ(text.substr(0, 6), "\xE2\x89\xAB\xE2\x83\x92");
}

// The generated table: sorted, so the binary search finds every name, and offsets within the
// blobs.
TEST(HtmlReferences, TableIsSortedAndWhole) {
  using namespace html_detail;
  ASSERT_EQ(kNamedReferenceCount, 2125u);
  std::size_t legacy = 0;
  std::string previous;
  for (std::size_t i = 0; i < kNamedReferenceCount; ++i) {
    const NamedReference& r = kNamedReferences[i];
    const auto first = std::upper_bound(kNamedReferenceStarts, kNamedReferenceStarts + ('z' - 'A' + 2), i);
    const std::string name = static_cast<char>('A' + (first - kNamedReferenceStarts) - 1) + std::string(nameRest(r));
    EXPECT_LT(previous, name) << i;
    EXPECT_FALSE(referenceValue(r).empty()) << name;
    if ((r.value & kLegacyName) != 0) ++legacy;
    previous = name;
  }
  EXPECT_EQ(kNamedReferenceCount + legacy, 2231u);
}

}  // namespace
}  // namespace tarvex
