// Text output to the standard streams: every byte as it is, zero bytes included.
#pragma once

#include <cstdio>
#include <string_view>

namespace tarvex {

// Writes every byte of text to stream, as it is.
void writeText(std::FILE* stream, std::string_view text);

inline void writeOut(std::string_view text) { writeText(stdout, text); }
inline void writeErr(std::string_view text) { writeText(stderr, text); }

}  // namespace tarvex
