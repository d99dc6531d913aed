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

struct LongOption {
  std::string_view name;
  bool hasArgument;
};

enum class OptReportKind { shortOption, longOption, error, end };

struct OptReport {
  OptReportKind kind = OptReportKind::end;
  char letter = 0;     // shortOption: the letter
  int32_t index = 0;   // longOption: 1-based index of the table entry
};

class OptionReader {
 public:
  // args[0] is the invocation name, printed at the start of every complaint.
  // shortOptions: letters, each followed by ':' when it takes an argument.
  // Complaints go to `complaints` (standard output by default; null: kept only).
  OptionReader(const TStringList& args, std::string_view shortOptions, std::span<const LongOption> longOptions,
                std::FILE* complaints = stdout);
  OptionReader(const OptionReader&) = delete;
  OptionReader& operator=(const OptionReader&) = delete;

  // The next option, an error (its complaint line already printed), or the end.
  // After the end it keeps returning the end.
  OptReport next();

  // Argument of the option last returned ("" when it takes none).
  const std::string& optionArgument() const { return argument_; }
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
  void finish();

  const TStringList& args_;
  std::string_view shortOptions_;
  std::span<const LongOption> longOptions_;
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
  std::string complaint_;
};

}  // namespace tarvex
