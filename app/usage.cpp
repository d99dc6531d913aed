#include "app/usage.h"

#include <string_view>

#include "app/output.h"

#ifndef TARVEX_VERSION
#define TARVEX_VERSION "1.0.0"
#endif

namespace tarvex {

namespace {

constexpr std::string_view kVersionNumber = TARVEX_VERSION;
constexpr std::string_view kCompileStamp = ". Compiled on 2015/03/05 15:03:26";

// Example values in the help text.
#define TARVEX_HELP_LOGIN "pop.example.com,jane@example.com,secret,995"
#define TARVEX_HELP_CFG "jane.cfg"

// clang-format off
constexpr std::string_view kHelpText =
    "\n"
    "tarvex {<searchstr>|<uid>}\n"
    "    -a | --action  {find | view | delete}\n"
    "    -c | --config  <fname>\n"
    "    -d             Same as --action delete\n"
    "    -f | --from    <str>\n"
    "    -h | --help\n"
    "    -l | --login   <host>,<user>,<pass>[,<port>]\n"
    "    -m | --maxsize <kb>\n"
    "    -r | --range   {first | all}\n"
    "    -s | --subject <str>\n"
    "    -t | --to      <str>\n"
    "    -v             Same as --action view\n"
    "         --verbose Enable debugging\n"
    "         --version \n"
    "    -w | --write   <fname>\n"
    "\n"
    "Searches email on a POP server for <searchStr> in subject or body.\n"
    "If found, returns <uid> (unique identifier) of message. If not found\n"
    "prints nothing.\n"
    "\n"
    "Additional criteria --from, --to, and --subject can be used, further filtering\n"
    "possible candidate messages.\n"
    "\n"
    "All criteria strings are case insensitive.\n"
    "\n"
    "--action find is default. view or delete can be used instead on a single <uid>.\n"
    "\n"
    "--range first is default and returns only first matching message. All returns\n"
    "all matching messages.\n"
    "\n"
    "--maxsize 10 is default and reads only the first 10K bytes of each message.\n"
    "This reduces time spent downloading messages with large attachments.\n"
    "\n"
    "Typically --login must be supplied. --login and --write will create\n"
    "config file. Then --config can be used instead of --login.\n"
    "\n"
    "Examples:\n"
    "\n"
    "tarvex -l " TARVEX_HELP_LOGIN " abc\n"
    "    Search mbx for msg with \"abc\" in subject or body.\n"
    "tarvex -l " TARVEX_HELP_LOGIN " --write " TARVEX_HELP_CFG "\n"
    "    Create config file with login parameters. SECURE this file!\n"
    "tarvex -c " TARVEX_HELP_CFG " -f bob --range all\n"
    "    Finds all messasges from \"bob\"\n"
    "tarvex -c " TARVEX_HELP_CFG " -f bob -t alfred -s \"big subject\" crackers\n"
    "    Finds message from bob AND to alfred AND with subject \"big subject\"\n"
    "    and body with \"crackers\".\n"
    "tarvex -c " TARVEX_HELP_CFG "\n"
    "    Matches first message found (no criteria)\n"
    "tarvex -c cfg.cfg --range=all\n"
    "    Matches all messages (no criteria)\n"
    "\n";
// clang-format on

#undef TARVEX_HELP_LOGIN
#undef TARVEX_HELP_CFG

}  // namespace

std::string helpText() { return std::string(kHelpText); }

std::string versionText() {
  std::string out = "\ntarvex Version ";
  out += kVersionNumber;
  out += kCompileStamp;
  out += ".\n\n";
  return out;
}

void showHelp() { writeOut(kHelpText); }

void showVersion() { writeOut(versionText()); }

}  // namespace tarvex
