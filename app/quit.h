// Termination with the exit-code table, and the help and version texts.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

// Prints the message of `code` (with `text` where the code's message takes one)
// to standard error, flushes standard output first, and ends the process with
// `code` as exit status. A code outside 0..22 becomes code 3.
[[noreturn]] void quit(int32_t code, const std::string& text = {});

// Print the usage text / the version line to standard output.
void showHelp();
void showVersion();

}  // namespace tarvex
