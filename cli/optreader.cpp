#include "cli/optreader.h"

#include "app/output.h"

namespace tarvex {

namespace {

std::string cut(const std::string& arg) { return arg.substr(0, kMaxOptionArgument); }

bool isOptionWord(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

}  // namespace

OptionReader::OptionReader(const TStringList& args, std::span<const Option> options, std::FILE* complaints)
    : args_(args), options_(options), out_(complaints) {}

OptReport OptionReader::next() {
  argument_.clear();
  source_ = {};
  if (done_) return {};
  if (clusterPos_ < cluster_.size()) return readShort();
  while (next_ < args_.size()) {
    const std::string& raw = args_[next_];
    if (raw == "--") {
      consumed_.push_back(raw);
      for (++next_; next_ < args_.size(); ++next_) skipped_.push_back(args_[next_]);
      break;
    }
    if (!isOptionWord(raw)) {
      skipped_.push_back(raw);
      ++next_;
      continue;
    }
    std::string arg = cut(raw);
    ++next_;
    consumed_.push_back(arg);
    if (arg[1] == '-') return readLong(arg);
    cluster_ = arg.substr(1);
    clusterPos_ = 0;
    return readShort();
  }
  finish();
  return {};
}

OptReport OptionReader::fail(std::string line) {
  complaint_ = (args_.empty() ? std::string() : args_[0]) + line;
  if (out_ != nullptr) {
    writeText(out_, complaint_ + '\n');
  }
  return {OptReportKind::error, 0, nullptr};
}

bool OptionReader::takeNextArgument() {
  if (next_ >= args_.size()) return false;
  source_ = {next_, 0};
  argument_ = cut(args_[next_++]);
  consumed_.push_back(argument_);
  return true;
}

OptReport OptionReader::readLong(const std::string& arg) {
  const std::string_view body = std::string_view(arg).substr(2);
  const auto eq = body.find('=');
  const std::string name(body.substr(0, eq));

  // An exact name wins; otherwise the name must be contained in exactly one abbreviable entry.
  std::size_t found = options_.size();
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (!options_[i].name.empty() && options_[i].name == name) {
      found = i;
      break;
    }
  }
  if (found == options_.size()) {
    for (std::size_t i = 0; i < options_.size(); ++i) {
      const Option& o = options_[i];
      if (o.name.empty() || !o.abbreviable || o.name.find(name) == std::string_view::npos) continue;
      if (found != options_.size()) return fail(": option \"" + name + "\" is ambiguous");
      found = i;
    }
  }
  if (found == options_.size()) return fail(" unrecognized option \"--" + name + "\"");

  const Option& entry = options_[found];
  const std::string fullName(entry.name);
  if (entry.hasArgument) {
    if (eq != std::string_view::npos) {
      source_ = {next_ - 1, 2 + eq + 1};
      argument_ = std::string(body.substr(eq + 1));
    } else if (!takeNextArgument()) {
      return fail(": option " + fullName + " requires an argument");
    }
  } else if (eq != std::string_view::npos) {
    return fail(": option \"--" + fullName + "\" doesn't allow an argument");
  }
  return {OptReportKind::longOption, 0, &entry};
}

OptReport OptionReader::readShort() {
  const char c = cluster_[clusterPos_++];
  std::size_t found = options_.size();
  for (std::size_t i = 0; i < options_.size() && c != 0; ++i) {
    if (options_[i].letter == c) {
      found = i;
      break;
    }
  }
  if (found == options_.size()) return fail(std::string(": illegal option -- ") + c);
  if (options_[found].hasArgument) {
    if (clusterPos_ < cluster_.size()) {
      source_ = {next_ - 1, 1 + clusterPos_};
      argument_ = cluster_.substr(clusterPos_);
      clusterPos_ = cluster_.size();
    } else if (!takeNextArgument()) {
      return fail(std::string(": option requires an argument -- ") + c);
    }
  }
  return {OptReportKind::shortOption, c, &options_[found]};
}

void OptionReader::finish() {
  done_ = true;
  permuted_.clear();
  permuted_.reserve(args_.size());
  if (!args_.empty()) permuted_.push_back(args_[0]);
  permuted_.insert(permuted_.end(), consumed_.begin(), consumed_.end());
  firstPositional_ = permuted_.size();
  permuted_.insert(permuted_.end(), skipped_.begin(), skipped_.end());
}

TStringList OptionReader::positionals() const {
  return TStringList(permuted_.begin() + static_cast<std::ptrdiff_t>(firstPositional_), permuted_.end());
}

}  // namespace tarvex
