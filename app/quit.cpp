#include "app/quit.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/output.h"
#include "app/parms.h"
#include "strtools/nameblock.h"
#include "strtools/strtools.h"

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
    {"Unable to get the password from --passwordeval.", false, ""},
    {"Incorrect --auth: ", true, ""},
    {"Incorrect --pipelining: ", true, ""},
    {"Incorrect --tls-fingerprint: ", true, ""},
    {"Unable to read --tls-trust-file ", true, "."},
    {"Incorrect --wait: ", true, ""},
    {"Incorrect --every: ", true, ""},
    {"Incorrect --format: ", true, ""},
    {"Unable to use --cache ", true, "."},
}};

// What the program reads of kQuitTable: each column in a block of its own.
constexpr auto beforeOf = [](const QuitRow& r) { return r.before; };
constexpr auto afterOf = [](const QuitRow& r) { return r.after; };
constexpr auto kBefore = packNames<nameBytes(kQuitTable, beforeOf)>(kQuitTable, beforeOf);
constexpr auto kAfter = packNames<nameBytes(kQuitTable, afterOf)>(kQuitTable, afterOf);
constexpr std::array<bool, kQuitTable.size()> kTakesText = [] {
  std::array<bool, kQuitTable.size()> takes{};
  for (std::size_t i = 0; i < kQuitTable.size(); ++i) takes[i] = kQuitTable[i].takesText;
  return takes;
}();

}  // namespace

std::string quitMessage(int32_t code, const std::string& text) {
  if (code < 0 || code > kMaxExitCode) return {};
  const auto row = static_cast<std::size_t>(code);
  std::string line(kBefore[row]);
  if (kTakesText[row]) line += text;
  line += kAfter[row];
  line += '\n';
  return line;
}

void quit(int32_t code, const std::string& text) {
  // The progress line goes first: the screen then shows what the run wrote and nothing else.
  eraseTransientLine();
  // Results already written must come out complete and before the process ends.
  std::fflush(stdout);
  writeErr("\n");
  if (code < 0 || code > kMaxExitCode) quit(exit_unknown_code, str_from_int(code));
  writeErr(quitMessage(code, text));
  writeErr("\n");
  if (Parms.verbose) writeErr("  Exiting with exitcode set to " + str_from_int(code) + "\n");
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace tarvex
