// Cost of reading a fetched message: ParseMessage plus DecodeBody of the first text part.
//   Alternative/N:  a typical multipart/alternative message (header, quoted-printable text
//                   part, HTML part) of about N x 10 KB; time per message and per byte.
//   Depth/D:        multiparts nested D levels deep around one text part.
//   PrefixLines/K:  a multipart whose boundary is K bytes, with K delimiter-like lines each one
//                   byte shorter than the last; the time per byte stays flat as K grows.
//   PeakMemory/...: heap bytes in use at the peak of parsing and decoding a 10 MB message,
//                   against the bytes of its lines (counted by a replaced operator new).
// Run: scripts/bench bench_mimetree
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "mime/mimemess.h"

namespace {

// Heap accounting, on only while a peak is measured so the timings stay undisturbed. The
// balance is relative to the moment counting starts (frees of older blocks lower it).
bool gCounting = false;
long long gHeapBalance = 0;
long long gHeapPeak = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (gCounting) {
    gHeapBalance += static_cast<long long>(malloc_usable_size(p));
    if (gHeapBalance > gHeapPeak) gHeapPeak = gHeapBalance;
  }
  return p;
}

namespace {

// The replaced operator new above takes its memory from malloc, so free is the right match;
// g++ cannot see that once this is inlined into operator delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void release(void* p) noexcept {
  if (p == nullptr) return;
  if (gCounting) gHeapBalance -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop

}  // namespace

void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace tarvex {
namespace {

constexpr std::size_t kTenKB = 10 * 1024;
constexpr std::size_t kTenMB = 10 * 1024 * 1024;

std::size_t textBytes(const TStringList& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  return n;
}

void addHeader(TStringList& lines, const std::string& contentType) {
  // clang-format off
  lines.insert(lines.end(), {
      "Return-Path: <alice@example.org>",
      "Received: from mx.example.org (mx.example.org [192.0.2.1])",
      "\tby pop.example.net with ESMTPS id 4F2x; Tue, 15 Jan 2019 10:20:31 +0100",
      "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.org>",
      "To: \"Doe, John\" <john@example.net>, ann@example.net",
      "Cc: team@example.net",
      "Subject: =?ISO-8859-1?Q?Re:_Sitzung_am_Donnerstag_=E4ndert_sich?=",
      "Date: Tue, 15 Jan 2019 10:20:30 +0100",
      "Message-ID: <20190115102030.4F2x@example.org>",
      "X-Mailer: Example Mail 3.1",
      "MIME-Version: 1.0",
      "Content-Type: " + contentType,
      "",
  });
  // clang-format on
}

// Quoted-printable prose, about bytes long, in 76-byte lines with soft breaks.
void addQuotedPrintable(TStringList& lines, std::size_t bytes) {
  const std::string line = "Die Sitzung am Donnerstag beginnt um zehn Uhr im gro=C3=9Fen Saal, bit=";
  for (std::size_t n = 0; n < bytes; n += line.size() + 1) lines.push_back(line);
  lines.push_back("te p=C3=BCnktlich.");
}

void addHtml(TStringList& lines, std::size_t bytes) {
  lines.push_back("<html><head><title>Sitzung</title></head><body>");
  const std::string line = "<p>Die Sitzung am <b>Donnerstag</b> beginnt um zehn Uhr im gro&szlig;en Saal.</p>";
  for (std::size_t n = 0; n < bytes; n += line.size() + 1) lines.push_back(line);
  lines.push_back("</body></html>");
}

TStringList alternativeMessage(std::size_t bytes) {
  TStringList lines;
  addHeader(lines, "multipart/alternative; boundary=\"=_alt_4F2x\"");
  lines.push_back("This is a multi-part message in MIME format.");
  lines.push_back("--=_alt_4F2x");
  lines.push_back("Content-Type: text/plain; charset=UTF-8");
  lines.push_back("Content-Transfer-Encoding: quoted-printable");
  lines.push_back("");
  addQuotedPrintable(lines, bytes * 2 / 5);
  lines.push_back("--=_alt_4F2x");
  lines.push_back("Content-Type: text/html; charset=UTF-8");
  lines.push_back("Content-Transfer-Encoding: 8bit");
  lines.push_back("");
  addHtml(lines, bytes / 2);
  lines.push_back("--=_alt_4F2x--");
  return lines;
}

TStringList nestedMessage(int depth) {
  TStringList lines;
  addHeader(lines, "multipart/mixed; boundary=\"lvl0x\"");
  for (int i = 0; i < depth; ++i) {
    lines.push_back("--lvl" + std::to_string(i) + "x");
    if (i + 1 < depth) {
      lines.push_back("Content-Type: multipart/mixed; boundary=\"lvl" + std::to_string(i + 1) + "x\"");
      lines.push_back("");
    }
  }
  lines.push_back("Content-Type: text/plain; charset=ISO-8859-1");
  lines.push_back("");
  lines.push_back("The innermost text, caf\xe9.");
  for (int i = depth - 1; i >= 0; --i) lines.push_back("--lvl" + std::to_string(i) + "x--");
  return lines;
}

// The part the find action searches: the first part without sub-parts, if it is text.
const TMimePart* firstTextPart(const TMimePart& root) {
  const TMimePart* part = &root;
  while (part->SubPartCount() > 0) part = part->SubPart(0);
  return part->PrimaryCode() == MP_TEXT ? part : nullptr;
}

void readMessage(TMimeMess& mess, const TStringList& lines) {
  mess.ClearMessage();
  mess.Lines() = lines;
  mess.ParseMessage();
  auto* text = const_cast<TMimePart*>(firstTextPart(mess.MessagePart()));
  if (text != nullptr) {
    text->DecodeBody();
    benchmark::DoNotOptimize(text->DecodedLines().data());
  }
  benchmark::DoNotOptimize(mess.Header().Subject.data());
}

// Times readMessage on lines, with the message's size and the time per byte beside it.
void timeReading(benchmark::State& state, const TStringList& lines) {
  const std::size_t bytes = textBytes(lines);
  TMimeMess mess;
  for (auto _ : state) readMessage(mess, lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["msg_bytes"] = static_cast<double>(bytes);
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Alternative(benchmark::State& state) {
  timeReading(state, alternativeMessage(kTenKB * static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_Alternative)->Arg(1)->Arg(10)->Arg(100);

void BM_Depth(benchmark::State& state) {
  const TStringList lines = nestedMessage(static_cast<int>(state.range(0)));
  const std::size_t bytes = textBytes(lines);
  TMimeMess mess;
  for (auto _ : state) readMessage(mess, lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["msg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Depth)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_PrefixLines(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  TStringList lines = {"Content-Type: multipart/mixed; boundary=\"" + std::string(k, 'a') + "\"", ""};
  for (std::size_t n = k; n > 0; --n) lines.push_back("--" + std::string(n - 1, 'a'));
  lines.push_back("--" + std::string(k, 'a') + "--");
  timeReading(state, lines);
}
BENCHMARK(BM_PrefixLines)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Heap in use at the peak of ParseMessage plus DecodeBody, beyond the message's own Lines.
void measurePeak(benchmark::State& state, const TStringList& lines) {
  const std::size_t bytes = textBytes(lines);
  double extra = 0;
  double linesHeap = 0;
  for (auto _ : state) {
    TMimeMess mess;
    gHeapBalance = gHeapPeak = 0;
    gCounting = true;
    mess.Lines() = lines;
    linesHeap = static_cast<double>(gHeapBalance);
    gHeapPeak = gHeapBalance = 0;
    mess.ParseMessage();
    auto* text = const_cast<TMimePart*>(firstTextPart(mess.MessagePart()));
    if (text != nullptr) text->DecodeBody();
    gCounting = false;
    extra = static_cast<double>(gHeapPeak);
  }
  state.counters["msg_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["lines_heap_MB"] = linesHeap / 1e6;
  state.counters["peak_extra_MB"] = extra / 1e6;
  state.counters["peak_extra_x_msg"] = extra / static_cast<double>(bytes);
}

void BM_PeakMemory_Attachment(benchmark::State& state) {
  // A short text part and a base64 attachment filling 10 MB.
  TStringList lines;
  addHeader(lines, "multipart/mixed; boundary=\"=_mix\"");
  lines.insert(
      lines.end(),
      {"--=_mix", "Content-Type: text/plain; charset=ISO-8859-1", "", "See the attached report, caf\xe9.", "--=_mix",
       "Content-Type: application/pdf; name=\"report.pdf\"", "Content-Transfer-Encoding: base64", ""});
  const std::string b64(76, 'Q');
  for (std::size_t n = 0; n < kTenMB; n += b64.size() + 1) lines.push_back(b64);
  lines.push_back("--=_mix--");
  measurePeak(state, lines);
}
BENCHMARK(BM_PeakMemory_Attachment)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PeakMemory_Text(benchmark::State& state) {
  // One 10 MB quoted-printable text part, decoded whole; arg 1 labels it ISO-8859-1, so it is
  // also converted to UTF-8, arg 0 labels it UTF-8, which passes unconverted.
  TStringList lines;
  addHeader(lines, state.range(0) ? "text/plain; charset=ISO-8859-1" : "text/plain; charset=UTF-8");
  lines.back() = "Content-Transfer-Encoding: quoted-printable";
  lines.push_back("");
  addQuotedPrintable(lines, kTenMB);
  measurePeak(state, lines);
}
BENCHMARK(BM_PeakMemory_Text)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvex

BENCHMARK_MAIN();
