// readConfig on any file content: it fills the four values or ends through quit with 21
// (never 18: the file is there), and a file written from the values it read reads back
// as the same values.
#include <sys/mman.h>
#include <unistd.h>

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

// An in-memory file that readConfig opens by its /proc name, rewritten for every input.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("tarvex-fuzz-config", MFD_CLOEXEC)) {
    check(fd_ >= 0);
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

 private:
  int fd_;
  std::string path_;
};

// The exit code of readConfig on content: 0 when it returned.
int32_t readFrom(MemFile& file, std::string_view content) {
  tarvex::Parms = tarvex::RunParameters{};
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
  const std::string again = tarvex::configText(first.host, first.user, first.pass, first.port);
  check(readFrom(file, again) == 0);
  const tarvex::RunParameters& second = tarvex::Parms;
  check(second.host == first.host && second.user == first.user && second.pass == first.pass &&
        second.port == first.port);
  return 0;
}
