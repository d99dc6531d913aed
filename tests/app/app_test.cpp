#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/parms.h"
#include "app/quit.h"
#include "app/usage.h"

namespace tarvex {
namespace {

testing::Matcher<const std::string&> exactly(const std::string& text) { return testing::Eq(text); }

struct QuitCase {
  int32_t code;
  std::string text;
  std::string lines;  // between the two empty lines
};

// The whole table: the caller's text shows only where the message takes it.
const std::vector<QuitCase> kQuitCases = {
    {0, "t", "No Error.\n"},
    {1, "t", "No matching message found. \n"},
    {2, "t", "One of the arguments is missing required subparm. \n"},
    {3, "t", "Uknown error passed to quit: t\n"},
    {4, "u(117)", "parseCmdLine case out of range: u(117)\n"},
    {5, "t", "--login port must be numeric.\n"},
    {6, " view", "Incorrect --action:  view\n"},
    {7, "t", "You must specify a string or UID to find.\n"},
    {8, "t", "You cannot specify --config and --login together\n"},
    {9, "t", "sslDoConnect failed. SSL problem.\n"},
    {10, "t",
     "Login to mailbox failed. Check --login parameters.\n"
     "Also use --verbose to verify parameters were parsed properly.\n"},
    {11, "t", "POP3 Server must support the CAPA and UIDL commands.\n"},
    {12, "t", "UIDL command to POP server failed.\n"},
    {13, "t", "case action statement out of range\n"},
    {14, "20x", "Unable to parse --maxsize subparm: 20x\n"},
    {15, "t", "POP2 server must support TOP command.\n"},
    {16, "", "Range subparm incorrect: \n"},
    {17, "t", "Unable to delete message from POP server.\n"},
    {18, "a.cfg", "Unable to access config file a.cfg\n"},
    {19, "a.cfg", "Unable to write config file a.cfg\n"},
    {20, "1", "POP UIDL command returned something unexpected: 1\n"},
    {21, "a.cfg", "File a.cfg appears to be corrupted.\n"},
    {22, "t", "--login parameters wrong. Use -h for help.\n"},
    {23, "t", "Connection to POP server lost.\n"},
    {29, "0", "Incorrect --wait: 0\n"},
    {30, "1d", "Incorrect --every: 1d\n"},
    {31, "xml", "Incorrect --format: xml\n"},
    {32, "/x/i.db: it is not a tarvex index", "Unable to use --cache /x/i.db: it is not a tarvex index.\n"},
};

class QuitDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    // "fast" forks without re-running the program, which a user-mode emulator could not do.
    GTEST_FLAG_SET(death_test_style, "fast");
    Parms = RunParameters{};
  }
};

TEST_F(QuitDeathTest, EveryCodePrintsItsLinesAndExitsWithIt) {
  for (const QuitCase& c : kQuitCases) {
    EXPECT_EQ(quitMessage(c.code, c.text), c.lines) << "code " << c.code;
    EXPECT_EXIT(quit(c.code, c.text), testing::ExitedWithCode(c.code), exactly("\n" + c.lines + "\n"))
        << "code " << c.code;
  }
}

TEST_F(QuitDeathTest, VerboseAddsTrailer) {
  Parms.verbose = true;
  EXPECT_EXIT(quit(1), testing::ExitedWithCode(1),
              exactly("\nNo matching message found. \n\n  Exiting with exitcode set to 1\n"));
  EXPECT_EXIT(quit(0), testing::ExitedWithCode(0), exactly("\nNo Error.\n\n  Exiting with exitcode set to 0\n"));
}

TEST_F(QuitDeathTest, CodeOutsideTableBecomesThree) {
  for (const int32_t bad : {kMaxExitCode + 1, 1000, -1, INT32_MIN}) {
    const std::string expected = "\n\nUknown error passed to quit: " + std::to_string(bad) + "\n\n";
    EXPECT_EXIT(quit(bad, "ignored"), testing::ExitedWithCode(3), exactly(expected)) << bad;
    Parms.verbose = true;
    EXPECT_EXIT(quit(bad), testing::ExitedWithCode(3), exactly(expected + "  Exiting with exitcode set to 3\n")) << bad;
    Parms.verbose = false;
  }
}

TEST(HelpText, FiftyThreeLinesWithExamplesOfTheRightShape) {
  const std::string help = helpText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(help.substr(start, nl - start));
  }
  ASSERT_EQ(start, help.size()) << "the text must end with a line end";
  ASSERT_EQ(lines.size(), 53u);
  for (const std::size_t empty : {1, 17, 21, 24, 26, 28, 31, 34, 37, 39, 53}) {
    EXPECT_EQ(lines[empty - 1], "") << "line " << empty;
  }
  EXPECT_EQ(lines[1], "tarvex {<searchstr>|<uid>}");
  EXPECT_EQ(lines[14], "         --version ");
  EXPECT_EQ(lines[44], "    Finds all messasges from \"bob\"");
  // Example command lines: program name first, single blanks, shapes as documented.
  const std::string login = lines[39].substr(10, lines[39].size() - 14);
  EXPECT_EQ(lines[39], "tarvex -l " + login + " abc");
  int commas = 0;
  for (char ch : login) commas += ch == ',';
  EXPECT_EQ(commas, 3);
  EXPECT_EQ(login.substr(login.size() - 4), ",995");
  EXPECT_NE(login.find('@'), std::string::npos);
  const std::string cfg = lines[41].substr(lines[41].rfind(' ') + 1);
  EXPECT_EQ(cfg.substr(cfg.size() - 4), ".cfg");
  EXPECT_EQ(lines[41], "tarvex -l " + login + " --write " + cfg);
  EXPECT_EQ(lines[43], "tarvex -c " + cfg + " -f bob --range all");
  EXPECT_EQ(lines[45], "tarvex -c " + cfg + " -f bob -t alfred -s \"big subject\" crackers");
  EXPECT_EQ(lines[48], "tarvex -c " + cfg);
  EXPECT_EQ(lines[50], "tarvex -c cfg.cfg --range=all");
}

TEST(VersionText, ThreeLines) {
  EXPECT_EQ(versionText(), "\ntarvex Version 1.0.0. Compiled on 2015/03/05 15:03:26.\n\n");
}

TEST(ParmsDump, DefaultsAndLabels) {
  Parms = RunParameters{};
  EXPECT_EQ(parmsDump(),
            "\nParsed Paramters:\n"
            "  SearchStr:               \n"
            "  configFname:             \n"
            "  host:                    \n"
            "  user:                    \n"
            "  pass:                    \n"
            "  port:                    110\n"
            "  action:                  find_action\n"
            "  fromaddr:                \n"
            "  toaddr:                  \n"
            "  subject:                 \n"
            "  range :                  range_first\n"
            "  writeFname:              \n"
            "  verbose:                 FALSE\n"
            "  maxSize                  10\n"
            "\n");
}

TEST(ParmsDump, ValuesAsStoredAndEnumerationNames) {
  Parms = RunParameters{};
  Parms.SearchStr = "a b";
  Parms.port = -5;
  Parms.maxSize = -2147483647;
  Parms.verbose = true;
  Parms.range = range_all;
  Parms.writeFname = " w ";
  const std::vector<std::pair<ActionKind, std::string>> names = {
      {find_action, "find_action"}, {view_action, "view_action"},       {delete_action, "delete_action"},
      {help_action, "help_action"}, {version_action, "version_action"}, {write_action, "write_action"},
  };
  for (const auto& [action, name] : names) {
    Parms.action = action;
    const std::string dump = parmsDump();
    EXPECT_NE(dump.find("\n  action:                  " + name + "\n"), std::string::npos) << name;
  }
  const std::string dump = parmsDump();
  EXPECT_NE(dump.find("\n  SearchStr:               a b\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  port:                    -5\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  range :                  range_all\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  writeFname:               w \n"), std::string::npos);
  EXPECT_NE(dump.find("\n  verbose:                 TRUE\n"), std::string::npos);
  EXPECT_NE(dump.find("\n  maxSize                  -2147483647\n"), std::string::npos);
}

TEST(ParmsDump, APasswordCommandShowsOnlyItsProgram) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pass show mail",        "pass ..."},
      {"printf\tsecret",        "printf ..."},
      {"TOKEN=abc123 helper",   "..."},
      {" helper",               " helper"},
      {"",                      ""},
  };
  // clang-format on
  for (const auto& [command, shown] : cases) EXPECT_EQ(commandShown(command), shown) << command;
}

TEST(ParmsDump, PasswordMaskIsFixed) {
  Parms = RunParameters{};
  std::string shown;
  for (const std::string& pass :
       std::vector<std::string>{"p", "secret", std::string(300, 'x'), std::string("\0\n", 2)}) {
    Parms.pass = pass;
    const std::string dump = parmsDump();
    const std::string label = "\n  pass:                    ";
    const auto at = dump.find(label);
    ASSERT_NE(at, std::string::npos);
    const auto from = at + label.size();
    const std::string mask = dump.substr(from, dump.find('\n', from) - from);
    if (shown.empty()) shown = mask;
    EXPECT_EQ(mask, shown) << "the mask must not depend on the password";
    EXPECT_EQ(mask.find(pass), std::string::npos);
    EXPECT_FALSE(mask.empty());
  }
  EXPECT_EQ(shown, "********");
}

}  // namespace
}  // namespace tarvex
