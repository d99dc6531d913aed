// Mail that tries to drive the terminal, end to end: tarvex views a message whose From,
// Subject and body carry ESC, CSI, OSC and C1 sequences. On a pseudo-terminal not one ESC
// byte or C1 control arrives, standard error with --verbose included; through pipes every
// byte does, as scripts had it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 10000;
const std::vector<std::string> kCaps = {"TOP", "USER", "UIDL"};

// Each sequence as the viewed message's text holds it, and so as a pipe must get it.
const std::vector<std::string> kHostile = {
    "\033[8m",            // conceal (in the From name)
    "\033[2J\033[H",      // clear the screen, cursor home
    "\033]0;owned\007",   // OSC: set the window title
    "\033]2;gone\033\\",  // OSC ended by ST
    "\xC2\x9B"
    "1A",        // CSI as U+009B: cursor up, over the header lines
    "\xC2\x85",  // NEL
    "\x9B"
    "2K",  // CSI as one 8-bit byte: erase the line
};

std::string message() {
  const std::vector<std::string> lines = {
      "From: \"Jane " + kHostile[0] + "Doe\" <jane@example.com>",
      "To: bob@example.com",
      "Subject: hello " + kHostile[2] + kHostile[4] + " =?utf-8?q?=1B[2J?=",
      "Content-Type: text/plain; charset=utf-8",
      "",
      "first " + kHostile[1],
      "title " + kHostile[3],
      "up " + kHostile[4] + " next " + kHostile[5] + " bare " + kHostile[6],
  };
  return multiLineReply(lines);
}

// Why bytes, as a terminal got them, hold something that could drive it; empty when not.
std::string controlIn(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1B) return "ESC at " + std::to_string(i);
    if (c >= 0x80 && c <= 0x9F) return "bare C1 at " + std::to_string(i);
    if (c == 0xC2 && i + 1 < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return "UTF-8 C1 at " + std::to_string(i);
    }
    // Skip the continuation bytes of a sequence, which may lie in 0x80-0x9F.
    if (c >= 0xC2 && c <= 0xF4) {
      while (i + 1 < bytes.size() && (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return "";
}

ProcessResult view(const std::vector<std::string>& extra, bool onTerminal) {
  const TlsTestEnv& tls = TlsTestEnv::shared();
  EXPECT_TRUE(tls.ok()) << tls.error();
  FakePop3Server server(tls.serverOptions(true, kServerWaitMs));
  EXPECT_TRUE(server.listenError().empty()) << server.listenError();
  server.login({.caps = kCaps, .listing = std::vector<std::string>{"1 u1"}})
      .reply("TOP 1 125", message())
      .reply("QUIT", "+OK\r\n");
  server.start();
  std::vector<std::string> args = {"-l", "127.0.0.1,u,p," + std::to_string(server.port()), "-v", "u1"};
  args.insert(args.end(), extra.begin(), extra.end());
  ProcessOptions options = tls.tarvexOptions();
  options.outOnTerminal = onTerminal;
  options.errOnTerminal = onTerminal;
  ProcessResult r = runTarvex(args, options);
  EXPECT_TRUE(server.waitDone(kServerWaitMs));
  EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r;
}

TEST(HostileMail, ReachesPipesWholeAndTheTerminalDefused) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--verbose"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    const ProcessResult piped = view(extra, false);
    for (const std::string& sequence : kHostile) {
      EXPECT_NE(piped.out.find(sequence), std::string::npos) << ::testing::PrintToString(sequence);
    }
    // The encoded-word's ESC, decoded.
    EXPECT_NE(piped.out.find("\033[2J\n"), std::string::npos) << ::testing::PrintToString(piped.out);
    if (!extra.empty()) {
      EXPECT_NE(piped.err.find("  from:       \"Jane " + kHostile[0]), std::string::npos) << piped.err;
      EXPECT_NE(piped.err.find(kHostile[2]), std::string::npos) << piped.err;
    }

    const ProcessResult shown = view(extra, true);
    EXPECT_EQ(controlIn(shown.terminal), "") << ::testing::PrintToString(shown.terminal);
    // The text around the sequences is all there, each sequence's lead a replacement.
    for (const std::string_view text : {"From: \"Jane \xEF\xBF\xBD[8mDoe\"", "first \xEF\xBF\xBD[2J",
                                        "up \xEF\xBF\xBD"
                                        "1A next \xEF\xBF\xBD bare \xEF\xBF\xBD"
                                        "2K"}) {
      EXPECT_NE(shown.terminal.find(text), std::string::npos) << ::testing::PrintToString(shown.terminal);
    }
    if (!extra.empty()) {
      EXPECT_NE(shown.terminal.find("  from:       \"Jane \xEF\xBF\xBD[8m"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarvex::test
