#include "app/parms.h"

#include <array>
#include <cstdio>
#include <utility>

#include "app/output.h"
#include "strtools/ascii.h"
#include "strtools/strtools.h"

namespace tarvex {

RunParameters Parms;

namespace {
// Same for every password, so the dump gives away neither content nor length.
constexpr std::string_view kPasswordMask = "********";

template <typename E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

// clang-format off
constexpr NameTable<AuthMechanism, 6> kAuthNames{{
    {AuthMechanism::automatic, "default"},
    {AuthMechanism::user, "user"},
    {AuthMechanism::apop, "apop"},
    {AuthMechanism::plain, "plain"},
    {AuthMechanism::xoauth2, "xoauth2"},
    {AuthMechanism::oauthbearer, "oauthbearer"},
}};
constexpr NameTable<PipeliningMode, 3> kPipeliningNames{{
    {PipeliningMode::automatic, "auto"},
    {PipeliningMode::on, "on"},
    {PipeliningMode::off, "off"},
}};
constexpr NameTable<OutputFormat, 3> kFormatNames{{
    {OutputFormat::uid, "uid"},
    {OutputFormat::summary, "summary"},
    {OutputFormat::json, "json"},
}};
// clang-format on

template <typename E, std::size_t N>
std::string_view nameOf(const NameTable<E, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return "";
}

template <typename E, std::size_t N>
std::optional<E> valueOf(const NameTable<E, N>& table, std::string_view name) {
  for (const auto& [v, n] : table) {
    if (equalsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string commandShown(std::string_view command) {
  const std::size_t start = command.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::string(command);
  const std::size_t end = command.find(' ', start);
  if (end == std::string_view::npos) return std::string(command);
  std::string shown(command.substr(0, end));
  shown += " ...";
  return shown;
}

std::string_view authMechanismName(AuthMechanism mechanism) { return nameOf(kAuthNames, mechanism); }
std::optional<AuthMechanism> authMechanismFromName(std::string_view name) { return valueOf(kAuthNames, name); }
std::string_view pipeliningModeName(PipeliningMode mode) { return nameOf(kPipeliningNames, mode); }
std::optional<PipeliningMode> pipeliningModeFromName(std::string_view name) { return valueOf(kPipeliningNames, name); }
std::string_view outputFormatName(OutputFormat format) { return nameOf(kFormatNames, format); }
std::optional<OutputFormat> outputFormatFromName(std::string_view name) { return valueOf(kFormatNames, name); }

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
