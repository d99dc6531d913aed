#include "app/output.h"

#include <unistd.h>

#include <cstring>

namespace tarvex {

namespace {

// The run's one transient line. Every writer goes through writeText, so none can forget
// to erase it, the exit messages of quit included.
TransientLine* transientLine = nullptr;

// U+FFFD in UTF-8: shows that something was there without letting it act.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Writes to a terminal are gathered in a buffer of this size: standard error has none of its
// own, and a line with many controls would otherwise cost a system call per piece.
constexpr std::size_t kTerminalChunk = 512;

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Bytes that need a closer look: controls, DEL and everything outside ASCII.
bool needsLook(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F; }

// The length of the valid UTF-8 sequence (no overlong form, surrogate or value past
// U+10FFFF) at the start of s, 0 when none starts there.
std::size_t sequenceLength(std::string_view s) {
  const unsigned char lead = byteAt(s, 0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length || byteAt(s, 1) < low || byteAt(s, 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byteAt(s, k) < 0x80 || byteAt(s, k) > 0xBF) return 0;
  }
  return length;
}

// Hands text to emit in pieces, each control replaced; text without one is a single piece.
template <typename Emit>
void emitSafe(std::string_view text, Emit&& emit) {
  std::size_t kept = 0;  // start of the bytes not yet emitted
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = byteAt(text, i);
    if (!needsLook(c)) {
      ++i;
      continue;
    }
    std::size_t length = 1;
    bool control = c < 0x80;  // C0 or DEL
    if (!control) {
      length = sequenceLength(text.substr(i));
      // U+0080-U+009F is C2 80-9F; a bare 0x80-0x9F is C1 to an 8-bit terminal.
      control = length == 0 ? c <= 0x9F : c == 0xC2 && byteAt(text, i + 1) <= 0x9F;
      if (length == 0) length = 1;
    }
    if (control) {
      emit(text.substr(kept, i - kept));
      emit(kReplacement);
      kept = i + length;
    }
    i += length;
  }
  emit(text.substr(kept));
}

}  // namespace

void setTransientLine(TransientLine* line) { transientLine = line; }

void eraseTransientLine() {
  if (transientLine != nullptr) transientLine->erase();
}

bool isTerminal(std::FILE* stream) {
  static const bool outIsTerminal = isatty(STDOUT_FILENO) == 1;
  static const bool errIsTerminal = isatty(STDERR_FILENO) == 1;
  if (stream == stdout) return outIsTerminal;
  if (stream == stderr) return errIsTerminal;
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  emitSafe(text, [&out](std::string_view piece) { out += piece; });
  return out;
}

void writeErrLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  writeErr(out);
}

void writeText(std::FILE* stream, std::string_view text) {
  eraseTransientLine();
  if (!isTerminal(stream)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  char chunk[kTerminalChunk];
  std::size_t used = 0;
  const auto flush = [&] {
    std::fwrite(chunk, 1, used, stream);
    used = 0;
  };
  emitSafe(text, [&](std::string_view piece) {
    if (piece.empty()) return;
    if (used + piece.size() > sizeof chunk) {
      flush();
      // Too big to gather (clean text is one piece): written from where it is.
      if (piece.size() > sizeof chunk) {
        std::fwrite(piece.data(), 1, piece.size(), stream);
        return;
      }
    }
    std::memcpy(chunk + used, piece.data(), piece.size());
    used += piece.size();
  });
  flush();
}

void writeRaw(std::FILE* stream, std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stream); }

}  // namespace tarvex
