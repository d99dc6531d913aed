// TranscodeText speed: 1 MiB from a single-byte table charset, plain ASCII, UTF-16 and
// Shift_JIS into UTF-8, and short texts such as the payload of an encoded word. "per_byte" is
// the time per input byte; the time column is the time per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mime/charset.h"
#include "mime/charset_converter.h"

namespace {

using namespace tarvex;

constexpr std::size_t kMiB = 1 << 20;

// Latin-1 style prose: mostly ASCII with an accented letter every 20 bytes or so.
std::string typicalText(std::size_t size) {
  static const char kSample[] =
      "Der Bericht f\xFCr das n\xE4"
      "chste Quartal liegt bei, bitte "
      "pr\xFC"
      "fen Sie die Zahlen bis Mittwoch. Gr\xFC\xDF"
      "e, Ren\xE9\n";
  std::string out;
  while (out.size() < size) out += kSample;
  out.resize(size);
  return out;
}

// Every byte 0x80 or above: the worst case for a table decoder.
std::string highBytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(0x80 | (x >> 24));
  }
  return out;
}

void report(benchmark::State& state, std::size_t bytesPerCall) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerCall);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["per_byte"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void transcode(benchmark::State& state, const std::string& text, TMimeChar from, bool external) {
  const charset_detail::ConverterOverride use(external ? charset_detail::converter() : nullptr);
  for (auto _ : state) {
    std::string out = TranscodeText(text, from, UTF_8);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, text.size());
}

void BM_BuiltinTable_Typical(benchmark::State& state) {
  transcode(state, typicalText(kMiB), static_cast<TMimeChar>(state.range(0)), false);
}
BENCHMARK(BM_BuiltinTable_Typical)->Arg(ISO_8859_1)->Arg(CP1252)->Arg(KOI8_R)->Unit(benchmark::kMicrosecond);

void BM_BuiltinTable_AllHigh(benchmark::State& state) {
  transcode(state, highBytes(kMiB), static_cast<TMimeChar>(state.range(0)), false);
}
BENCHMARK(BM_BuiltinTable_AllHigh)->Arg(ISO_8859_1)->Arg(CP1252)->Arg(KOI8_R)->Unit(benchmark::kMicrosecond);

// The same text through the C library's converter, for comparison.
void BM_External_Typical(benchmark::State& state) {
  transcode(state, typicalText(kMiB), static_cast<TMimeChar>(state.range(0)), true);
}
BENCHMARK(BM_External_Typical)->Arg(CP1252)->Arg(CP895)->Unit(benchmark::kMicrosecond);

// Plain ASCII under a single-byte label, which is returned without converting.
void BM_Ascii(benchmark::State& state) {
  std::string text = typicalText(kMiB);
  for (char& c : text) c = static_cast<char>(c & 0x7F);
  transcode(state, text, CP1252, true);
}
BENCHMARK(BM_Ascii)->Unit(benchmark::kMicrosecond);

// The same prose in 16-bit units: argument 1 through the converter, 0 built in.
void BM_Utf16(benchmark::State& state) {
  std::string text;
  for (const char c : typicalText(kMiB / 2)) {
    text += '\0';
    text += c;
  }
  transcode(state, text, UTF_16, state.range(0) != 0);
}
BENCHMARK(BM_Utf16)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Japanese prose with the odd ASCII word, a wave dash and a character only CP932 has, which the
// wider reading stands in for: the narrow converter is taken over every 40 bytes.
void BM_ShiftJis(benchmark::State& state) {
  static const std::string kSample =
      "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x81\x81\x5B\x83\x8B mail "
      "\x82\xF0\x93\xC7\x82\xDE\x81\x42\x87\x40\x81\x60\n";
  std::string text;
  while (text.size() < kMiB) text += kSample;
  transcode(state, text, SHIFT_JIS, true);
}
BENCHMARK(BM_ShiftJis)->Unit(benchmark::kMicrosecond);

// A short text, as in a Subject's encoded word: here the fixed cost per call dominates.
void BM_ShortText(benchmark::State& state) { transcode(state, typicalText(40), CP1252, state.range(0) != 0); }
BENCHMARK(BM_ShortText)->Arg(0)->Arg(1);

// Short texts through the C library's converter, as encoded words arrive one after another.
void BM_ShortExternal(benchmark::State& state) {
  static const std::string kJapanese = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x81\x81\x5B\x83\x8B";
  static const std::string kCyrillic = "\xF0\xD2\xC9\xD7\xC5\xD4 \xCD\xC9\xD2";
  const auto cs = static_cast<TMimeChar>(state.range(0));
  transcode(state, cs == SHIFT_JIS ? kJapanese : cs == KOI8_R ? kCyrillic : typicalText(40), cs, true);
}
BENCHMARK(BM_ShortExternal)->Arg(SHIFT_JIS)->Arg(KOI8_R)->Arg(ISO_8859_1);

// Copying the input once: the least any conversion must do.
void BM_CopyBaseline(benchmark::State& state) {
  const std::string text = typicalText(kMiB);
  for (auto _ : state) {
    std::string out(text);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, text.size());
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
