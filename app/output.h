// Text output to the standard streams: every byte as it is, zero bytes included.
#pragma once

#include <cstdio>
#include <string_view>

namespace tarvex {

// A line drawn on the terminal for the moment only (the progress line of a search). It is
// no part of the output: the writers below erase it before they write anything.
class TransientLine {
 public:
  // Takes the line off the screen; does nothing when it is not drawn.
  virtual void erase() = 0;

 protected:
  ~TransientLine() = default;
};

// Makes line the one the writers erase first (nullptr: none). The line stays set until it
// clears itself, so it must call this with nullptr before it goes.
void setTransientLine(TransientLine* line);

// Erases the transient line, if any.
void eraseTransientLine();

// Erases the transient line, if any, then writes every byte of text to stream, as it is.
void writeText(std::FILE* stream, std::string_view text);

inline void writeOut(std::string_view text) { writeText(stdout, text); }
inline void writeErr(std::string_view text) { writeText(stderr, text); }

}  // namespace tarvex
