// The run parameters of one tarvex run and their enumerations.
#pragma once

#include <cstdint>
#include <string>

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

struct TParms {
  std::string SearchStr;
  std::string configFname;
  std::string host;
  std::string user;
  std::string pass;
  int32_t port = 110;
  ActionKind action = find_action;
  std::string fromaddr;
  std::string toaddr;
  std::string subject;
  RangeKind range = range_first;
  std::string writeFname;
  bool verbose = false;
  int32_t maxSize = 10;
};

// The one program-wide parameter record: written only while parseCmdLine runs.
extern TParms Parms;

// Prints Parms to standard error (the --verbose dump); never shows the password.
void dumpParms();

}  // namespace tarvex
