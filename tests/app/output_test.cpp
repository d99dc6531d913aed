// The writers' terminal filter: what a terminal gets of hostile text, and that a terminal
// gets it so while a pipe or a file gets every byte.
#include "app/output.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct SafeCase {
  std::string in;
  std::string out;
};

const std::vector<SafeCase> kSafeCases = {
    // Text, TAB and LF are what a message is made of.
    {"plain\ttext\n", "plain\ttext\n"},
    {"", ""},
    // C0 controls and DEL, one replacement each.
    {"\033[2J\033[H", R + "[2J" + R + "[H"},
    {"\033]0;title\007", R + "]0;title" + R},
    {"a\rb\bc\0d\x7f"s, "a" + R + "b" + R + "c" + R + "d" + R},
    // C1 in UTF-8 is one replacement for its two bytes; U+00A0 and up are text.
    {"\xC2\x9B"
     "2J \xC2\x80 \xC2\x9F \xC2\xA0",
     R + "2J " + R + " " + R + " \xC2\xA0"},
    // Bare 0x80-0x9F (CSI to an 8-bit terminal), even as the tail of a broken sequence.
    {"\x9B"
     "31m\x80",
     R + "31m" + R},
    {"\xE2\x82", "\xE2" + R},
    {"\xC0\x9B \xED\xA0\x80", "\xC0" + R + " \xED\xA0" + R},
    // Continuation bytes 0x80-0x9F inside valid sequences are text.
    {"\xC3\xA9 \xC3\x9B \xE2\x82\xAC \xF0\x9D\x84\x9E", "\xC3\xA9 \xC3\x9B \xE2\x82\xAC \xF0\x9D\x84\x9E"},
    // Other broken UTF-8 and 8-bit text stay: no terminal acts on them.
    {"caf\xE9 \xFF \xC2", "caf\xE9 \xFF \xC2"},
    {"\xC2\x1B", "\xC2" + R},
};

TEST(TerminalSafe, ControlsBecomeReplacementsAndTextStays) {
  for (std::size_t i = 0; i < kSafeCases.size(); ++i) {
    EXPECT_EQ(terminalSafe(kSafeCases[i].in), kSafeCases[i].out) << "case " << i;
  }
}

// Every case at once, several times the writer's chunk, with clean runs of many lengths
// between, one longer than a chunk.
std::string hostileText() {
  std::string text;
  for (std::size_t round = 0; round < 8; ++round) {
    for (const SafeCase& c : kSafeCases) text += c.in + std::string(round * 7, 'x') + "\n";
  }
  return text + std::string(600, 'y') + "\033[0m\n";
}

TEST(WriteText, ATerminalGetsTheSafeTextAFileEveryByte) {
  const std::string text = hostileText();
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(slave, &mode), 0);
  cfmakeraw(&mode);  // the bytes as written, LF not turned into CR LF
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
  std::FILE* terminal = fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  EXPECT_TRUE(isTerminal(terminal));
  const std::string expected = terminalSafe(text);
  // Written in two halves, each read back before the pseudo-terminal's buffer could fill.
  std::string got;
  for (const std::string_view half :
       {std::string_view(text).substr(0, text.size() / 2), std::string_view(text).substr(text.size() / 2)}) {
    writeText(terminal, half);
    std::fflush(terminal);
    const std::size_t want = terminalSafe(half).size();
    std::size_t have = 0;
    char buffer[4096];
    while (have < want) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
      have += static_cast<std::size_t>(n);
    }
  }
  EXPECT_EQ(got, expected);
  std::fclose(terminal);
  close(master);

  char* captured = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&captured, &size);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(isTerminal(file));
  writeText(file, text);
  std::fclose(file);
  EXPECT_EQ(std::string(captured, size), text);
  std::free(captured);
}

}  // namespace
}  // namespace tarvex
