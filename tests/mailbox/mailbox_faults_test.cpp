// A scripted server that breaks the session at every point of find, view and delete runs:
// after each reply, after its status line, inside a line, before its final "."; by TLS
// close_notify and FIN, by a FIN that cuts the TLS stream short, by a reset; and by a reply
// out of step. Each row's outcome follows from where the session broke: the exit code of
// that step, the output of what was judged before it, the commands sent up to it (nothing
// after), and a delete that counts only when QUIT was answered +OK.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"
#include "support/tlsenv.h"

namespace tarvex::test {
namespace {

constexpr int32_t kServerWaitMs = 5000;

// What a lost reply at this step of the session ends the run with.
enum class Stage { login, capa, listing, walk, dele, quit };

struct Exchange {
  std::vector<std::string> commands;  // read before the reply is sent (none for the greeting)
  std::string reply;
  bool multi = false;
  Stage stage = Stage::login;
  std::string printed;  // what the run prints once this reply has been judged
};

enum class Action { findFirst, findAll, view, remove };

struct Variant {
  Action action;
  bool pipelining;
  bool plain = false;  // port 110 without STLS, --allow-plaintext: plain text in a private network namespace
};

std::string variantText(const Variant& v) {
  static const char* const kNames[] = {"FindFirst", "FindAll", "View", "Delete"};
  return std::string(kNames[static_cast<int>(v.action)]) + (v.pipelining ? "Pipelined" : "OneByOne") +
         (v.plain ? "Plain" : "");
}
std::string variantName(const ::testing::TestParamInfo<Variant>& info) { return variantText(info.param); }
void PrintTo(const Variant& v, std::ostream* os) { *os << variantText(v); }

std::string topReply(const std::string& subject, const std::string& body) {
  return multiLineReply({"From: ann@example.com", "To: bob@example.com", "Subject: " + subject, "", body, ".dotted"});
}

// Three messages: "needle" in the body of u2 and in the subject of u3.
const std::vector<std::string> kTops = {topReply("one", "nothing here"), topReply("two", "a needle inside"),
                                        topReply("three needle", "plain")};
const std::string kViewOfU2 =
    "From: ann@example.com\nTo: bob@example.com\nSubject: two\nDate: 30-12-99\n\na needle inside\n.dotted\n";

std::vector<Exchange> session(const Variant& v) {
  const std::vector<std::string> caps = v.pipelining ? std::vector<std::string>{"TOP", "UIDL", "USER", "PIPELINING"}
                                                     : std::vector<std::string>{"TOP", "UIDL", "USER"};
  std::vector<Exchange> s = {
      {{}, "+OK ready\r\n", false, Stage::login, ""},
      {{"CAPA"}, multiLineReply(caps), true, Stage::login, ""},
      {{"USER u"}, "+OK\r\n", false, Stage::login, ""},
      {{"PASS p"}, "+OK logged in\r\n", false, Stage::login, ""},
      {{"CAPA"}, multiLineReply(caps), true, Stage::capa, ""},
      {{"UIDL"}, multiLineReply({"1 u1", "2 u2", "3 u3"}), true, Stage::listing, ""},
  };
  const auto top = [&](std::vector<std::string> commands, int m, std::string printed) {
    s.push_back({std::move(commands), kTops[static_cast<std::size_t>(m - 1)], true, Stage::walk, std::move(printed)});
  };
  switch (v.action) {
    case Action::findFirst:
      if (v.pipelining) {
        // All three go out at once; after the match the reply in flight is still read.
        top({"TOP 1 125", "TOP 2 125", "TOP 3 125"}, 1, "");
        top({}, 2, "u2\n");
        top({}, 3, "");
      } else {
        top({"TOP 1 125"}, 1, "");
        top({"TOP 2 125"}, 2, "u2\n");
      }
      break;
    case Action::findAll:
      if (v.pipelining) {
        top({"TOP 1 125", "TOP 2 125", "TOP 3 125"}, 1, "");
        top({}, 2, "u2\n");
        top({}, 3, "u3\n");
      } else {
        top({"TOP 1 125"}, 1, "");
        top({"TOP 2 125"}, 2, "u2\n");
        top({"TOP 3 125"}, 3, "u3\n");
      }
      break;
    case Action::view: top({"TOP 2 125"}, 2, kViewOfU2); break;
    case Action::remove:
      top({"TOP 2 125"}, 2, "");
      s.push_back({{"DELE 2"}, "+OK marked\r\n", false, Stage::dele, ""});
      break;
  }
  s.push_back({{"QUIT"}, "+OK bye\r\n", false, Stage::quit, ""});
  return s;
}

std::vector<std::string> actionArgs(Action a) {
  switch (a) {
    case Action::findFirst: return {"needle"};
    case Action::findAll: return {"-r", "all", "needle"};
    case Action::view: return {"-v", "u2"};
    case Action::remove: return {"-d", "u2"};
  }
  return {};
}

int exitFor(Stage stage, Action a) {
  switch (stage) {
    case Stage::login: return 10;
    case Stage::capa: return 11;
    case Stage::listing: return 12;
    case Stage::walk:
    case Stage::dele: return 23;
    case Stage::quit: return a == Action::remove ? 17 : 23;
  }
  return -1;
}

enum class Fault { shutdown, cut, reset, outOfStep };
const char* faultName(Fault f) {
  static const char* const kNames[] = {"close_notify+FIN", "FIN cutting TLS", "reset", "out of step"};
  return kNames[static_cast<int>(f)];
}
constexpr uint16_t kPlainPort = 110;

// Where in reply k the fault strikes: how many of its bytes go out first (npos: all).
struct Place {
  std::string name;
  std::size_t bytes;
};

std::vector<Place> placesIn(const Exchange& e) {
  std::vector<Place> out = {{"after the reply", std::string::npos}};
  const std::size_t statusEnd = e.reply.find("\r\n") + 2;
  if (!e.multi) {
    out.push_back({"inside the status line", statusEnd / 2});
    return out;
  }
  const std::size_t firstLineEnd = e.reply.find("\r\n", statusEnd);
  out.push_back({"after the status line", statusEnd});
  out.push_back({"inside a line", statusEnd + (firstLineEnd - statusEnd) / 2});
  out.push_back({"before the final dot", e.reply.size() - 3});
  return out;
}

class FaultSweep : public ::testing::TestWithParam<Variant> {};

TEST_P(FaultSweep, EveryBreakEndsTheRunAsItsStepSays) {
  const TlsTestEnv& tls = TlsTestEnv::shared();
  ASSERT_TRUE(tls.ok()) << tls.error();
  const Variant v = GetParam();
  if (v.plain) {
    std::string why;
    if (!enterPrivateNetNamespace(&why)) GTEST_SKIP() << why;
  }
  const std::vector<Exchange> ex = session(v);
  std::vector<Fault> faults = {Fault::shutdown, Fault::reset, Fault::outOfStep};
  if (!v.plain) faults.push_back(Fault::cut);  // the same FIN as shutdown without TLS
  // The login is the same for every action: swept once over TLS and once in plain text.
  const std::size_t firstSwept = (v.action == Action::findFirst && !v.pipelining) || v.plain ? 0 : 6;

  for (std::size_t k = firstSwept; k < ex.size(); ++k) {
    for (const Fault fault : faults) {
      std::vector<Place> places = placesIn(ex[k]);
      if (fault == Fault::outOfStep) places = {{"instead of the reply", 0}};
      for (const Place& place : places) {
        const bool whole = place.bytes == std::string::npos;
        const std::string what = std::string("reply ") + std::to_string(k) + " (" +
                                 (ex[k].commands.empty() ? "greeting" : ex[k].commands[0]) + "), " + place.name + ", " +
                                 faultName(fault);
        SCOPED_TRACE(what);

        FakePop3Server::Options options = tls.serverOptions(!v.plain, kServerWaitMs);
        if (v.plain) options.port = kPlainPort;
        FakePop3Server server(options);
        ASSERT_TRUE(server.listenError().empty()) << server.listenError();
        for (std::size_t j = 0; j < k; ++j) {
          for (const std::string& c : ex[j].commands) server.expect(c);
          server.send(ex[j].reply);
        }
        for (const std::string& c : ex[k].commands) server.expect(c);
        if (fault == Fault::outOfStep) {
          server.send("* what now\r\n");
        } else {
          server.send(whole ? ex[k].reply : ex[k].reply.substr(0, place.bytes));
          if (fault == Fault::shutdown) server.shutdown();
          if (fault == Fault::cut) server.cut();
          if (fault == Fault::reset) server.reset();
        }

        // The first reply that does not arrive whole decides; none when the fault follows
        // the last reply.
        const std::size_t lost = whole && fault != Fault::outOfStep ? k + 1 : k;
        const bool broke = lost < ex.size();
        const int wantExit = broke ? exitFor(ex[lost].stage, v.action) : 0;
        std::string wantOut;
        for (std::size_t j = 0; j < std::min(lost, ex.size()); ++j) wantOut += ex[j].printed;
        // The commands of every exchange up to the lost one; a reset hears nothing after it.
        const std::size_t lastHeard = fault == Fault::reset ? std::min(k, lost) : std::min(lost, ex.size() - 1);
        std::vector<std::string> wantSent;
        for (std::size_t j = 0; j <= lastHeard; ++j) {
          wantSent.insert(wantSent.end(), ex[j].commands.begin(), ex[j].commands.end());
        }

        server.start();
        std::vector<std::string> args = {"-l", "127.0.0.1,u,p," + std::to_string(server.port())};
        const std::vector<std::string> more = actionArgs(v.action);
        args.insert(args.end(), more.begin(), more.end());
        // Without TLS the password goes only when asked for.
        if (v.plain) args.push_back("--allow-plaintext");
        ProcessOptions opts = tls.tarvexOptions();
        opts.timeLimit = std::chrono::milliseconds(15000);
        const ProcessResult r = runTarvex(args, opts);
        EXPECT_TRUE(server.waitDone(kServerWaitMs));
        EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());

        EXPECT_EQ(r.exitStatus, wantExit) << r.err;
        EXPECT_EQ(r.out, wantOut);
        EXPECT_EQ(server.transcript(), wantSent);
        if (v.action == Action::remove) {
          // The server deletes only once it has answered QUIT whole with +OK.
          const bool committed = !broke;
          EXPECT_EQ(r.exitStatus == 0, committed);
        }
        if (wantExit == 23) {
          EXPECT_NE(r.err.find("\nConnection to POP server lost.\n"), std::string::npos) << r.err;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, FaultSweep,
                         ::testing::Values(Variant{Action::findFirst, false}, Variant{Action::findFirst, true},
                                           Variant{Action::findAll, false}, Variant{Action::findAll, true},
                                           Variant{Action::view, false}, Variant{Action::view, true},
                                           Variant{Action::remove, false}, Variant{Action::remove, true},
                                           Variant{Action::findAll, false, true}, Variant{Action::remove, false, true}),
                         variantName);

}  // namespace
}  // namespace tarvex::test
