// readConfig on any file content: it fills the four values and the optional mechanism and
// password command, or ends through quit with 21 (never 18: the file is there and only its
// owner may write it). A file written from the values it read reads back as the same values,
// and is the four lines of old when it has neither extra; a file holding a command is
// refused (18) once others may write it; what the command line set stays.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/parms.h"
#include "app/quit.h"
#include "cli/config.h"
#include "fuzz/cli/quit_seam.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr mode_t kGroupWritable = kOwnerOnly | S_IWGRP;

// An in-memory file that readConfig opens by its /proc name, rewritten for every input.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("tarvex-fuzz-config", MFD_CLOEXEC)) {
    check(fd_ >= 0);
    setMode(kOwnerOnly);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  void set(std::string_view content) {
    check(::ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      check(n > 0);
      done += static_cast<std::size_t>(n);
    }
  }
  const std::string& path() const { return path_; }
  void setMode(mode_t mode) { check(::fchmod(fd_, mode) == 0); }

 private:
  int fd_;
  std::string path_;
};

// The exit code of readConfig on content: 0 when it returned. preset: Parms as the command
// line left it.
int32_t readFrom(MemFile& file, std::string_view content, const tarvex::RunParameters& preset = {}) {
  tarvex::Parms = preset;
  tarvex::Parms.configFname = file.path();
  file.set(content);
  try {
    tarvex::readConfig();
  } catch (const tarvex::fuzz::QuitCalled& q) {
    return q.code;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const int32_t code = readFrom(file, in);
  check(code == 0 || code == tarvex::exit_config_corrupted);
  if (code != 0) return 0;
  const tarvex::RunParameters first = tarvex::Parms;
  const std::string plain = tarvex::configText(first.host, first.user, first.pass, first.port);
  const std::string again = tarvex::configText(first.host, first.user, first.pass, first.port,
                                               {first.auth, first.passwordEval, first.allowPlaintext,
                                                first.tlsTrustFile, first.tlsFingerprint, first.cache, first.format});
  check(plain.size() <= again.size() && again.starts_with(plain));
  if (!first.auth && !first.passwordEval && !first.allowPlaintext && first.tlsTrustFile.empty() &&
      first.tlsFingerprint.empty() && !first.cache && !first.format) {
    check(again == plain);
  }
  // Values read from lines hold no line end: a file without extras is four lines.
  check(std::count(plain.begin(), plain.end(), '\n') == 4);
  check(readFrom(file, again) == 0);
  const tarvex::RunParameters& second = tarvex::Parms;
  check(second.host == first.host && second.user == first.user && second.pass == first.pass &&
        second.port == first.port && second.auth == first.auth && second.passwordEval == first.passwordEval &&
        second.allowPlaintext == first.allowPlaintext && second.tlsTrustFile == first.tlsTrustFile &&
        second.tlsFingerprint == first.tlsFingerprint && second.cache == first.cache && second.format == first.format);

  // What the command line gave is not replaced by the file's.
  tarvex::RunParameters preset;
  preset.auth = tarvex::POP3AuthAPOP;
  preset.passwordEval = "given";
  preset.format = tarvex::OutputFormat::summary;
  check(readFrom(file, again, preset) == 0);
  check(tarvex::Parms.auth == preset.auth && tarvex::Parms.passwordEval == preset.passwordEval &&
        tarvex::Parms.format == preset.format);

  // A command to run, or a setting that lowers the login's protection, is taken only from a
  // file that no one else may write; the rest of a file may be read all the same.
  file.setMode(kGroupWritable);
  const int32_t shared = readFrom(file, again);
  file.setMode(kOwnerOnly);
  const bool lowers =
      first.passwordEval || first.allowPlaintext || !first.tlsTrustFile.empty() || !first.tlsFingerprint.empty();
  check(shared == (lowers ? tarvex::exit_config_unreadable : 0));
  return 0;
}
