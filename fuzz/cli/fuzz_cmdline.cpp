// The option reader and parseCmdLine on any argument list: the input split at NUL bytes is
// the argument list after the program name. Every run either fills Parms consistently or
// ends through quit with a code of the table; the options added later never change how the
// earlier ones are read; and no --passwordeval command is ever run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/parms.h"
#include "app/quit.h"
#include "cli/cmdline.h"
#include "cli/optreader.h"
#include "cli/passwordeval.h"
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

// Reading the command line never runs the password command: only the program's main does,
// after it. These take the place of cli/passwordeval.cpp here, so a call would end the run.
std::optional<std::string> runPasswordCommand(const std::string&) { std::abort(); }
void fetchPassword() { std::abort(); }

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
      check(r.option >= tarvex::optionTable().data() &&
            r.option < tarvex::optionTable().data() + tarvex::optionTable().size());
    }
    check(reader.optionArgument().size() <= tarvex::kMaxOptionArgument);
  }
  check(reader.next().kind == tarvex::OptReportKind::end);
  check(reader.firstPositional() <= reader.arguments().size());
  check(reader.positionals().size() < args.size());
}

// The rows that may be abbreviated are the options as they were before any was added.
std::vector<tarvex::Option> earlierOptions() {
  std::vector<tarvex::Option> rows;
  for (const tarvex::Option& o : tarvex::optionTable()) {
    if (o.abbreviable) rows.push_back(o);
  }
  return rows;
}

// Whether word names one of the options added since in full ("--name" or "--name=...").
bool namesAddedOption(std::string_view word) {
  if (!word.starts_with("--")) return false;
  const std::string_view name =
      word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
  for (const tarvex::Option& o : tarvex::optionTable()) {
    if (!o.abbreviable && o.name == name) return true;
  }
  return false;
}

// The reported row's place in table; -1 for none.
std::ptrdiff_t rowOf(const tarvex::OptReport& r, std::span<const tarvex::Option> table) {
  return r.option == nullptr ? -1 : r.option - table.data();
}

// Up to the first word that names an added option in full, the reader over the whole table
// reads the arguments exactly as the reader over the earlier rows alone: the added options,
// matched only in full, never make an earlier abbreviation ambiguous or another.
void readAsBefore(const tarvex::TStringList& args) {
  static const std::vector<tarvex::Option> earlier = earlierOptions();
  // The added rows follow the earlier ones, so a row keeps its index in both tables.
  for (std::size_t i = 0; i < earlier.size(); ++i) check(earlier[i].name == tarvex::optionTable()[i].name);
  const auto cut = std::find_if(args.begin() + 1, args.end(), namesAddedOption);
  const tarvex::TStringList head(args.begin(), cut);
  tarvex::OptionReader now(head, tarvex::optionTable(), nullptr);
  tarvex::OptionReader before(head, earlier, nullptr);
  for (;;) {
    const tarvex::OptReport a = now.next();
    const tarvex::OptReport b = before.next();
    check(a.kind == b.kind && a.letter == b.letter && rowOf(a, tarvex::optionTable()) == rowOf(b, earlier));
    check(now.optionArgument() == before.optionArgument() && now.complaint() == before.complaint());
    if (a.kind == tarvex::OptReportKind::end) break;
  }
  check(now.arguments() == before.arguments() && now.firstPositional() == before.firstPositional());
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
  readAsBefore(args);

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
    // A password command may stand for the password item.
    check(!p.host.empty() && !p.user.empty() && (!p.pass.empty() || p.passwordEval));
  }
  if (p.auth) check(tarvex::authMechanismFromName(tarvex::authMechanismName(*p.auth)) == p.auth);
  return 0;
}
