#include "app/quit.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/parms.h"
#include "strtools/strtools.h"

#ifndef TARVEX_VERSION
#define TARVEX_VERSION "1.0.0"
#endif

namespace tarvex {

namespace {

// One row per exit code: the text before the caller's text, whether the text is
// printed, and the text after it. The spelling is the program's own and scripts
// may match on it, so it stays as it is.
struct QuitRow {
  std::string_view before;
  bool takesText;
  std::string_view after;
};

constexpr std::array<QuitRow, kMaxExitCode + 1> kQuitTable{{
    {"No Error.", false, ""},
    {"No matching message found. ", false, ""},
    {"One of the arguments is missing required subparm. ", false, ""},
    {"Uknown error passed to quit: ", true, ""},
    {"parseCmdLine case out of range: ", true, ""},
    {"--login port must be numeric.", false, ""},
    {"Incorrect --action: ", true, ""},
    {"You must specify a string or UID to find.", false, ""},
    {"You cannot specify --config and --login together", false, ""},
    {"sslDoConnect failed. SSL problem.", false, ""},
    {"Login to mailbox failed. Check --login parameters.\n"
     "Also use --verbose to verify parameters were parsed properly.",
     false, ""},
    {"POP3 Server must support the CAPA and UIDL commands.", false, ""},
    {"UIDL command to POP server failed.", false, ""},
    {"case action statement out of range", false, ""},
    {"Unable to parse --maxsize subparm: ", true, ""},
    {"POP2 server must support TOP command.", false, ""},
    {"Range subparm incorrect: ", true, ""},
    {"Unable to delete message from POP server.", false, ""},
    {"Unable to access config file ", true, ""},
    {"Unable to write config file ", true, ""},
    {"POP UIDL command returned something unexpected: ", true, ""},
    {"File ", true, " appears to be corrupted."},
    {"--login parameters wrong. Use -h for help.", false, ""},
    {"Connection to POP server lost.", false, ""},
}};

constexpr std::string_view kVersionNumber = TARVEX_VERSION;
constexpr std::string_view kCompileStamp = ". Compiled on 2015/03/05 15:03:26";

// Example values in the help text.
#define TARVEX_HELP_LOGIN "pop.example.com,jane@example.com,secret,995"
#define TARVEX_HELP_CFG "jane.cfg"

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

#undef TARVEX_HELP_LOGIN
#undef TARVEX_HELP_CFG

void writeOut(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace

std::string quitMessage(int32_t code, const std::string& text) {
  if (code < 0 || code > kMaxExitCode) return {};
  const QuitRow& row = kQuitTable[static_cast<std::size_t>(code)];
  std::string line(row.before);
  if (row.takesText) line += text;
  line += row.after;
  line += '\n';
  return line;
}

void quit(int32_t code, const std::string& text) {
  // Results already written must come out complete and before the process ends.
  std::fflush(stdout);
  writeOut(stderr, "\n");
  if (code < 0 || code > kMaxExitCode) quit(exit_unknown_code, str_from_int(code));
  writeOut(stderr, quitMessage(code, text));
  writeOut(stderr, "\n");
  if (Parms.verbose) writeOut(stderr, "  Exiting with exitcode set to " + str_from_int(code) + "\n");
  std::fflush(stderr);
  std::exit(code);
}

std::string helpText() { return std::string(kHelpText); }

std::string versionText() {
  std::string out = "\ntarvex Version ";
  out += kVersionNumber;
  out += kCompileStamp;
  out += ".\n\n";
  return out;
}

void showHelp() { writeOut(stdout, kHelpText); }

void showVersion() { writeOut(stdout, versionText()); }

}  // namespace tarvex
