#include "cli/cmdline.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "app/parms.h"
#include "app/quit.h"
#include "cli/config.h"
#include "strtools/nametable.h"
#include "strtools/strtools.h"
#include "transport/certificate.h"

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

void setTrimmed(std::string& field, const std::string& arg) { field = str_trim(arg); }

// The words of --action and --range; ASCII case ignored.
// clang-format off
constexpr NameTable<ActionKind, 3> kActionWords{{
    {find_action, "find"},
    {view_action, "view"},
    {delete_action, "delete"},
}};
constexpr NameTable<RangeKind, 2> kRangeWords{{
    {range_first, "first"},
    {range_all, "all"},
}};
// clang-format on

// Whether the option reader cut the argument being handled to kMaxOptionArgument bytes.
bool argumentCut = false;
// The --wait and --every values as typed, for the message when their combination is refused.
std::string waitTyped;
std::string everyTyped;

// A whole number of seconds from 1 to most, blanks around it allowed.
std::optional<int32_t> secondsIn(const std::string& text, int32_t most) {
  const std::string trimmed = str_trim(text);
  if (!str_is_integer(trimmed)) return std::nullopt;
  const int32_t value = str_to_int(trimmed);
  if (value < 1 || value > most) return std::nullopt;
  return value;
}

// clang-format off
constexpr Option kOptions[] = {
    {'h', "help", false, true, [](const std::string&, OptionForm) { Parms.action = help_action; }, ""},
    {0, "version", false, true, [](const std::string&, OptionForm) { Parms.action = version_action; }, ""},
    {'c', "config", true, true, [](const std::string& a, OptionForm) { setTrimmed(Parms.configFname, a); }, ""},
    // A cut login would carry another password or port, a cut command do something else.
    {'l', "login", true, true,
     [](const std::string& a, OptionForm) {
       if (argumentCut) quit(exit_login_wrong);
       parseLogin(a);
     }, ""},
    {'a', "action", true, true, [](const std::string& a, OptionForm) { parseAction(a); }, joinedNames<kActionWords>()},
    {'f', "from", true, true, [](const std::string& a, OptionForm) { setTrimmed(Parms.fromaddr, a); }, ""},
    {'t', "to", true, true, [](const std::string& a, OptionForm) { setTrimmed(Parms.toaddr, a); }, ""},
    {'s', "subject", true, true, [](const std::string& a, OptionForm) { setTrimmed(Parms.subject, a); }, ""},
    // The short form is admitted but has no handler; the long form's argument is dropped.
    {'u', "uid", true, true,
     [](const std::string&, OptionForm form) {
       if (form == OptionForm::shortForm) quit(exit_option_no_handler, "u(" + str_from_int('u') + ")");
     }, ""},
    {'r', "range", true, true, [](const std::string& a, OptionForm) { parseRange(a); }, joinedNames<kRangeWords>()},
    {'w', "write", true, true,
     [](const std::string& a, OptionForm) {
       Parms.action = write_action;
       setTrimmed(Parms.writeFname, a);
     }, ""},
    {0, "verbose", false, true, [](const std::string&, OptionForm) { Parms.verbose = true; }, ""},
    {'m', "maxsize", true, true, [](const std::string& a, OptionForm) { parseMaxSize(a); }, ""},
    {'d', "", false, true, [](const std::string&, OptionForm) { Parms.action = delete_action; }, ""},
    {'v', "", false, true, [](const std::string&, OptionForm) { Parms.action = view_action; }, ""},
    {0, "auth", true, false, [](const std::string& a, OptionForm) { parseAuth(a); },
     joinedNames<kAuthMechanisms>()},
    {0, "passwordeval", true, false,
     [](const std::string& a, OptionForm) {
       if (argumentCut) quit(exit_password_command_failed);
       Parms.passwordEval = a;
     }, ""},
    {0, "pipelining", true, false, [](const std::string& a, OptionForm) { parsePipelining(a); },
     joinedNames<kPipeliningNames>()},
    {0, "allow-plaintext", false, false, [](const std::string&, OptionForm) { Parms.allowPlaintext = true; }, ""},
    {0, "tls-trust-file", true, false, [](const std::string& a, OptionForm) { parseTrustFile(a, argumentCut); }, ""},
    {0, "tls-fingerprint", true, false, [](const std::string& a, OptionForm) { parseTlsFingerprint(a); }, ""},
    {0, "format", true, false, [](const std::string& a, OptionForm) { parseFormat(a); },
     joinedNames<kFormatNames>()},
    {0, "wait", true, false, [](const std::string& a, OptionForm) { parseWait(a); }, ""},
    {0, "every", true, false, [](const std::string& a, OptionForm) { parseEvery(a); }, ""},
    {0, "cache", true, false, [](const std::string& a, OptionForm) { parseCache(a, argumentCut); }, ""},
};
// clang-format on

// A password item may be left empty when a command supplies the password.
bool loginIncomplete() {
  return Parms.host.empty() || Parms.user.empty() || (Parms.pass.empty() && !Parms.passwordEval);
}

// Overwrites the password item of one --login value (from value on, to the end of the
// argument) with 'x'; when its place cannot be told, the whole value.
void hidePasswordIn(char* value) {
  const std::string text(value);
  TStringList items;
  str_delimit_TSL(text.substr(0, kMaxOptionArgument), ",", "'", items);
  std::size_t from = 0;
  std::size_t to = text.size();
  if (items.size() >= kMinLoginItems) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < kMinLoginItems && at != std::string::npos; ++i) {
      at = text.find(items[i], at);
      if (at == std::string::npos) break;
      from = at;
      at += items[i].size();
    }
    if (at == std::string::npos) {
      from = 0;
    } else if (at < kMaxOptionArgument) {
      // A value cut at the argument bound may hold more of the password past the cut.
      to = at;
    }
  }
  for (std::size_t i = from; i < to; ++i) value[i] = 'x';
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
  const auto action = valueOf(kActionWords, text);
  if (!action) quit(exit_bad_action, text);
  Parms.action = *action;
}

void parseRange(const std::string& text) {
  const auto range = valueOf(kRangeWords, text);
  if (!range) quit(exit_bad_range, text);
  Parms.range = *range;
}

void parseMaxSize(const std::string& text) {
  const std::string trimmed = str_trim(text);
  if (!str_is_integer(trimmed)) quit(exit_bad_maxsize, text);
  const int32_t kb = str_to_int(trimmed);
  if (outsideAcceptedRange(kb)) quit(exit_bad_maxsize, text);
  Parms.maxSize = kb;
}

void parseAuth(const std::string& text) {
  const auto mechanism = authMechanismFromName(text);
  if (!mechanism) quit(exit_bad_auth, text);
  Parms.auth = *mechanism;
}

void parsePipelining(const std::string& text) {
  const auto mode = pipeliningModeFromName(text);
  if (!mode) quit(exit_bad_pipelining, text);
  Parms.pipelining = *mode;
}

void parseCache(const std::string& text, bool cut) {
  // A cut name would name another file.
  if (cut) quit(exit_cache_unusable, text + "...: the name is longer than 255 bytes");
  Parms.cache = text == "off" ? std::string() : text;
}
void parseTrustFile(const std::string& text, bool cut) {
  // A cut path would name another file.
  if (cut || text.empty()) quit(exit_trust_file_unreadable, text);
  Parms.tlsTrustFile = text;
}

void parseTlsFingerprint(const std::string& text) {
  if (!parseFingerprint(text)) quit(exit_bad_fingerprint, text);
  Parms.tlsFingerprint = text;
}

void parseFormat(const std::string& text) {
  const auto format = outputFormatFromName(text);
  if (!format) quit(exit_bad_format, text);
  Parms.format = *format;
}

void parseWait(const std::string& text) {
  const auto value = secondsIn(text, kMaxWaitSeconds);
  if (!value) quit(exit_bad_wait, text);
  Parms.waitSeconds = value;
  waitTyped = text;
}

void parseEvery(const std::string& text) {
  const auto value = secondsIn(text, kMaxEverySeconds);
  if (!value) quit(exit_bad_every, text);
  Parms.everySeconds = value;
  everyTyped = text;
}

std::span<const Option> optionTable() { return kOptions; }

void parseCmdLine(const TStringList& args) {
  OptionReader reader(args, kOptions);
  for (;;) {
    const OptReport report = reader.next();
    if (report.kind == OptReportKind::end) break;
    if (report.kind == OptReportKind::error) quit(exit_missing_subparm);
    const Option& option = *report.option;
    const ArgumentSource source = reader.argumentSource();
    argumentCut = option.hasArgument && source.word < args.size() &&
                  args[source.word].size() - source.offset > reader.optionArgument().size();
    option.handler(reader.optionArgument(),
                   report.kind == OptReportKind::shortOption ? OptionForm::shortForm : OptionForm::longForm);
  }

  std::string search;
  for (const std::string& word : reader.positionals()) {
    search += word;
    search += ' ';
  }
  Parms.SearchStr = str_trim(search);

  if (Parms.action == help_action || Parms.action == version_action) return;
  if ((Parms.action == view_action || Parms.action == delete_action) && Parms.SearchStr.empty()) {
    quit(exit_missing_search);
  }
  // Only a search waits; a pace without a wait is a mistake, not a default.
  if (Parms.waitSeconds && (Parms.action == view_action || Parms.action == delete_action)) {
    quit(exit_bad_wait, waitTyped);
  }
  if (Parms.everySeconds && !Parms.waitSeconds) quit(exit_bad_every, everyTyped);
  if (!Parms.host.empty() && !Parms.configFname.empty()) quit(exit_config_and_login);
  if (Parms.configFname.empty() && loginIncomplete()) quit(exit_login_wrong);
  if (!Parms.writeFname.empty() && loginIncomplete()) quit(exit_login_wrong);
  if (!Parms.configFname.empty()) readConfig();
}

void hideLoginPasswords(std::span<char*> argv) {
  const TStringList args(argv.begin(), argv.end());
  OptionReader reader(args, kOptions, nullptr);
  for (OptReport r = reader.next(); r.kind != OptReportKind::end && r.kind != OptReportKind::error; r = reader.next()) {
    if (r.option->name != "login") continue;
    const ArgumentSource source = reader.argumentSource();
    hidePasswordIn(argv[source.word] + source.offset);
  }
}

}  // namespace tarvex
