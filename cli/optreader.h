// The option reader: short options, long options matched by containment, and
// positional words that may stand anywhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "strtools/stringlist.h"

namespace tarvex {

// Each argument the reader examines is kept to this many bytes, so an option
// argument never exceeds it. Positional words are taken whole.
inline constexpr std::size_t kMaxOptionArgument = 255;

// Which of its two forms an option was given in.
enum class OptionForm : uint8_t { shortForm, longForm };

// Runs an option's effect on the run parameters; may end the run through quit.
using OptionHandler = void (*)(const std::string& argument, OptionForm form);

// One row of an option table: everything about one option in one place. The reader
// uses the syntax fields; handler and values are for its caller and the docs' tests.
struct Option {
  char letter = 0;           // short form; 0 when the option has none
  std::string_view name;     // long form; "" when the option has none
  bool hasArgument = false;  // both forms take one, or neither does
  // A long name that may be shortened to any part of it that no other long name holds.
  // Options added later match only written in full, so that they never make an
  // abbreviation that works today ambiguous.
  bool abbreviable = true;
  OptionHandler handler = nullptr;
  std::string_view values;  // the argument's fixed values, blank-separated ("" when free)
};

enum class OptReportKind { shortOption, longOption, error, end };

struct OptReport {
  OptReportKind kind = OptReportKind::end;
  char letter = 0;                 // shortOption: the letter
  const Option* option = nullptr;  // shortOption, longOption: the table row
};

// Where an option argument stood among the arguments, so that it can be found there again.
struct ArgumentSource {
  std::size_t word = 0;    // index of the argument that holds it
  std::size_t offset = 0;  // its first byte within that argument
};

class OptionReader {
 public:
  // args[0] is the invocation name, printed at the start of every complaint.
  // Complaints go to `complaints` (standard output by default; null: kept only).
  OptionReader(const TStringList& args, std::span<const Option> options, std::FILE* complaints = stdout);
  OptionReader(const OptionReader&) = delete;
  OptionReader& operator=(const OptionReader&) = delete;

  // The next option, an error (its complaint line already printed), or the end.
  // After the end it keeps returning the end.
  OptReport next();

  // Argument of the option last returned ("" when it takes none).
  const std::string& optionArgument() const { return argument_; }
  // Where that argument stood in args (meaningful only when the option takes one).
  ArgumentSource argumentSource() const { return source_; }
  // The complaint line of the last error, without its line end.
  const std::string& complaint() const { return complaint_; }
  // After the end: the arguments with every positional word moved behind the
  // options in their given order, and the index of the first positional word.
  const TStringList& arguments() const { return permuted_; }
  std::size_t firstPositional() const { return firstPositional_; }
  // The positional words in order (valid after the end).
  TStringList positionals() const;

 private:
  OptReport fail(std::string line);
  OptReport readLong(const std::string& arg);
  OptReport readShort();
  // The argument of the option being read: the next whole argument, cut.
  bool takeNextArgument();
  void finish();

  const TStringList& args_;
  std::span<const Option> options_;
  std::FILE* out_;
  std::size_t next_ = 1;        // next argument to examine
  std::string cluster_;         // short-option cluster being read (without its hyphen)
  std::size_t clusterPos_ = 0;  // position of the next letter in cluster_
  TStringList consumed_;        // option arguments in the order read
  TStringList skipped_;         // positional words in the order met
  TStringList permuted_;
  std::size_t firstPositional_ = 0;
  bool done_ = false;
  std::string argument_;
  ArgumentSource source_;
  std::string complaint_;
};

}  // namespace tarvex
