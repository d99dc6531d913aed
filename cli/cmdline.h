// parseCmdLine and the handlers of the structured option arguments.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/optreader.h"
#include "strtools/stringlist.h"

namespace tarvex {

// Letters followed by ':' take an argument. 'u' is admitted but has no handler.
inline constexpr std::string_view kShortOptions = "hc:l:a:f:t:s:u:r:w:dvm:";

// The long options in table order (index 1 is "help").
inline constexpr std::array<LongOption, 13> kLongOptions{{
    {"help", false},
    {"version", false},
    {"config", true},
    {"login", true},
    {"action", true},
    {"from", true},
    {"to", true},
    {"subject", true},
    {"uid", true},
    {"range", true},
    {"write", true},
    {"verbose", false},
    {"maxsize", true},
}};

// Fills Parms from the process arguments (args[0] is the invocation name),
// checks the combination and reads the configuration file named by --config.
// Returns only when all is in order; every error ends the run through quit.
void parseCmdLine(const TStringList& args);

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

}  // namespace tarvex
