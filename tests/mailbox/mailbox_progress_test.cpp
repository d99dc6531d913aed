// The progress line of the find walk, end to end: tarvex on a pseudo-terminal against a
// scripted server whose pauses make the line redraw. The screen the run leaves behind (a
// small screen model reads CR, LF and the erase sequence) is the one its output alone leaves,
// counts appear while it runs, and nothing is drawn with --verbose, for view and delete, or
// where standard error is a file or a pipe.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/testca.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 10000;
// Longer than the line's redraw interval, so a pause always lets it draw again.
constexpr int32_t kPauseMs = 300;
const std::vector<std::string> kCaps = {"TOP", "USER", "UIDL"};
const std::vector<std::string> kListing = {"1 u1", "2 u2", "3 u3", "4 u4", "5 u5", "6 u6"};

std::string topReply(const std::string& subject) {
  return multiLineReply({"From: sender@example.com", "To: bob@example.com", "Subject: " + subject, "", "text"});
}

// m2, m3 and m5 hold "needle".
const std::vector<std::string> kReplies = {topReply("one"),  topReply("needle two"),  topReply("needle three"),
                                           topReply("four"), topReply("needle five"), topReply("six")};

// A terminal screen as far as tarvex drives one: bytes at the cursor (a new row past the last
// column), CR, LF, and ESC [ K to clear the rest of the row. Any other control byte fails.
class Screen {
 public:
  explicit Screen(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        ++row_;
      } else if (bytes.substr(i, 3) == "\033[K") {
        cell(col_);
        rows_[row_].resize(col_, ' ');
        i += 2;
      } else if (static_cast<unsigned char>(c) < ' ') {
        ADD_FAILURE() << "control byte " << int(c) << " at " << i;
      } else {
        if (col_ == kTerminalColumns) {
          col_ = 0;
          ++row_;
        }
        cell(col_) = c;
        ++col_;
      }
    }
    cell(col_);
  }

  // The rows, blanks at their ends dropped, and where the cursor is: where the shell's
  // prompt comes next.
  std::string text() const {
    std::string out;
    for (const std::string& r : rows_) {
      out += r.substr(0, r.find_last_not_of(' ') + 1);
      out += '\n';
    }
    return out + "cursor " + std::to_string(row_) + "," + std::to_string(col_);
  }

 private:
  // The cell at column col of the cursor's row, rows and columns added as blanks.
  char& cell(std::size_t col) {
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    if (rows_[row_].size() <= col) rows_[row_].resize(col + 1, ' ');
    return rows_[row_][col];
  }

  std::vector<std::string> rows_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
};

// Bytes written to a terminal as it gets them: its line discipline turns LF into CR LF.
std::string onTerminal(std::string_view written) {
  std::string bytes;
  for (const char c : written) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

// What the terminal shows of bytes written to it.
std::string shown(std::string_view written) { return Screen(onTerminal(written)).text(); }

// How the scripted server plays the walk: TOP one command at a time up to message last, with
// a pause before some replies and the connection closed at message cutAt (0: never); then
// QUIT when the run ends with one.
struct Walk {
  std::vector<std::size_t> pauseBefore;
  std::size_t cutAt = 0;
  std::size_t last = 6;
  bool quits = true;
};

class ProgressLineTest : public ::testing::Test {
 protected:
  static const TlsTestEnv& tls() { return TlsTestEnv::shared(); }

  // Runs tarvex with args against a fresh server playing walk (find) or answering the TOP,
  // DELE and QUIT of a view or delete of u2, with the streams where placed puts them.
  ProcessResult run(const Walk& walk, const std::vector<std::string>& args, const ProcessOptions& placed) {
    EXPECT_TRUE(tls().ok()) << tls().error();
    FakePop3Server server(tls().serverOptions(true, kServerWaitMs));
    EXPECT_TRUE(server.listenError().empty()) << server.listenError();
    server.login({.caps = kCaps, .listing = kListing});
    const bool find = args.front() != "-v" && args.front() != "-d";
    bool open = true;
    if (find) {
      for (std::size_t m = 1; open && m <= walk.last; ++m) {
        server.expect("TOP " + std::to_string(m) + " 125");
        for (const std::size_t p : walk.pauseBefore) {
          if (p == m) server.stall(kPauseMs);
        }
        if (m == walk.cutAt) {
          server.close();
          open = false;
        } else {
          server.send(kReplies[m - 1]);
        }
      }
    } else {
      server.stall(kPauseMs).reply("TOP 2 125", kReplies[1]);
      if (args.front() == "-d") server.reply("DELE 2", "+OK\r\n");
    }
    if (open && walk.quits) server.reply("QUIT", "+OK\r\n");
    server.start();
    std::vector<std::string> all = {"-l", "127.0.0.1,u,p," + std::to_string(server.port())};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions options = tls().tarvexOptions();
    options.setEnv.emplace_back("TERM", "xterm");
    options.outOnTerminal = placed.outOnTerminal;
    options.errOnTerminal = placed.errOnTerminal;
    options.errFile = placed.errFile;
    ProcessResult r = runTarvex(all, options);
    EXPECT_TRUE(server.waitDone(kServerWaitMs));
    EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    return r;
  }

  TempDir dir_;
};

ProcessOptions streams(bool outOnTerminal, bool errOnTerminal, std::string errFile = {}) {
  ProcessOptions o;
  o.outOnTerminal = outOnTerminal;
  o.errOnTerminal = errOnTerminal;
  o.errFile = std::move(errFile);
  return o;
}

// Bytes a drawing would leave: CR that is not part of a line end, or an escape.
bool drawsSomething(const std::string& terminal) {
  for (std::size_t i = 0; i < terminal.size(); ++i) {
    if (terminal[i] == '\033') return true;
    if (terminal[i] == '\r' && (i + 1 == terminal.size() || terminal[i + 1] != '\n')) return true;
  }
  return false;
}

struct FindCase {
  const char* name;
  Walk walk;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;                  // today's standard error, byte for byte
  std::vector<std::string> counts;  // lines drawn while it ran
};

const std::vector<FindCase> kFindCases = {
    {"matches while the line is up",
     {{3, 5}},
     {"-r", "all", "needle"},
     0,
     "u2\nu3\nu5\n",
     "",
     {"tarvex: 0/6 messages", "tarvex: 3/6 messages", "tarvex: 5/6 messages"}},
    {"no match: the quit message",
     {{4}, 0, 6, false},
     {"-r", "all", "zebra"},
     1,
     "",
     "\nNo matching message found. \n\n",
     {"tarvex: 0/6 messages", "tarvex: 4/6 messages"}},
    {"first match only", {{3}, 0, 3}, {"three"}, 0, "u3\n", "", {"tarvex: 0/6 messages"}},
    {"connection lost",
     {{3}, 5},
     {"-r", "all", "needle"},
     23,
     "u2\nu3\n",
     "\nConnection to POP server lost.\n\n",
     {"tarvex: 0/6 messages", "tarvex: 3/6 messages"}},
};

TEST_F(ProgressLineTest, OnATerminalCountsShowAndTheScreenEndsAsWithoutTheLine) {
  for (const FindCase& c : kFindCases) {
    SCOPED_TRACE(c.name);
    const ProcessResult piped = run(c.walk, c.args, {});
    EXPECT_EQ(piped.exitStatus, c.exit) << piped.err;
    EXPECT_EQ(piped.out, c.out);
    EXPECT_EQ(piped.err, c.err);

    // Both streams on the terminal, as from a shell; then standard error alone on it.
    const ProcessResult both = run(c.walk, c.args, streams(true, true));
    EXPECT_EQ(both.exitStatus, c.exit);
    EXPECT_EQ(Screen(both.terminal).text(), shown(c.out + c.err)) << ::testing::PrintToString(both.terminal);
    const ProcessResult errOnly = run(c.walk, c.args, streams(false, true));
    EXPECT_EQ(errOnly.out, c.out);
    EXPECT_EQ(Screen(errOnly.terminal).text(), shown(c.err)) << ::testing::PrintToString(errOnly.terminal);
    for (const std::string& count : c.counts) {
      EXPECT_NE(both.terminal.find("\r" + count), std::string::npos) << count;
      EXPECT_NE(errOnly.terminal.find("\r" + count), std::string::npos) << count;
    }
  }
}

TEST_F(ProgressLineTest, StandardErrorAsAFileOrAPipeIsTodaysByteForByte) {
  for (const FindCase& c : kFindCases) {
    SCOPED_TRACE(c.name);
    // Standard output on the terminal, so the run has one; standard error is not it.
    const ProcessResult toPipe = run(c.walk, c.args, streams(true, false));
    EXPECT_EQ(toPipe.err, c.err);
    EXPECT_EQ(toPipe.terminal, onTerminal(c.out));
    const std::string file = dir_.path() + "/err";
    const ProcessResult toFile = run(c.walk, c.args, streams(true, false, file));
    EXPECT_EQ(toFile.exitStatus, c.exit);
    EXPECT_EQ(readFileBytes(file), c.err);
    EXPECT_EQ(toFile.terminal, onTerminal(c.out));
  }
}

TEST_F(ProgressLineTest, NothingIsDrawnWithVerboseOrForViewAndDelete) {
  const std::vector<std::vector<std::string>> runs = {
      {"--verbose", "-r", "all", "needle"}, {"--verbose", "-r", "all", "zebra"}, {"-v", "u2"}, {"-d", "u2"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = run({{3, 5}, 0, 6, args.back() != "zebra"}, args, streams(true, true));
    EXPECT_EQ(r.exitStatus, args.back() == "zebra" ? 1 : 0);
    EXPECT_FALSE(drawsSomething(r.terminal)) << ::testing::PrintToString(r.terminal);
    EXPECT_EQ(r.terminal.find("tarvex: "), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex::test
