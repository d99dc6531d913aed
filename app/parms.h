// The run parameters of one tarvex run and their enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pop3/authmechanisms.h"
#include "strtools/nametable.h"

namespace tarvex {

enum ActionKind : int {
  find_action = 0,
  view_action = 1,
  delete_action = 2,
  help_action = 3,
  version_action = 4,
  write_action = 5,
};

enum RangeKind : int {
  range_first = 0,
  range_all = 1,
};

// Whether commands go ahead of their replies (--pipelining). automatic: only when the
// server lists PIPELINING.
enum class PipeliningMode : uint8_t { automatic, on, off };

// How results are printed (--format): bare UIDs, one summary line per message, or JSON Lines.
enum class OutputFormat : uint8_t { uid, summary, json };

inline constexpr int32_t kDefaultPort = 110;
inline constexpr int32_t kDefaultMaxSize = 10;      // kilobytes
inline constexpr int32_t kMaxWaitSeconds = 604800;  // a week
inline constexpr int32_t kMaxEverySeconds = 86400;  // a day
inline constexpr int32_t kDefaultEverySeconds = 60;

struct RunParameters {
  std::string SearchStr;    // search string (find) or UID (view, delete)
  std::string configFname;  // configuration file to read
  std::string host;
  std::string user;
  std::string pass;
  int32_t port = kDefaultPort;
  ActionKind action = find_action;
  std::string fromaddr;  // criteria the From, To and Subject headers must contain
  std::string toaddr;
  std::string subject;
  RangeKind range = range_first;
  std::string writeFname;  // configuration file to write
  bool verbose = false;
  int32_t maxSize = kDefaultMaxSize;  // kilobytes of each message to read
  // How the login is made (--auth, a row of kAuthMechanisms). Unset: not on the command
  // line, so the configuration file's (if any) or POP3AuthAll.
  std::optional<TPOP3AuthType> auth;
  // A shell command whose first output line is the password or token; unset: none.
  std::optional<std::string> passwordEval;
  PipeliningMode pipelining = PipeliningMode::automatic;
  // Whether a login without TLS may send the password (--allow-plaintext).
  bool allowPlaintext = false;
  // PEM certificates trusted instead of the system's (--tls-trust-file); "" for none.
  std::string tlsTrustFile;
  // The pinned server certificate's SHA-256 as given (--tls-fingerprint); "" for none.
  std::string tlsFingerprint;
  // Unset: not on the command line, so the configuration file's (if any) or uid.
  std::optional<OutputFormat> format;
  // --wait: seconds a find goes on searching new mail for; unset: one search. --every:
  // seconds from one login to the next; unset: the default. Never stored in a file.
  std::optional<int32_t> waitSeconds;
  std::optional<int32_t> everySeconds;
  // The index file (--cache); "" for "--cache off", which also ignores the configuration
  // file's; unset: not on the command line.
  std::optional<std::string> cache;
};

// The one program-wide parameter record: written by parseCmdLine (the command line and the
// configuration file) and by fetchPassword (the password command's output), then only read.
extern RunParameters Parms;

// Name of an action ("find_action" ...) or range ("range_first", "range_all");
// "" for a value outside the enumeration.
std::string_view actionName(ActionKind action);
std::string_view rangeName(RangeKind range);

// The words of --pipelining and --format; read both ways, ASCII case ignored.
// clang-format off
inline constexpr NameTable<PipeliningMode, 3> kPipeliningNames{{
    {PipeliningMode::automatic, "auto"},
    {PipeliningMode::on, "on"},
    {PipeliningMode::off, "off"},
}};
inline constexpr NameTable<OutputFormat, 3> kFormatNames{{
    {OutputFormat::uid, "uid"},
    {OutputFormat::summary, "summary"},
    {OutputFormat::json, "json"},
}};
// clang-format on
constexpr std::string_view pipeliningModeName(PipeliningMode mode) { return nameOf(kPipeliningNames, mode); }
constexpr std::optional<PipeliningMode> pipeliningModeFromName(std::string_view name) {
  return valueOf(kPipeliningNames, name);
}
constexpr std::string_view outputFormatName(OutputFormat format) { return nameOf(kFormatNames, format); }
constexpr std::optional<OutputFormat> outputFormatFromName(std::string_view name) {
  return valueOf(kFormatNames, name);
}

// What the dump shows of a password command: its first word, and "..." for the rest, since
// the rest may name the secret itself (printf TOKEN); only "..." when that word sets a
// variable (TOKEN=... helper).
std::string commandShown(std::string_view command);

// What the dump shows for a password: nothing for an empty one, otherwise a
// fixed mask that reveals neither its characters nor its length.
std::string_view passwordMask(const std::string& pass);

// The text of the --verbose dump of Parms (empty line, heading, one line per field, empty line).
// --auth, --passwordeval, --pipelining, --allow-plaintext, --tls-trust-file,
// --tls-fingerprint, --format, --wait and --every add a line each only when set, so every other run
// dumps what it always did.
std::string parmsDump();

// Prints parmsDump() to standard error.
void dumpParms();

}  // namespace tarvex
