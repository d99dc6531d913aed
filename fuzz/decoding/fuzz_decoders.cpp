// The transfer decoders on any bytes: base64 and quoted-printable checked against a plain
// byte-by-byte reading of the same rules, so their block-wise fast paths cannot drift from
// them; the uuencode and xxencode lines and the sextet groups for the size of what they give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/decoding.h"

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxLineBytes = 63;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string slowBase64(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int pending = 0;
  for (char c : in) {
    const std::size_t v = kBase64.find(c);
    if (v == std::string_view::npos) continue;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++pending == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      pending = 0;
    }
  }
  if (pending == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  } else if (pending == 2) {
    out += static_cast<char>(acc >> 4);
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string slowQuotedPrintable(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '=') {
      out += in[i++];
      continue;
    }
    if (in.size() - i < 3) break;
    const char a = in[i + 1], b = in[i + 2];
    if (a == '\n' || a == '\r') {
      i += 2;
      if (in[i] == (a == '\n' ? '\r' : '\n')) ++i;
    } else if (hex(a) >= 0 && hex(b) >= 0) {
      out += static_cast<char>(hex(a) * 16 + hex(b));
      i += 3;
    } else {
      out += '=';
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(tarvex::FromBase64(in) == slowBase64(in));
  check(tarvex::FromQuotedPrintable(in) == slowQuotedPrintable(in));
  check(tarvex::FromUULine(in).size() <= kMaxLineBytes);
  check(tarvex::FromXXLine(in).size() <= kMaxLineBytes);
  // The first bytes serve as an alphabet (possibly short, with repeats), the rest as text.
  const std::size_t split = size < 64 ? size / 2 : 64;
  const std::string bytes = tarvex::SextetGroups(in.substr(split), in.substr(0, split));
  const std::size_t chars = size - split;
  check(bytes.size() == chars / 4 * 3 + (chars % 4 == 3 ? 2 : chars % 4 == 0 ? 0 : 1));
  return 0;
}
