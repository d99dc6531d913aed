// Allocations of the MIME reader once a walk has warmed up: reading a message into a reused
// message object may cost a fixed number of allocations per message and per part, but none
// per line and none per header field.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "mime/charset.h"
#include "mime/mimemess.h"
#include "support/measurable.h"

namespace {

bool gCounting = false;
std::size_t gAllocations = 0;
std::size_t gLargest = 0;  // the largest block asked for while counting
std::size_t gLive = 0;     // bytes held in blocks from operator new
std::size_t gPeak = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (gCounting) {
    ++gAllocations;
    if (size > gLargest) gLargest = size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    gLive += malloc_usable_size(p);
    gPeak = std::max(gPeak, gLive);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  gLive -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  gLive -= malloc_usable_size(p);
  std::free(p);
}

namespace tarvex {
namespace {

// A multipart/alternative message with `fields` unknown and folded header fields beside the
// usual ones, and `lines` lines in each of its two text parts.
TStringList message(int fields, int lines) {
  TStringList m = {"From: \"Ann Example\" <ann@example.org>",
                   "To: bob@example.org, \"Carl, the second\" <carl@example.org>",
                   "Subject: =?UTF-8?Q?caf=C3=A9?= and a subject long enough for the heap",
                   "Date: Tue, 15 Jan 2019 10:20:30 +0000",
                   "Message-ID: <1234.5678@mail.example.org>",
                   "MIME-Version: 1.0",
                   "Content-Type: multipart/alternative;",
                   "\tboundary=\"=_boundary_long_enough_for_the_heap\""};
  for (int i = 0; i < fields; ++i) {
    m.push_back("Received: from host" + std::to_string(i) + ".example.net (host.example.net [192.0.2.1])");
    m.push_back("\tby mx.example.org with ESMTPS id 0123456789; Tue, 15 Jan 2019 10:20:30 +0000");
    m.push_back("X-Custom-" + std::to_string(i) + ": a value long enough not to fit a short string");
  }
  m.push_back("");
  m.push_back("--=_boundary_long_enough_for_the_heap");
  m.push_back("Content-Type: text/plain; charset=utf-8");
  m.push_back("Content-Transfer-Encoding: quoted-printable");
  m.push_back("");
  for (int i = 0; i < lines; ++i)
    m.push_back("Body text long enough to need the heap, caf=C3=A9, line " + std::to_string(i));
  m.push_back("--=_boundary_long_enough_for_the_heap");
  m.push_back("Content-Type: text/html; charset=utf-8");
  m.push_back("");
  for (int i = 0; i < lines; ++i)
    m.push_back("<p>Body text long enough to need the heap, line " + std::to_string(i) + "</p>");
  m.push_back("--=_boundary_long_enough_for_the_heap--");
  return m;
}

std::size_t allocationsToRead(TMimeMess& mess, const TStringList& lines) {
  gAllocations = 0;
  gCounting = true;
  mess.ClearMessage();
  mess.Lines() = lines;
  mess.ParseMessage();
  std::int32_t parts = 0;
  for (std::int32_t i = 0; i < mess.MessagePart().SubPartCount(); ++i) {
    mess.MessagePart().SubPart(i)->DecodeBody();
    ++parts;
  }
  gCounting = false;
  EXPECT_EQ(parts, 2);
  return gAllocations;
}

TEST(MimeAllocations, NoneForEachLineOrHeaderField) {
  const TStringList small = message(2, 20);
  const TStringList large = message(40, 400);
  TMimeMess mess;
  // The first (large) message grows the storage the later ones reuse.
  allocationsToRead(mess, large);
  const std::size_t forSmall = allocationsToRead(mess, small);
  const std::size_t forLarge = allocationsToRead(mess, large);
  EXPECT_EQ(forLarge, forSmall) << "20 times the lines and header fields";
}

TEST(MimeAllocations, ConversionBuffersStayNearTheText) {
  // Through the converter, the pivot takes four bytes a character; the UTF-8 written from it
  // needs no more room than the pivot, whatever the pivot's size.
  std::string text;
  for (int i = 0; i < 64 * 1024; ++i) text += "\xF0\xD2\xC9\xD7\xC5\xD4 ";  // KOI8-R letters and a blank
  gLargest = 0;
  gCounting = true;
  const std::string utf8 = TranscodeText(text, KOI8_R, UTF_8);
  gCounting = false;
  EXPECT_EQ(utf8.substr(0, 13), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ");
  EXPECT_LE(gLargest, 4 * text.size() + 64) << "for a text of " << text.size() << " bytes";
}

TEST(MimeAllocations, ConvertedTextsCostTheirInputAndOutput) {
  // A large text through both converter stages holds, beside itself, its output and small
  // buffers: no whole pivot of four bytes a character, no output sized for the worst case.
  if (!test::peakMemoryMeasurable()) GTEST_SKIP() << "peak heap is not measurable here";
  struct Case {
    TMimeChar from;
    std::string line;
  };
  const Case cases[] = {
      {CP1252,
       "Der Bericht f\xFCr das n\xE4"
       "chste Quartal \x93liegt\x94 bei \x96 100 \x80.\r\n"},
      {SHIFT_JIS, "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x81\x81\x5B\x83\x8B text\r\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    while (text.size() < 8 * 1024 * 1024) text += c.line;
    const std::size_t before = gLive;
    gPeak = gLive;
    const std::string out = TranscodeText(text, c.from, UTF_8);
    const std::size_t extra = gPeak - before;
    EXPECT_TRUE(out.starts_with(c.from == CP1252 ? "Der Bericht f\xC3\xBCr" : "\xE6\x97\xA5\xE6\x9C\xAC"));
    // The output, with room for a guess of its size a little over, and the fixed buffers.
    EXPECT_LE(extra, out.size() + out.size() / 8 + 1024 * 1024)
        << CharsetToName(c.from) << ": " << extra << " bytes beside a text of " << text.size() << " bytes, output "
        << out.size();
  }
}

}  // namespace
}  // namespace tarvex
