// Speed of the transfer decodings and of encoded-word decoding.
//   base64:  FromBase64 against OpenSSL's EVP_DecodeBlock on the same 1 MiB of unbroken base64.
//   QP:      FromQuotedPrintable against finding every "=" of the same text with memchr, the
//            least work any quoted-printable decoder has to do.
//   Subject: DecodeEncodedWords per call and per byte on typical Subject values.
// Run: scripts/bench bench_decoding
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mime/charset.h"
#include "mime/charset_converter.h"
#include "mime/decoding.h"
#include "mime/headertext.h"

namespace tarvex {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string randomBase64(std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string s(size, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

const std::string& base64Input() {
  static const std::string s = randomBase64(kMiB);
  return s;
}

// Prose encoded with 76-byte lines and soft breaks. Typical mail text is mostly ASCII with the
// odd accented letter; the dense variant has an escape in one word of four.
std::string quotedPrintableText(bool dense) {
  const std::vector<std::string> plain = {"the",     "meeting",  "is",    "moved",  "to",      "Thursday", "please",
                                          "confirm", "attached", "and",   "thanks", "regards", "next",     "week",
                                          "budget",  "report",   "draft", "team",   "office",  "notes"};
  const std::vector<std::string> escaped = {"caf=C3=A9", "r=C3=A9sum=C3=A9", "a=3Db", "na=C3=AFve"};
  std::mt19937 rng(2);
  std::string out, line;
  while (out.size() < kMiB) {
    const bool escape = dense ? rng() % 4 == 0 : rng() % 40 == 0;
    const std::string& w = escape ? escaped[rng() % escaped.size()] : plain[rng() % plain.size()];
    if (line.size() + w.size() + 1 > 75) {
      out += line;
      out += (rng() % 4 == 0) ? "\r\n" : "=\r\n";
      line.clear();
    }
    line += w;
    line += ' ';
  }
  return out;
}

const std::string& quotedPrintableInput(bool dense) {
  static const std::string typical = quotedPrintableText(false);
  static const std::string heavy = quotedPrintableText(true);
  return dense ? heavy : typical;
}

void setBytes(benchmark::State& state, std::size_t perCall) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perCall));
  state.counters["per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * perCall),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FromBase64(benchmark::State& state) {
  const std::string& in = base64Input();
  for (auto _ : state) {
    std::string out = FromBase64(in);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}
BENCHMARK(BM_FromBase64);

void BM_EVP_DecodeBlock(benchmark::State& state) {
  const std::string& in = base64Input();
  for (auto _ : state) {
    // Same work as FromBase64: a fresh output buffer per call.
    std::string out(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}
BENCHMARK(BM_EVP_DecodeBlock);

void BM_FromBase64_MimeLines(benchmark::State& state) {
  static const std::string in = [] {
    const std::string& raw = base64Input();
    std::string s;
    for (std::size_t i = 0; i < raw.size(); i += 76) s += raw.substr(i, 76) + "\r\n";
    return s;
  }();
  for (auto _ : state) {
    std::string out = FromBase64(in);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}
BENCHMARK(BM_FromBase64_MimeLines);

// Argument 0: typical text with few escapes; 1: dense escapes.
void BM_FromQuotedPrintable(benchmark::State& state) {
  const std::string& in = quotedPrintableInput(state.range(0) != 0);
  for (auto _ : state) {
    std::string out = FromQuotedPrintable(in);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, in.size());
}
BENCHMARK(BM_FromQuotedPrintable)->Arg(0)->Arg(1);

void BM_MemchrEquals(benchmark::State& state) {
  const std::string& in = quotedPrintableInput(state.range(0) != 0);
  for (auto _ : state) {
    std::size_t found = 0;
    const char* p = in.data();
    const char* const end = p + in.size();
    while (const void* hit = std::memchr(p, '=', static_cast<std::size_t>(end - p))) {
      ++found;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(found);
  }
  setBytes(state, in.size());
}
BENCHMARK(BM_MemchrEquals)->Arg(0)->Arg(1);

const std::vector<std::string>& subjects() {
  static const std::vector<std::string> s = {
      "Re: =?UTF-8?Q?R=C3=A9union_du_comit=C3=A9_jeudi?=",
      "=?ISO-8859-1?Q?Besprechung_=FCber_das_Budget?= =?ISO-8859-1?Q?_n=E4chste_Woche?=",
      "=?UTF-8?B?0J7RgtGH0LXRgiDQt9CwINC80LDRgNGC?=",
      "Your invoice for December is ready",
  };
  return s;
}

void BM_DecodeEncodedWords(benchmark::State& state) {
  const std::string& subject = subjects()[static_cast<std::size_t>(state.range(0))];
  const charset_detail::ConverterOverride use(state.range(1) != 0 ? charset_detail::converter() : nullptr);
  for (auto _ : state) {
    std::string out = DecodeEncodedWords(subject, UTF_8);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, subject.size());
  state.SetLabel(subject.substr(0, 24) + (state.range(1) ? " (converter)" : " (built-in)"));
}
BENCHMARK(BM_DecodeEncodedWords)->ArgsProduct({{0, 1, 2, 3}, {1, 0}});

}  // namespace
}  // namespace tarvex

BENCHMARK_MAIN();
