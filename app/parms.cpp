#include "app/parms.h"

#include <cstdio>

#include "app/output.h"
#include "strtools/strtools.h"

namespace tarvex {

RunParameters Parms;

namespace {
// Same for every password, so the dump gives away neither content nor length.
constexpr std::string_view kPasswordMask = "********";
}  // namespace

std::string commandShown(std::string_view command) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t start = command.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::string(command);
  const std::size_t end = command.find_first_of(kBlanks, start);
  // A variable set for the command (TOKEN=... helper) may be the secret itself.
  if (command.substr(start, end - start).find('=') != std::string_view::npos) return "...";
  if (end == std::string_view::npos) return std::string(command);
  std::string shown(command.substr(0, end));
  shown += " ...";
  return shown;
}

std::string_view actionName(ActionKind action) {
  switch (action) {
    case find_action: return "find_action";
    case view_action: return "view_action";
    case delete_action: return "delete_action";
    case help_action: return "help_action";
    case version_action: return "version_action";
    case write_action: return "write_action";
  }
  return "";
}

std::string_view rangeName(RangeKind range) {
  switch (range) {
    case range_first: return "range_first";
    case range_all: return "range_all";
  }
  return "";
}

std::string_view passwordMask(const std::string& pass) { return pass.empty() ? std::string_view() : kPasswordMask; }

std::string parmsDump() {
  std::string out = "\nParsed Paramters:\n";
  auto line = [&out](std::string_view label, std::string_view value) {
    out += label;
    out += value;
    out += '\n';
  };
  line("  SearchStr:               ", Parms.SearchStr);
  line("  configFname:             ", Parms.configFname);
  line("  host:                    ", Parms.host);
  line("  user:                    ", Parms.user);
  line("  pass:                    ", passwordMask(Parms.pass));
  line("  port:                    ", str_from_int(Parms.port));
  line("  action:                  ", actionName(Parms.action));
  line("  fromaddr:                ", Parms.fromaddr);
  line("  toaddr:                  ", Parms.toaddr);
  line("  subject:                 ", Parms.subject);
  line("  range :                  ", rangeName(Parms.range));
  line("  writeFname:              ", Parms.writeFname);
  line("  verbose:                 ", Parms.verbose ? "TRUE" : "FALSE");
  line("  maxSize                  ", str_from_int(Parms.maxSize));
  if (Parms.auth) line("  auth:                    ", authMechanismName(*Parms.auth));
  if (Parms.passwordEval) line("  passwordeval:            ", commandShown(*Parms.passwordEval));
  if (Parms.pipelining != PipeliningMode::automatic) {
    line("  pipelining:              ", pipeliningModeName(Parms.pipelining));
  }
  if (Parms.allowPlaintext) line("  allow-plaintext:         ", "yes");
  if (!Parms.tlsTrustFile.empty()) line("  tls-trust-file:          ", Parms.tlsTrustFile);
  if (!Parms.tlsFingerprint.empty()) line("  tls-fingerprint:         ", Parms.tlsFingerprint);
  if (Parms.format) line("  format:                  ", outputFormatName(*Parms.format));
  if (Parms.waitSeconds) line("  wait:                    ", str_from_int(*Parms.waitSeconds));
  if (Parms.everySeconds) line("  every:                   ", str_from_int(*Parms.everySeconds));
  if (Parms.cache) line("  cache:                   ", Parms.cache->empty() ? "off" : *Parms.cache);
  out += '\n';
  return out;
}

void dumpParms() {
  writeErr(parmsDump());
  std::fflush(stderr);
}

}  // namespace tarvex
