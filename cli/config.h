// The configuration file: host, user and password in ROT47, and the port, one per line;
// then, only when they were given to --write, "auth=", "passwordeval=", "allow-plaintext=",
// "tls-trust-file=", "tls-fingerprint=", "cache=" and "format=" lines with their values in
// ROT47 (the two file names made absolute). A file without them is the four lines it has
// always been.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/parms.h"
#include "strtools/stringlist.h"

namespace tarvex {

// A file larger than this cannot be one the tool wrote; it counts as corrupted
// instead of being read into memory without end (think of --config /dev/zero).
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Writes Parms.host, user, pass (ROT47) and port (decimal) to Parms.writeFname,
// each followed by a line feed, then the further settings that are set (the trust file made
// absolute, since the file is read from other directories). The content goes to an owner-only
// temporary file in the same directory that is then renamed over the target, so a failed write leaves any old file
// intact. Any failure: quit 19 with the file name. A trust file that cannot be read or holds
// no certificate: quit 28 with its name, before anything is written.
void writeConfig();

// Reads Parms.configFname into Parms.host, user, pass and port, and into the further
// settings where the command line left them unset. Unreadable (missing, a directory, no
// permission), or a file that is not the user's own or that others may write and holds a
// setting that lowers the login's protection (a command to run, a plain-text login, a trust
// file, a pin): quit 18; fewer than four lines, a further line that is not one known setting
// given once (or not a valid one), too large, or a port line converting to 2147483647 or
// -2147483648: quit 21. A file holding a password that others may read is used, with a
// warning line.
void readConfig();

// The settings a file may hold beyond the login: unset ones are not written.
struct ConfigExtras {
  std::optional<TPOP3AuthType> auth;
  std::optional<std::string> passwordEval;
  bool allowPlaintext = false;
  std::string tlsTrustFile;  // "" for none; written as it is, so absolute
  std::string tlsFingerprint;
  std::optional<std::string> cache;  // the index file, absolute
  std::optional<OutputFormat> format;
};

// The lines of the file for these values, each ended by a line feed.
std::string configText(const std::string& host, const std::string& user, const std::string& pass, int32_t port,
                       const ConfigExtras& extras = {});

// Splits text into lines ending at LF, CR or CR LF. A line end at the very end
// does not start another line; an empty line before it does count.
TStringList splitConfigLines(std::string_view text);

// Replaces the file `path` by `content` through an owner-only temporary file in
// the same directory and a rename. False on any failure, the temporary removed
// and an existing file at `path` unchanged.
bool replaceFileSafely(const std::string& path, std::string_view content);

}  // namespace tarvex
