#include "cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/parms.h"
#include "strtools/strtools.h"
#include "support/process.h"
#include "support/testca.h"

namespace tarvex {
namespace {

using test::readFileBytes;
using test::TempDir;
using test::writeFileBytes;

testing::Matcher<const std::string&> exactly(const std::string& text) { return testing::Eq(text); }

mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigLines, LineEndRules) {
  struct Case {
    std::string text;
    TStringList lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {"\r\r\n\n", {"", "", ""}},
      {"a \t\n b", {"a \t", " b"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(splitConfigLines(cases[i].text), cases[i].lines) << "case " << i;
  }
}

TEST(ConfigText, Rot47ValuesAndDecimalPort) {
  EXPECT_EQ(configText("h", "abc", "a b", 110), "9\n234\n2 3\n110\n");
  EXPECT_EQ(configText("", "", "", -7), "\n\n\n-7\n");
}

TEST(ReplaceFileSafely, OwnerOnlyEvenOverAWiderFile) {
  TempDir dir;
  const std::string path = dir.file("a.cfg");
  ASSERT_TRUE(writeFileBytes(path, "old content that is longer\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const mode_t oldMask = ::umask(0);
  const bool ok = replaceFileSafely(path, "new\n");
  ::umask(oldMask);
  ASSERT_TRUE(ok);
  EXPECT_EQ(readFileBytes(path), "new\n");
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.cfg"}) << "no temporary file left";
}

TEST(ReplaceFileSafely, FailureKeepsWhatWasThere) {
  TempDir dir;
  // The target is a directory: the rename fails and the temporary goes away.
  const std::string sub = dir.file("sub");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  ASSERT_TRUE(writeFileBytes(sub + "/keep", "x"));
  EXPECT_FALSE(replaceFileSafely(sub, "new\n"));
  EXPECT_EQ(readFileBytes(sub + "/keep"), "x");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sub"});
  // A missing directory, a name ending in a slash, an empty name.
  EXPECT_FALSE(replaceFileSafely(dir.file("none/a.cfg"), "x"));
  EXPECT_FALSE(replaceFileSafely(sub + "/", "x"));
  EXPECT_FALSE(replaceFileSafely("", "x"));
  EXPECT_EQ(entries(sub), std::vector<std::string>{"keep"});
}

class ConfigFile : public testing::Test {
 protected:
  // "fast": the child must see this test's temporary directory, and a re-run program would
  // not start under a user-mode emulator. No threads run here.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    Parms = RunParameters{};
  }
  TempDir dir_;
};

TEST_F(ConfigFile, WriteThenReadGivesTheSameValues) {
  const std::string path = dir_.file("x.cfg");
  Parms.host = "pop.example.com";
  Parms.user = "jane doe@example.com";
  Parms.pass = "p a,s's\"~!";
  Parms.port = -2147483647;
  Parms.writeFname = path;
  writeConfig();
  EXPECT_EQ(readFileBytes(path), "A@A]6I2>A=6]4@>\n;2?6 5@6o6I2>A=6]4@>\nA 2[DVDQOP\n-2147483647\n");
  EXPECT_EQ(permissions(path), 0600u);

  const RunParameters written = Parms;
  Parms = RunParameters{};
  Parms.configFname = path;
  readConfig();
  EXPECT_EQ(Parms.host, written.host);
  EXPECT_EQ(Parms.user, written.user);
  EXPECT_EQ(Parms.pass, written.pass);
  EXPECT_EQ(Parms.port, written.port);
}

// The index file goes in as an absolute path, in ROT47; "--cache off" writes no line, and
// beside --config it puts the file's index out of use, as any --cache takes its place.
TEST_F(ConfigFile, CacheLineHoldsTheAbsolutePath) {
  const std::string path = dir_.file("c.cfg");
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::optional<std::string> given;
    std::string line;  // "" for none
  };
  const std::vector<Case> cases = {
      {"idx/../state/i.db", "cache=" + str_rot47(cwd + "/idx/../state/i.db") + "\n"},
      {"/var/x y/i.db", "cache=" + str_rot47("/var/x y/i.db") + "\n"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Parms = RunParameters{};
    Parms.host = "h";
    Parms.user = "u";
    Parms.pass = "p";
    Parms.writeFname = path;
    Parms.cache = c.given;
    writeConfig();
    EXPECT_EQ(readFileBytes(path), "9\nF\nA\n110\n" + c.line) << c.line;
  }
  ASSERT_TRUE(writeFileBytes(path, "9\nF\nA\n110\ncache=" + str_rot47("/var/i.db") + "\n"));
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/other.db")}) {
    Parms = RunParameters{};
    Parms.configFname = path;
    Parms.cache = given;
    readConfig();
    EXPECT_EQ(Parms.cache, given ? given : std::optional<std::string>("/var/i.db"));
  }
}

TEST_F(ConfigFile, ReadAcceptsEveryLineEnd) {
  struct Case {
    std::string text;
    int32_t port;
  };
  const std::vector<Case> cases = {
      {"9\n234\n2 3\n995\n", 995}, {"9\r\n234\r\n2 3\r\n995\r\n", 995},
      {"9\r234\r2 3\r995\r", 995}, {"9\n234\n2 3\n995", 995},
      {"9\n234\n2 3\nabc\n", 0},  // not a number: port 0
      {"9\n234\n2 3\n\n", 0},      {"9\n234\n2 3\n 995\n", 995},
      {"9\n234\n2 3\n995 \n", 0},  // trailing blank: not a number
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir_.file("c" + std::to_string(i));
    ASSERT_TRUE(writeFileBytes(path, cases[i].text));
    Parms = RunParameters{};
    Parms.configFname = path;
    readConfig();
    EXPECT_EQ(Parms.host, "h") << "case " << i;
    EXPECT_EQ(Parms.user, "abc") << "case " << i;
    EXPECT_EQ(Parms.pass, "a b") << "case " << i;
    EXPECT_EQ(Parms.port, cases[i].port) << "case " << i;
  }
}

TEST_F(ConfigFile, CorruptedFilesEndWith21) {
  const std::vector<std::string> bodies = {
      "",
      "9\n234\n2 3\n",
      "9\n234\n2 3\n995\n\n",
      "9\n234\n2 3\n995\nextra\n",
      "9\n2\n34\n2 3\n995\n",
      "9\n234\n2 3\n2147483647\n",
      "9\n234\n2 3\n-2147483648\n",
      "9\n234\n2 3\n$7FFFFFFF\n",
      "9\n234\n2 3\n995\ncache=C6=2E:G6]53\n",  // relative.db
      "9\n234\n2 3\n995\ncache=^2]53\ncache=^3]53\n",
      std::string(kMaxConfigBytes + 1, '\n'),
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string path = dir_.file("bad" + std::to_string(i));
    ASSERT_TRUE(writeFileBytes(path, bodies[i]));
    Parms.configFname = path;
    EXPECT_EXIT(readConfig(), testing::ExitedWithCode(21), exactly("\nFile " + path + " appears to be corrupted.\n\n"))
        << "case " << i;
  }
}

TEST_F(ConfigFile, UnreadableFilesEndWith18) {
  for (const std::string& path : {dir_.file("missing.cfg"), dir_.path(), std::string("")}) {
    Parms.configFname = path;
    EXPECT_EXIT(readConfig(), testing::ExitedWithCode(18), exactly("\nUnable to access config file " + path + "\n\n"))
        << path;
  }
}

TEST_F(ConfigFile, UnwritableEndsWith19AndKeepsTheOldFile) {
  Parms.host = "h";
  Parms.user = "u";
  Parms.pass = "p";
  for (const std::string& path : {dir_.file("no/such/dir.cfg"), dir_.path(), std::string("")}) {
    Parms.writeFname = path;
    EXPECT_EXIT(writeConfig(), testing::ExitedWithCode(19), exactly("\nUnable to write config file " + path + "\n\n"))
        << path;
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

// A stored trust file that cannot be used would end every later run: nothing is written.
TEST_F(ConfigFile, AnUnusableTrustFileEndsWith28BeforeWriting) {
  test::TestCa ca;
  ASSERT_TRUE(test::makeTestCa(dir_.path(), {"localhost"}, {}, ca));
  const std::string noCertificate = dir_.file("empty.pem");
  ASSERT_TRUE(writeFileBytes(noCertificate, "no certificate here\n"));
  Parms.host = "h";
  Parms.user = "u";
  Parms.pass = "p";
  Parms.writeFname = dir_.file("x.cfg");
  for (const std::string& trust : {dir_.file("missing.pem"), noCertificate, dir_.path()}) {
    Parms.tlsTrustFile = trust;
    EXPECT_EXIT(writeConfig(), testing::ExitedWithCode(28),
                exactly("\nUnable to read --tls-trust-file " + trust + ".\n\n"))
        << trust;
    EXPECT_FALSE(std::filesystem::exists(Parms.writeFname)) << trust;
  }
  Parms.tlsTrustFile = ca.caCertFile;
  writeConfig();
  EXPECT_NE(readFileBytes(Parms.writeFname).find("\ntls-trust-file="), std::string::npos);
}

}  // namespace
}  // namespace tarvex
