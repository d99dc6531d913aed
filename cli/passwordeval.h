// The password command (--passwordeval): a program the user names prints the password or
// the OAuth access token, so that neither stands on the command line or in a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarvex {

// The longest first line taken; access tokens are a few kilobytes.
inline constexpr std::size_t kMaxPasswordLine = 1024 * 1024;

// Runs `/bin/sh -c command` with standard input and standard error left as they are (a token
// helper may prompt or open a browser) and returns the first line of its standard output,
// its line end (CR, LF or CR LF) removed. The rest of the output is read and dropped.
// nullopt when the command cannot be started, exits other than with status 0, prints no
// line, an empty one, or one over kMaxPasswordLine bytes.
std::optional<std::string> runPasswordCommand(const std::string& command);

// With Parms.passwordEval set: runs it and puts its line into Parms.pass; quit 24 when it
// gives none. Without: does nothing.
void fetchPassword();

}  // namespace tarvex
