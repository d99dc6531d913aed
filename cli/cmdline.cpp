/*
 * Turns the argument list into settings in the global Parms and refuses combinations that don't
 * fit. parseCmdLine pulls options one by one from an OptionReader and passes each to
 * runShortOption or runLongOption, which store the value themselves or through the parse
 * functions. A later option overwrites an earlier one that sets the same field. The cross-checks
 * wait until every option has been read, so they don't depend on option order, and the config file
 * is read last.
 */
#include "cli/cmdline.h"

#include <cstdint>
#include <limits>

#include "app/parms.h"
#include "app/quit.h"
#include "cli/config.h"
#include "strtools/strtools.h"

namespace tarvex {

namespace {

// Host, user and password, then an optional port.
constexpr std::size_t kMinLoginItems = 3;
constexpr std::size_t kMaxLoginItems = 4;

// port and maxSize hold -2147483647..2147483646; the two values outside are
// refused with the same message as any other bad value.
bool outsideAcceptedRange(int32_t v) {
  return v == std::numeric_limits<int32_t>::max() || v == std::numeric_limits<int32_t>::min();
}

// Looks at the stored values, not at whether a login option was given, so an empty password counts
// as missing.
bool loginIncomplete() { return Parms.host.empty() || Parms.user.empty() || Parms.pass.empty(); }

// The action and the write file are separate fields: "-w out -v" ends with the view action but
// keeps "out", so the write file check in parseCmdLine still applies.
void runShortOption(char letter, const std::string& arg) {
  switch (letter) {
    case 'h': Parms.action = help_action; break;
    case 'c': Parms.configFname = str_trim(arg); break;
    case 'l': parseLogin(arg); break;
    case 'a': parseAction(arg); break;
    case 'f': Parms.fromaddr = str_trim(arg); break;
    case 't': Parms.toaddr = str_trim(arg); break;
    case 's': Parms.subject = str_trim(arg); break;
    case 'r': parseRange(arg); break;
    case 'w':
      Parms.action = write_action;
      Parms.writeFname = str_trim(arg);
      break;
    case 'd': Parms.action = delete_action; break;
    case 'v': Parms.action = view_action; break;
    case 'm': parseMaxSize(arg); break;
    // For a letter that has no case above. 'x' is reported as "x(120)"; the cast keeps a char
    // above 127 from showing as a negative number.
    default: {
      std::string text(1, letter);
      text += "(" + str_from_int(static_cast<unsigned char>(letter)) + ")";
      quit(exit_option_no_handler, text);
    }
  }
}

// entryName comes from the kLongOptions table. A new table entry needs a branch here, or it is
// silently ignored.
void runLongOption(std::string_view entryName, const std::string& arg) {
  const std::string name = str_lowercase(entryName);
  if (name == "write") {
    Parms.action = write_action;
    Parms.writeFname = str_trim(arg);
  } else if (name == "version") {
    Parms.action = version_action;
  } else if (name == "verbose") {
    Parms.verbose = true;
  } else if (name == "to") {
    Parms.toaddr = str_trim(arg);
  } else if (name == "subject") {
    Parms.subject = str_trim(arg);
  } else if (name == "range") {
    parseRange(arg);
  } else if (name == "maxsize") {
    parseMaxSize(arg);
  } else if (name == "login") {
    parseLogin(arg);
  } else if (name == "help") {
    Parms.action = help_action;
  } else if (name == "from") {
    Parms.fromaddr = str_trim(arg);
  } else if (name == "config") {
    Parms.configFname = str_trim(arg);
  } else if (name == "action") {
    parseAction(arg);
  }
  // "uid": its argument is read and dropped.
}

}  // namespace

void parseLogin(const std::string& text) {
  TStringList items;
  str_delimit_TSL(text, ",", "'", items);
  // Guards the indexing below, which relies on quit not returning.
  if (items.size() < kMinLoginItems || items.size() > kMaxLoginItems) quit(exit_login_wrong);
  Parms.host = items[0];
  Parms.user = items[1];
  Parms.pass = items[2];
  if (Parms.pass == "'") {
    std::string token;
    int32_t error = 0;
    str_get_quoted(Parms.pass, 1, token, error);
    if (error != 0) quit(exit_login_wrong);
    Parms.pass = token;
  }
  // With three items Parms.port keeps the value it had.
  if (items.size() == kMaxLoginItems) {
    if (!str_is_integer(items[3])) quit(exit_port_not_numeric);
    const int32_t port = str_to_int(items[3]);
    if (outsideAcceptedRange(port)) quit(exit_port_not_numeric);
    Parms.port = port;
  }
}

void parseAction(const std::string& text) {
  const std::string word = str_lowercase(text);
  if (word == "view") {
    Parms.action = view_action;
  } else if (word == "find") {
    Parms.action = find_action;
  } else if (word == "delete") {
    Parms.action = delete_action;
  } else {
    quit(exit_bad_action, text);
  }
}

void parseRange(const std::string& text) {
  const std::string word = str_lowercase(text);
  if (word == "first") {
    Parms.range = range_first;
  } else if (word == "all") {
    Parms.range = range_all;
  } else {
    quit(exit_bad_range, text);
  }
}

void parseMaxSize(const std::string& text) {
  const std::string trimmed = str_trim(text);
  if (!str_is_integer(trimmed)) quit(exit_bad_maxsize, text);
  const int32_t kb = str_to_int(trimmed);
  if (outsideAcceptedRange(kb)) quit(exit_bad_maxsize, text);
  Parms.maxSize = kb;
}

void parseCmdLine(const TStringList& args) {
  OptionReader reader(args, kShortOptions, kLongOptions);
  for (;;) {
    const OptReport report = reader.next();
    if (report.kind == OptReportKind::end) break;
    switch (report.kind) {
      // Has no break: if quit returned, control would run on into the short option case.
      case OptReportKind::error: quit(exit_missing_subparm);
      case OptReportKind::shortOption: runShortOption(report.letter, reader.optionArgument()); break;
      case OptReportKind::longOption:
        // report.index counts from 1, so 1 means kLongOptions[0].
        runLongOption(kLongOptions[static_cast<std::size_t>(report.index - 1)].name, reader.optionArgument());
        break;
      case OptReportKind::end: break;
    }
  }

  std::string search;
  for (const std::string& word : reader.positionals()) {
    search += word;
    search += ' ';
  }
  Parms.SearchStr = str_trim(search);

  // Without this return, asking for help alone would fail the login check below.
  if (Parms.action == help_action || Parms.action == version_action) return;
  if ((Parms.action == view_action || Parms.action == delete_action) && Parms.SearchStr.empty()) {
    quit(exit_missing_search);
  }
  if (!Parms.host.empty() && !Parms.configFname.empty()) quit(exit_config_and_login);
  if (Parms.configFname.empty() && loginIncomplete()) quit(exit_login_wrong);
  // A config file passes the first check only with an empty host, which makes the login incomplete
  // here, so a write file and a config file can't be combined.
  if (!Parms.writeFname.empty() && loginIncomplete()) quit(exit_login_wrong);
  if (!Parms.configFname.empty()) readConfig();
}

}  // namespace tarvex
