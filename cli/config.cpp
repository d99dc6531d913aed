#include "cli/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "app/output.h"
#include "app/parms.h"
#include "app/quit.h"
#include "strtools/strtools.h"
#include "strtools/uniquefd.h"
#include "transport/certificate.h"

namespace tarvex {

namespace {

constexpr std::size_t kConfigLines = 4;
constexpr std::string_view kAuthKey = "auth=";
constexpr std::string_view kPasswordEvalKey = "passwordeval=";
constexpr std::string_view kAllowPlaintextKey = "allow-plaintext=";
constexpr std::string_view kTrustFileKey = "tls-trust-file=";
constexpr std::string_view kFingerprintKey = "tls-fingerprint=";
constexpr std::string_view kCacheKey = "cache=";
constexpr std::string_view kYes = "yes";
constexpr mode_t kReadableByOthers = S_IRGRP | S_IROTH;
constexpr std::string_view kFormatKey = "format=";
// Others may not be able to change what the file makes this user run.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr std::size_t kReadChunk = 4096;
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
// Hidden and of fixed length, so a long target name cannot make it too long.
constexpr std::string_view kTempName = ".tarvex-cfg-XXXXXX";

enum class ReadOutcome { ok, unreadable, tooLarge };

ReadOutcome readWholeFile(const std::string& path, std::string& out, struct stat& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return ReadOutcome::unreadable;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::unreadable;
    }
    if (n == 0) return ReadOutcome::ok;
    if (out.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return ReadOutcome::tooLarge;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the lines after the login into extras; false for an unknown or repeated setting.
bool readExtras(const TStringList& lines, ConfigExtras& extras) {
  for (std::size_t i = kConfigLines; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with(kAuthKey) && !extras.auth) {
      extras.auth = authMechanismFromName(str_rot47(std::string(line.substr(kAuthKey.size()))));
      if (!extras.auth) return false;
    } else if (line.starts_with(kPasswordEvalKey) && !extras.passwordEval) {
      extras.passwordEval = str_rot47(std::string(line.substr(kPasswordEvalKey.size())));
    } else if (line.starts_with(kAllowPlaintextKey) && !extras.allowPlaintext) {
      if (str_rot47(std::string(line.substr(kAllowPlaintextKey.size()))) != kYes) return false;
      extras.allowPlaintext = true;
    } else if (line.starts_with(kTrustFileKey) && extras.tlsTrustFile.empty()) {
      extras.tlsTrustFile = str_rot47(std::string(line.substr(kTrustFileKey.size())));
      if (extras.tlsTrustFile.empty()) return false;
    } else if (line.starts_with(kFingerprintKey) && extras.tlsFingerprint.empty()) {
      extras.tlsFingerprint = str_rot47(std::string(line.substr(kFingerprintKey.size())));
      if (!parseFingerprint(extras.tlsFingerprint)) return false;
    } else if (line.starts_with(kCacheKey) && !extras.cache) {
      extras.cache = str_rot47(std::string(line.substr(kCacheKey.size())));
      if (!extras.cache->starts_with('/')) return false;
    } else if (line.starts_with(kFormatKey) && !extras.format) {
      extras.format = outputFormatFromName(str_rot47(std::string(line.substr(kFormatKey.size()))));
      if (!extras.format) return false;
    } else {
      return false;
    }
  }
  return true;
}

// path made absolute against the current directory; "" stays "".
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string dir(PATH_MAX, '\0');
  if (::getcwd(dir.data(), dir.size()) == nullptr) return path;
  dir.resize(std::strlen(dir.c_str()));
  return dir + (dir.back() == '/' ? "" : "/") + path;
}

// Why a file may not supply a command to run, or "" when it may.
std::string commandFileProblem(const struct stat& info) {
  if (info.st_uid != ::geteuid()) return "it is not owned by the user running tarvex";
  if ((info.st_mode & kWritableByOthers) != 0) return "others may write to it";
  return {};
}

}  // namespace

std::string configText(const std::string& host, const std::string& user, const std::string& pass, int32_t port,
                       const ConfigExtras& extras) {
  std::string out;
  out.reserve(host.size() + user.size() + pass.size() + 16);
  out += str_rot47(host) + '\n';
  out += str_rot47(user) + '\n';
  out += str_rot47(pass) + '\n';
  out += str_from_int(port) + '\n';
  if (extras.auth) {
    out += kAuthKey;
    out += str_rot47(std::string(authMechanismName(*extras.auth))) + '\n';
  }
  if (extras.passwordEval) {
    out += kPasswordEvalKey;
    out += str_rot47(*extras.passwordEval) + '\n';
  }
  if (extras.allowPlaintext) {
    out += kAllowPlaintextKey;
    out += str_rot47(std::string(kYes)) + '\n';
  }
  if (!extras.tlsTrustFile.empty()) {
    out += kTrustFileKey;
    out += str_rot47(extras.tlsTrustFile) + '\n';
  }
  if (!extras.tlsFingerprint.empty()) {
    out += kFingerprintKey;
    out += str_rot47(extras.tlsFingerprint) + '\n';
  }
  if (extras.cache && !extras.cache->empty()) {
    out += kCacheKey;
    out += str_rot47(*extras.cache) + '\n';
  }
  if (extras.format) {
    out += kFormatKey;
    out += str_rot47(std::string(outputFormatName(*extras.format))) + '\n';
  }
  return out;
}

TStringList splitConfigLines(std::string_view text) {
  TStringList lines;
  splitLines(text, lines);
  return lines;
}

bool replaceFileSafely(const std::string& path, std::string_view content) {
  if (path.empty()) return false;
  const auto slash = path.rfind('/');
  std::string temp = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  temp += kTempName;
  // mkostemp creates the file with owner-only permissions, whatever the umask.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool ok = ::fchmod(fd.get(), kOwnerOnly) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0 &&
                  fd.close() && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void writeConfig() {
  // A stored path that cannot be read would end every later run: refused before writing.
  if (!Parms.tlsTrustFile.empty() && !trustFileUsable(Parms.tlsTrustFile)) {
    quit(exit_trust_file_unreadable, Parms.tlsTrustFile);
  }
  const ConfigExtras extras{
      Parms.auth,           Parms.passwordEval,
      Parms.allowPlaintext, absolutePath(Parms.tlsTrustFile),
      Parms.tlsFingerprint, Parms.cache ? std::optional<std::string>(absolutePath(*Parms.cache)) : std::nullopt,
      Parms.format};
  if (!replaceFileSafely(Parms.writeFname, configText(Parms.host, Parms.user, Parms.pass, Parms.port, extras))) {
    quit(exit_config_unwritable, Parms.writeFname);
  }
}

void readConfig() {
  std::string content;
  struct stat info {};
  const ReadOutcome outcome = readWholeFile(Parms.configFname, content, info);
  if (outcome == ReadOutcome::unreadable) quit(exit_config_unreadable, Parms.configFname);
  if (outcome == ReadOutcome::tooLarge) quit(exit_config_corrupted, Parms.configFname);
  const TStringList lines = splitConfigLines(content);
  ConfigExtras extras;
  if (lines.size() < kConfigLines || !readExtras(lines, extras)) quit(exit_config_corrupted, Parms.configFname);
  const int32_t port = str_to_int(lines[3]);
  // The port field holds -2147483647..2147483646; a file with either bound was not written by us.
  if (port == std::numeric_limits<int32_t>::max() || port == std::numeric_limits<int32_t>::min()) {
    quit(exit_config_corrupted, Parms.configFname);
  }
  Parms.host = str_rot47(lines[0]);
  Parms.user = str_rot47(lines[1]);
  Parms.pass = str_rot47(lines[2]);
  Parms.port = port;
  if (!Parms.auth) Parms.auth = extras.auth;
  if (!Parms.format) Parms.format = extras.format;
  // Each of these can lower the login's protection: only the user may have put them there.
  const char* risky = extras.passwordEval              ? "a --passwordeval command"
                      : extras.allowPlaintext          ? "allow-plaintext"
                      : !extras.tlsTrustFile.empty()   ? "a trust file"
                      : !extras.tlsFingerprint.empty() ? "a certificate pin"
                                                       : nullptr;
  const std::string problem = risky != nullptr ? commandFileProblem(info) : std::string();
  if (!problem.empty()) {
    if (Parms.verbose) writeErr(Parms.configFname + " holds " + risky + ", but " + problem + ".\n");
    quit(exit_config_unreadable, Parms.configFname);
  }
  if (!Parms.passwordEval) Parms.passwordEval = extras.passwordEval;
  Parms.allowPlaintext = Parms.allowPlaintext || extras.allowPlaintext;
  if (Parms.tlsTrustFile.empty()) Parms.tlsTrustFile = extras.tlsTrustFile;
  if (Parms.tlsFingerprint.empty()) Parms.tlsFingerprint = extras.tlsFingerprint;
  if (!Parms.cache) Parms.cache = extras.cache;
  // Refusing it would break files that work today; a warning says what to do.
  if (!lines[2].empty() && (info.st_mode & kReadableByOthers) != 0) {
    writeErr("tarvex: warning: " + Parms.configFname + " holds a password that others may read; chmod 600 " +
             Parms.configFname + "\n");
  }
}

}  // namespace tarvex
