// Output to the standard streams. Every writer of the program goes through here. A stream
// that is a terminal gets text made safe for it: mail and servers must not be able to move
// the cursor, clear the screen, retitle the window or hide lines, so C0 controls other than
// TAB and LF, DEL and C1 controls (U+0080-U+009F in UTF-8, and bytes 0x80-0x9F outside a
// valid UTF-8 sequence) each become U+FFFD there. A file or a pipe gets every byte as it is,
// zero bytes included, for scripts.
#pragma once

#include <cstdio>
#include <string>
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

// True when stream is a terminal. Standard output and standard error are asked once, at
// their first use; TERM plays no part.
bool isTerminal(std::FILE* stream);

// text as a terminal gets it from writeText.
std::string terminalSafe(std::string_view text);

// Erases the transient line, if any, then writes text to stream: made safe when stream is a
// terminal, else every byte as it is.
void writeText(std::FILE* stream, std::string_view text);

inline void writeOut(std::string_view text) { writeText(stdout, text); }
inline void writeErr(std::string_view text) { writeText(stderr, text); }

// line and a line feed to standard error, handed over as one text.
void writeErrLine(std::string_view line);

// Writes bytes to stream as they are and leaves the transient line alone: for the program's
// own terminal sequences, which the line itself draws with.
void writeRaw(std::FILE* stream, std::string_view bytes);

}  // namespace tarvex
