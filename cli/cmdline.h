// parseCmdLine and the handlers of the structured option arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/optreader.h"
#include "strtools/stringlist.h"

namespace tarvex {

// Every option, once: its letter, long name, argument, handler and fixed values. Rows
// 1-13 are the long options in the order the option reader has always matched them; the
// options added since are matched only when written in full.
std::span<const Option> optionTable();

// Fills Parms from the process arguments (args[0] is the invocation name),
// checks the combination and reads the configuration file named by --config.
// Returns only when all is in order; every error ends the run through quit.
void parseCmdLine(const TStringList& args);

// Overwrites the password of every --login value in the process's own argument memory, so
// that /proc/PID/cmdline and ps no longer show it (until then they do). argv must be what
// parseCmdLine was given.
void hideLoginPasswords(std::span<char*> argv);

// Splits host,user,pass[,port] (items may be quoted with apostrophes) into
// Parms. Too few or too many items, or a password that is a lone apostrophe:
// quit 22. A port that is not numeric, or converts to 2147483647 or
// -2147483648: quit 5.
void parseLogin(const std::string& text);

// find, view or delete in any letter case into Parms.action; else quit 6 with
// the text as typed.
void parseAction(const std::string& text);

// first or all in any letter case into Parms.range; else quit 16 with the text
// as typed.
void parseRange(const std::string& text);

// The trimmed text as a whole number into Parms.maxSize; a non-numeric value,
// or one converting to 2147483647 or -2147483648: quit 14 with the text as typed.
void parseMaxSize(const std::string& text);

// A mechanism name of --auth in any letter case into Parms.auth; else quit 25 with the text
// as typed.
void parseAuth(const std::string& text);

// auto, on or off in any letter case into Parms.pipelining; else quit 26 with the text as
// typed.
void parsePipelining(const std::string& text);
// --cache: the index file into Parms.cache, "off" as "" (no index, not even the
// configuration file's). cut: the argument was longer than an option keeps (code 32).
void parseCache(const std::string& text, bool cut);

// The file of --tls-trust-file into Parms.tlsTrustFile, as given; an empty name, or one the
// option reader cut to its bound (cut: it would name another file): quit 28 with the text.
void parseTrustFile(const std::string& text, bool cut);

// A SHA-256 fingerprint (64 hex digits, plain or colon-separated pairs, any case) into
// Parms.tlsFingerprint as given; else quit 27 with the text as typed.
void parseTlsFingerprint(const std::string& text);

// uid, summary or json in any letter case into Parms.format; else quit 31 with the text as
// typed.
void parseFormat(const std::string& text);

// A whole number of seconds, 1 to 604800, blanks around it allowed, into Parms.waitSeconds;
// else quit 29 with the text as typed.
void parseWait(const std::string& text);
// The same, 1 to 86400, into Parms.everySeconds; else quit 30.
void parseEvery(const std::string& text);

}  // namespace tarvex
