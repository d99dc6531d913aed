// The run parameters of one tarvex run and their enumerations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

inline constexpr int32_t kDefaultPort = 110;
inline constexpr int32_t kDefaultMaxSize = 10;  // kilobytes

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
};

// The one program-wide parameter record: written only while parseCmdLine runs.
extern RunParameters Parms;

// Name of an action ("find_action" ...) or range ("range_first", "range_all");
// "" for a value outside the enumeration.
std::string_view actionName(ActionKind action);
std::string_view rangeName(RangeKind range);

// What the dump shows for a password: nothing for an empty one, otherwise a
// fixed mask that reveals neither its characters nor its length.
std::string_view passwordMask(const std::string& pass);

// The text of the --verbose dump of Parms (empty line, heading, one line per field, empty line).
std::string parmsDump();

// Prints parmsDump() to standard error.
void dumpParms();

}  // namespace tarvex
