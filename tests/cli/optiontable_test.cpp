// The option table is the one place an option is named: the docs must list what it lists,
// and an option added to it must not change what any abbreviation meant before.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/cmdline.h"
#include "support/process.h"

namespace tarvex {
namespace {

const std::string kCompletion = test::readFileBytes(std::string(TARVEX_SOURCE_DIR) + "/doc/tarvex");
const std::string kManPage = test::readFileBytes(std::string(TARVEX_SOURCE_DIR) + "/doc/tarvex.1");

// The row an option word selects ("" for an error), with complaints kept quiet.
std::string selected(std::span<const Option> table, const std::string& word) {
  const TStringList args = {"tarvex", word, "value"};
  OptionReader reader(args, table, nullptr);
  const OptReport r = reader.next();
  if (r.kind != OptReportKind::longOption) return "";
  return std::string(table[static_cast<std::size_t>(r.index - 1)].name);
}

TEST(OptionTable, NamesAndLettersAreUnique) {
  std::set<std::string> names;
  std::set<char> letters;
  for (const Option& o : optionTable()) {
    EXPECT_TRUE(o.letter != 0 || !o.name.empty());
    EXPECT_NE(o.handler, nullptr) << o.name;
    if (!o.name.empty()) {
      EXPECT_TRUE(names.insert(std::string(o.name)).second) << o.name;
    }
    if (o.letter != 0) {
      EXPECT_TRUE(letters.insert(o.letter).second) << o.letter;
    }
  }
}

TEST(OptionTable, LaterOptionsLeaveEveryAbbreviationAsItWas) {
  const std::span<const Option> all = optionTable();
  std::vector<Option> original;
  for (const Option& o : all) {
    if (o.abbreviable) original.push_back(o);
  }
  for (const Option& o : original) {
    for (std::size_t from = 0; from < o.name.size(); ++from) {
      for (std::size_t len = 1; from + len <= o.name.size(); ++len) {
        const std::string word = "--" + std::string(o.name.substr(from, len));
        EXPECT_EQ(selected(all, word), selected(original, word)) << word;
      }
    }
  }
  for (const Option& o : all) {
    if (o.abbreviable || o.name.empty()) continue;
    EXPECT_EQ(selected(all, "--" + std::string(o.name)), o.name);
    EXPECT_EQ(selected(all, "--" + std::string(o.name.substr(0, o.name.size() - 1))), "") << "written in full only";
  }
}

TEST(OptionTable, CompletionAndManPageListEveryOption) {
  ASSERT_FALSE(kCompletion.empty());
  ASSERT_FALSE(kManPage.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(kCompletion, m, std::regex("compgen -W '(--action[^']*)'")));
  std::set<std::string> offered;
  const std::string words = m[1].str();
  const std::regex word("\\S+");
  for (std::sregex_iterator i(words.begin(), words.end(), word), end; i != end; ++i) {
    offered.insert(i->str());
  }
  std::set<std::string> listed;
  for (const Option& o : optionTable()) {
    const std::string name(o.name);
    if (o.letter != 0) listed.insert(std::string("-") + o.letter);
    // uid is accepted and ignored: not offered, but the man page names it.
    if (!name.empty() && name != "uid") listed.insert("--" + name);
    if (!name.empty()) {
      // Every hyphen of a name is written \- in the page's source.
      std::string escaped = "\\-\\-";
      for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(kManPage.find(escaped), std::string::npos) << name << " is not in the man page";
    }
    if (!o.values.empty()) {
      // The completion offers exactly the fixed values after the option.
      const std::regex branch("--" + name + "\\)\\s*\\n\\s*mapfile[^\\n]*-W '([^']*)'");
      ASSERT_TRUE(std::regex_search(kCompletion, m, branch)) << name;
      EXPECT_EQ(m[1].str(), std::string(o.values)) << name;
    }
  }
  listed.erase("-u");
  EXPECT_EQ(offered, listed);
}

}  // namespace
}  // namespace tarvex
