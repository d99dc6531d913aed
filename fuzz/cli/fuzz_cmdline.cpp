// The option reader and parseCmdLine on any argument list: the input split at NUL bytes is
// the argument list after the program name. Every run either fills Parms consistently or
// ends through quit with a code of the table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/parms.h"
#include "app/quit.h"
#include "cli/cmdline.h"
#include "cli/optreader.h"
#include "fuzz/cli/quit_seam.h"
#include "strtools/stringlist.h"

namespace tarvex {

// parseCmdLine reads the file named by --config; here that would open whatever path the
// input names (a FIFO would block), and the reader has a target of its own.
void readConfig() {
  // GCC 12 at -O3 sees an overlap in std::string's assignment that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  Parms.host = "h";
  Parms.user = "u";
  Parms.pass = "p";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace tarvex

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The reader alone, over the real option tables, with complaints kept rather than printed.
void readAll(const tarvex::TStringList& args) {
  tarvex::OptionReader reader(args, tarvex::optionTable(), nullptr);
  for (std::size_t steps = 0;; ++steps) {
    check(steps <= 2 * args.size() * (tarvex::kMaxOptionArgument + 1));
    const tarvex::OptReport r = reader.next();
    if (r.kind == tarvex::OptReportKind::end) break;
    if (r.kind == tarvex::OptReportKind::error) check(!reader.complaint().empty());
    if (r.kind == tarvex::OptReportKind::longOption || r.kind == tarvex::OptReportKind::shortOption) {
      check(r.index >= 1 && static_cast<std::size_t>(r.index) <= tarvex::optionTable().size());
    }
    check(reader.optionArgument().size() <= tarvex::kMaxOptionArgument);
  }
  check(reader.next().kind == tarvex::OptReportKind::end);
  check(reader.firstPositional() <= reader.arguments().size());
  check(reader.positionals().size() < args.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The option reader's complaints go to standard output: not into the fuzzing log.
  check(std::freopen("/dev/null", "w", stdout) != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  tarvex::TStringList args = {"tarvex"};
  std::size_t start = 0;
  while (start <= in.size() && !in.empty()) {
    std::size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  readAll(args);

  tarvex::Parms = tarvex::RunParameters{};
  try {
    tarvex::parseCmdLine(args);
  } catch (const tarvex::fuzz::QuitCalled& q) {
    check(q.code > 0 && q.code <= tarvex::kMaxExitCode);
    return 0;
  }
  const tarvex::RunParameters& p = tarvex::Parms;
  if (p.action == tarvex::view_action || p.action == tarvex::delete_action) check(!p.SearchStr.empty());
  if (p.action != tarvex::help_action && p.action != tarvex::version_action) {
    check(!p.host.empty() && !p.user.empty() && !p.pass.empty());
  }
  return 0;
}
