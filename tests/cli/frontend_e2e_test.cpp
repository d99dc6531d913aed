// Runs the built tarvex and checks standard output, standard error and the exit
// status byte for byte, for everything the front end decides without a server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "strtools/strtools.h"
#include "support/process.h"
#include "support/testca.h"

namespace tarvex {
namespace {

using test::ProcessResult;
using test::readFileBytes;
using test::runTarvex;
using test::TempDir;
using test::writeFileBytes;

const std::string kBin = TARVEX_BINARY;

// What quit prints for a code's message line(s), without and with the verbose trailer.
std::string q(const std::string& lines) { return "\n" + lines + "\n\n"; }
std::string qv(const std::string& lines, int code) {
  return q(lines) + "  Exiting with exitcode set to " + std::to_string(code) + "\n";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// The --verbose dump with the defaults of a run with --verbose, some fields replaced, and the
// lines of the settings that show only when given.
std::string dump(const std::map<std::string, std::string>& fields, const std::string& givenOnly = "") {
  std::map<std::string, std::string> v = {
      {"port", "110"}, {"action", "find_action"}, {"range", "range_first"}, {"verbose", "TRUE"}, {"maxSize", "10"}};
  for (const auto& [name, value] : fields) v[name] = value;
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  SearchStr:               ", "search"}, {"  configFname:             ", "config"},
      {"  host:                    ", "host"},   {"  user:                    ", "user"},
      {"  pass:                    ", "pass"},   {"  port:                    ", "port"},
      {"  action:                  ", "action"}, {"  fromaddr:                ", "from"},
      {"  toaddr:                  ", "to"},     {"  subject:                 ", "subject"},
      {"  range :                  ", "range"},  {"  writeFname:              ", "write"},
      {"  verbose:                 ", "verbose"}, {"  maxSize                  ", "maxSize"},
  };
  // clang-format on
  std::string out = "\nParsed Paramters:\n";
  for (const auto& [label, name] : rows) out += label + v[name] + "\n";
  return out + givenOnly + "\n";
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// A loopback port for the object's life: one that refuses connections (bound, never
// listening), or a silent server that takes them and says nothing, so a run waits on it.
class LoopbackPort {
 public:
  enum class Mode { refusing, silent };
  explicit LoopbackPort(Mode mode = Mode::refusing) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const auto listening = [&] { return mode == Mode::refusing || ::listen(fd_, kBacklog) == 0; };
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listening() &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  static constexpr int kBacklog = 4;
  int fd_ = -1;
  int port_ = 0;
};

struct Case {
  std::vector<std::string> args;  // "@DIR" stands for a fresh temporary directory
  std::string out;                // "@BIN" stands for the invocation name
  std::string err;
  int status;
};

void runCases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::string> args;
    for (const auto& a : cases[i].args) args.push_back(replaceAll(a, "@DIR", dir.path()));
    const ProcessResult r = runTarvex(args);
    ASSERT_EQ(r.error, "") << "case " << i;
    EXPECT_EQ(r.out, replaceAll(cases[i].out, "@BIN", kBin)) << "case " << i;
    EXPECT_EQ(r.err, replaceAll(cases[i].err, "@DIR", dir.path())) << "case " << i;
    EXPECT_EQ(r.exitStatus, cases[i].status) << "case " << i;
  }
}

const std::string kVersion = "\ntarvex Version 1.0.0. Compiled on 2015/03/05 15:03:26.\n\n";
const std::string kLoginWrong = q("--login parameters wrong. Use -h for help.");
const std::string kNoUid = q("You must specify a string or UID to find.");
const std::string kBoth = q("You cannot specify --config and --login together");
const std::string kSubparm = q("One of the arguments is missing required subparm. ");

TEST(Frontend, HelpAndVersion) {
  const std::string help = readFileBytes(std::string(TARVEX_TEST_DATA) + "/data/help.txt");
  ASSERT_FALSE(help.empty());
  runCases({
      {{"--help"}, help, "", 0},
      {{"-h"}, help, "", 0},
      {{"--hel", "-c", "/no/such.cfg", "-r", "all", "word"}, help, "", 0},  // no checks, no file read
      {{"-d", "-h"}, help, "", 0},
      {{"--version"}, kVersion, "", 0},
      {{"-w", "x", "--vers"}, kVersion, "", 0},
      {{"--help", "--verbose"}, help, dump({{"action", "help_action"}}), 0},
  });
}

TEST(Frontend, ComplaintsOfTheOptionReader) {
  runCases({
      {{"--help", "--bogus"}, "@BIN unrecognized option \"--bogus\"\n", kSubparm, 2},
      {{"--ver"}, "@BIN: option \"ver\" is ambiguous\n", kSubparm, 2},
      {{"--verbose=1"}, "@BIN: option \"--verbose\" doesn't allow an argument\n", kSubparm, 2},
      {{"--login"}, "@BIN: option login requires an argument\n", kSubparm, 2},
      {{"-z"}, "@BIN: illegal option -- z\n", kSubparm, 2},
      {{"-dl"}, "@BIN: option requires an argument -- l\n", kSubparm, 2},
      {{"--verbose", "-x"},
       "@BIN: illegal option -- x\n",
       qv("One of the arguments is missing required subparm. ", 2),
       2},
      // an error ends the run before later options are looked at
      {{"-x", "--ver"}, "@BIN: illegal option -- x\n", kSubparm, 2},
      // the options added later match only written in full, and spoil no abbreviation
      {{"--aut", "plain"}, "@BIN unrecognized option \"--aut\"\n", kSubparm, 2},
      {{"--password", "x"}, "@BIN unrecognized option \"--password\"\n", kSubparm, 2},
      {{"--pipe=on"}, "@BIN unrecognized option \"--pipe\"\n", kSubparm, 2},
      {{"--auth"}, "@BIN: option auth requires an argument\n", kSubparm, 2},
      {{"--a"}, "@BIN: option \"a\" is ambiguous\n", kSubparm, 2},
      {{"--forma=json"}, "@BIN unrecognized option \"--forma\"\n", kSubparm, 2},
  });
}

TEST(Frontend, ExitCodesOfTheChecks) {
  runCases({
      {{}, "", kLoginWrong, 22},
      {{"-u", "x"}, "", q("parseCmdLine case out of range: u(117)"), 4},
      {{"-l", "h,u,p,abc"}, "", q("--login port must be numeric."), 5},
      {{"-l", "h,u,p,+5"}, "", q("--login port must be numeric."), 5},
      {{"-l", "h,u,p,2147483647"}, "", q("--login port must be numeric."), 5},
      {{"-l", "h,u,p,-2147483648"}, "", q("--login port must be numeric."), 5},
      {{"-a", " view", "-l", "h,u,p"}, "", q("Incorrect --action:  view"), 6},
      {{"--action=Fetch"}, "", q("Incorrect --action: Fetch"), 6},
      {{"-v", "-l", "h,u,p"}, "", kNoUid, 7},
      {{"-d"}, "", kNoUid, 7},
      {{"--verbose", "-d"}, "", qv("You must specify a string or UID to find.", 7), 7},
      {{"-c", "x.cfg", "-l", "h,u,p"}, "", kBoth, 8},
      {{"-l", "h,u,p", "--config=x.cfg"}, "", kBoth, 8},
      {{"-m", "20x"}, "", q("Unable to parse --maxsize subparm: 20x"), 14},
      {{"--maxsize", " 2 0 "}, "", q("Unable to parse --maxsize subparm:  2 0 "), 14},
      {{"-m", "2147483647"}, "", q("Unable to parse --maxsize subparm: 2147483647"), 14},
      {{"-m", "-2147483648"}, "", q("Unable to parse --maxsize subparm: -2147483648"), 14},
      {{"-r", "some"}, "", q("Range subparm incorrect: some"), 16},
      {{"--range="}, "", q("Range subparm incorrect: "), 16},
      {{"-r", "all "}, "", q("Range subparm incorrect: all "), 16},
      {{"-c", "@DIR/missing.cfg"}, "", q("Unable to access config file @DIR/missing.cfg"), 18},
      {{"-c", " @DIR "}, "", q("Unable to access config file @DIR"), 18},
      {{"-l", "h,u,p", "-w", "@DIR/no/x.cfg"}, "", q("Unable to write config file @DIR/no/x.cfg"), 19},
      {{"-l", "h,u,p", "-w", "@DIR"}, "", q("Unable to write config file @DIR"), 19},
      {{"-l", "h,u"}, "", kLoginWrong, 22},
      {{"-l", "h,u,p,1,2"}, "", kLoginWrong, 22},
      {{"-l", "h,u,'''"}, "", kLoginWrong, 22},
      {{"-l", "h,,p"}, "", kLoginWrong, 22},
      {{"-w", "x.cfg"}, "", kLoginWrong, 22},
      {{"-c", "a.cfg", "-w", "b.cfg"}, "", kLoginWrong, 22},
      {{"-c", "a.cfg", "-l", ",u,p", "-w", "b.cfg"}, "", kLoginWrong, 22},
      {{"-l", "h,u,,995"}, "", kLoginWrong, 22},
      // a bad --auth or --pipelining ends the run before the password command or any connection
      {{"--auth", "cram-md5", "-l", "h,u,p"}, "", q("Incorrect --auth: cram-md5"), 25},
      {{"--auth=", "-l", "h,u,p"}, "", q("Incorrect --auth: "), 25},
      {{"--passwordeval", "touch @DIR/ran", "--auth", "xoauth", "-l", "h,u,"}, "", q("Incorrect --auth: xoauth"), 25},
      {{"--pipelining", "yes", "-l", "h,u,p"}, "", q("Incorrect --pipelining: yes"), 26},
      {{"--format", "xml", "-l", "h,u,p"}, "", q("Incorrect --format: xml"), 31},
      {{"--format= json", "-l", "h,u,p"}, "", q("Incorrect --format:  json"), 31},
      {{"--wait", "0", "-l", "h,u,p"}, "", q("Incorrect --wait: 0"), 29},
      {{"--wait", "604801", "-l", "h,u,p"}, "", q("Incorrect --wait: 604801"), 29},
      {{"--wait=1m", "-l", "h,u,p"}, "", q("Incorrect --wait: 1m"), 29},
      {{"-v", "x", "--wait", " 60", "-l", "h,u,p"}, "", q("Incorrect --wait:  60"), 29},
      {{"--wait=60", "-d", "x", "-l", "h,u,p"}, "", q("Incorrect --wait: 60"), 29},
      {{"--every", "5", "-l", "h,u,p"}, "", q("Incorrect --every: 5"), 30},
      {{"--wait", "60", "--every", "0", "-l", "h,u,p"}, "", q("Incorrect --every: 0"), 30},
      {{"--wait", "60", "--every", "86401", "-l", "h,u,p"}, "", q("Incorrect --every: 86401"), 30},
      // a login or a password command is never cut to what an option keeps
      {{"-l", "127.0.0.1,u," + std::string(240, 'p') + ",1100"}, "", kLoginWrong, 22},
      {{"--passwordeval", "echo pw; " + std::string(250, ' ') + "touch @DIR/ran", "-l", "h,u,"},
       "",
       q("Unable to get the password from --passwordeval."),
       24},
      // an index name is never cut to what an option keeps
      {{"--cache", std::string(256, 'i'), "-l", "h,u,p"},
       "",
       q("Unable to use --cache " + std::string(255, 'i') + "...: the name is longer than 255 bytes."),
       32},
  });
}

TEST(Frontend, AbbreviationsKeepTheirMeaning) {
  const std::string help = readFileBytes(std::string(TARVEX_TEST_DATA) + "/data/help.txt");
  // clang-format off
  runCases({
      {{"--h"}, help, "", 0},
      {{"--vers"}, kVersion, "", 0},
      {{"--auth", "XOAuth2", "--pipelining=OFF", "--passwordeval", "pass show mail", "--format=Json", "--verb", "--h"},
       help,
       dump({{"action", "help_action"}}, "  auth:                    xoauth2\n"
                                         "  passwordeval:            pass ...\n"
                                         "  pipelining:              off\n"
                                         "  format:                  json\n"),
       0},
      {{"--wait", "604800", "--every= 86400 ", "--verb", "--h"}, help,
       dump({{"action", "help_action"}}, "  wait:                    604800\n"
                                         "  every:                   86400\n"),
       0},
  });
  // clang-format on
}

// The command's first line is the password; anything else that is not one ends the run with
// 24 before any connection.
TEST(Frontend, PasswordCommand) {
  LoopbackPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string login = "127.0.0.1,u,," + std::to_string(refused.port());
  const std::string failed = q("Unable to get the password from --passwordeval.");
  // The block before the exit-10 message names the cause: a refused port here.
  const std::string refusedLogin =
      "tarvex: 127.0.0.1 refused the connection to port " + std::to_string(refused.port()) + "\n" +
      q("Login to mailbox failed. Check --login parameters.\nAlso use --verbose to verify parameters were parsed "
        "properly.");
  struct PwCase {
    std::string command;
    std::string err;  // standard error exactly
    int status;
  };
  const std::vector<PwCase> cases = {
      {"exit 1", failed, 24},
      {"printf 'tok\\n'; exit 3", failed, 24},
      {"true", failed, 24},
      {"printf '\\r\\n'", failed, 24},
      {"printf '\\n\\ntok\\n'", failed, 24},
      {"kill -9 $$", failed, 24},
      // Output without end: read up to a bound, then the helper is cut off and fails.
      {"yes", failed, 24},
      // The helper's standard error is the user's; a good line leads on to the (refused) server.
      {"echo asking >&2; printf 'tok\\r\\nmore\\n'", "asking\n" + refusedLogin, 10},
      {"printf tok", refusedLogin, 10},
      {"head -c 102400 /dev/zero | tr '\\0' x", refusedLogin, 10},
  };
  for (const PwCase& k : cases) {
    SCOPED_TRACE(k.command);
    const ProcessResult r = runTarvex({"-l", login, "--passwordeval", k.command, "x"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.exitStatus, k.status);
  }
  // A process the helper leaves in the background holding its output keeps nothing waiting.
  for (const std::string command : {"echo tok; sleep 20 2>/dev/null &", "printf tok; sleep 20 2>/dev/null &"}) {
    SCOPED_TRACE(command);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = runTarvex({"-l", login, "--passwordeval", command, "x"});
    EXPECT_EQ(r.err, refusedLogin);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // The password item is ignored beside a command, and the command reads the user's input.
  const std::string line(8192, 'k');
  TempDir dir;
  ASSERT_TRUE(writeFileBytes(dir.file("in"), line + "\n"));
  const ProcessResult r = runTarvex({"-l", "127.0.0.1,u,typed," + std::to_string(refused.port()), "--passwordeval",
                                     "head -n 1 " + dir.file("in"), "--verbose", "x"});
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  EXPECT_EQ(r.err.find(line), std::string::npos) << "the password never shows";
}

TEST(Frontend, PasswordLeavesTheProcessList) {
  if (!std::string(TARVEX_EMULATOR).empty()) GTEST_SKIP() << "the emulator's own arguments are what /proc shows";
  LoopbackPort server(LoopbackPort::Mode::silent);
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "127.0.0.1,me,'pa,ss word'," + port, "abc"},
        std::vector<std::string>{"--login=127.0.0.1,me,s3cret," + port, "abc"},
        std::vector<std::string>{"-dl127.0.0.1,me,s3cret," + port, "uid"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunningProcess p(argv);
    ASSERT_TRUE(p.started());
    // The login parses in microseconds; the run then waits on the silent server.
    std::string cmdline;
    for (int i = 0; i < 100; ++i) {
      ::usleep(20000);
      cmdline = readFileBytes("/proc/" + std::to_string(p.pid()) + "/cmdline");
      if (cmdline.find("xxx") != std::string::npos) break;
    }
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("pa,ss"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("127.0.0.1"), std::string::npos) << "the host stays: " << cmdline;
    EXPECT_NE(cmdline.find(",me,"), std::string::npos) << "the user stays: " << cmdline;
  }
}

// --auth and --passwordeval go into the file as further lines, in ROT47; a command in a file
// runs only from a file that is the user's own and that no one else may write.
TEST(Frontend, ConfigurationFileKeepsTheLoginWay) {
  TempDir dir;
  LoopbackPort refused;
  const std::string cfg = dir.file("oauth.cfg");
  const std::string port = std::to_string(refused.port());
  ProcessResult w = runTarvex(
      {"-l", "127.0.0.1,me@outlook.com,," + port, "--auth", "XOAUTH2", "--passwordeval", "oama access me", "-w", cfg});
  ASSERT_EQ(w.exitStatus, 0) << w.err;
  EXPECT_EQ(readFileBytes(cfg),
            "`af]_]_]`\n>6o@FE=@@<]4@>\n\n" + port + "\nauth=I@2FE9a\npasswordeval=@2>2 2446DD >6\n");
  EXPECT_EQ(permissions(cfg), 0600u);

  const std::string shown = "  auth:                    xoauth2\n  passwordeval:            ";
  // Read back: the file's way, unless the command line says otherwise.
  struct ReadCase {
    std::vector<std::string> extra;
    std::string tail;  // the dump's lines of the given-only settings
  };
  for (const ReadCase& k : std::vector<ReadCase>{
           {{}, shown + "oama ...\n"},
           {{"--auth", "plain"}, "  auth:                    plain\n  passwordeval:            oama ...\n"},
           {{"--passwordeval", "printf t"}, shown + "printf ...\n"},
       }) {
    std::vector<std::string> args = {"-c", cfg, "--verbose", "x"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    const ProcessResult r = runTarvex(args);
    const std::string expected = dump({{"search", "x"},
                                       {"config", cfg},
                                       {"host", "127.0.0.1"},
                                       {"user", "me@outlook.com"},
                                       {"pass", ""},
                                       {"port", port}},
                                      k.tail);
    EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  }

  // Others may write it: the command is not run.
  ASSERT_EQ(::chmod(cfg.c_str(), 0620), 0);
  ProcessResult loose = runTarvex({"-c", cfg, "--verbose", "x"});
  EXPECT_EQ(loose.exitStatus, 18);
  EXPECT_NE(loose.err.find(cfg + " holds a --passwordeval command, but others may write to it."), std::string::npos)
      << loose.err;
  EXPECT_EQ(runTarvex({"-c", cfg, "x"}).err, q("Unable to access config file " + cfg));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
    ProcessResult foreign = runTarvex({"-c", cfg, "--verbose", "x"});
    EXPECT_EQ(foreign.exitStatus, 18);
    EXPECT_NE(foreign.err.find("it is not owned by the user running tarvex"), std::string::npos) << foreign.err;
  }

  // Unknown, repeated or malformed further lines make the file corrupted.
  for (const std::string& tail : {std::string("auth=I@2FE9a\nauth=I@2FE9a\n"), std::string("user=x\n"),
                                  std::string("auth=3@8FD\n"), std::string("\n")}) {
    ASSERT_TRUE(writeFileBytes(cfg, "`af]_]_]`\n>6\nA\n995\n" + tail));
    EXPECT_EQ(runTarvex({"-c", cfg, "x"}).exitStatus, 21) << tail;
  }
}

// --format goes into the file as a further line, in ROT47, and the command line's wins.
TEST(Frontend, ConfigurationFileKeepsTheFormat) {
  TempDir dir;
  LoopbackPort refused;
  const std::string cfg = dir.file("json.cfg");
  const std::string port = std::to_string(refused.port());
  // A stored wait would make every search from the file wait: --wait and --every stay out.
  ProcessResult w =
      runTarvex({"-l", "127.0.0.1,u,p," + port, "--format", "Summary", "--wait", "60", "--every", "5", "-w", cfg});
  ASSERT_EQ(w.exitStatus, 0) << w.err;
  EXPECT_EQ(readFileBytes(cfg), "`af]_]_]`\nF\nA\n" + port + "\nformat=DF>>2CJ\n");
  for (const auto& [extra, shown] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{}, "summary"}, {{"--format", "json"}, "json"}}) {
    std::vector<std::string> args = {"-c", cfg, "--verbose", "x"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = runTarvex(args);
    const std::string expected = dump(
        {{"search", "x"}, {"config", cfg}, {"host", "127.0.0.1"}, {"user", "u"}, {"pass", "********"}, {"port", port}},
        "  format:                  " + shown + "\n");
    EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  }
  for (const std::string& tail : {std::string("format=DF>>2CJ\nformat=;D@?\n"), std::string("format=I>=\n")}) {
    ASSERT_TRUE(writeFileBytes(cfg, "`af]_]_]`\nF\nA\n995\n" + tail));
    EXPECT_EQ(runTarvex({"-c", cfg, "x"}).exitStatus, 21) << tail;
  }
}

// The login's protection settings go into the file like --auth; each of them lowers that
// protection, so a file others may write cannot carry one.
TEST(Frontend, ConfigurationFileKeepsTheTrustSettings) {
  TempDir dir;
  LoopbackPort refused;
  const std::string port = std::to_string(refused.port());
  const std::string cfg = dir.file("trust.cfg");
  const std::string pin(64, 'a');
  test::TestCa ca;  // its ca.pem is the trust file
  ASSERT_TRUE(test::makeTestCa(dir.path(), {"localhost"}, {}, ca));
  test::ProcessOptions inDir;
  inDir.workDir = dir.path();
  // A relative trust file is stored absolute: the file is read from other directories.
  ProcessResult w = runTarvex({"-l", "127.0.0.1,me,pw," + port, "--allow-plaintext", "--tls-trust-file", "ca.pem",
                               "--tls-fingerprint", pin, "-w", cfg},
                              inDir);
  ASSERT_EQ(w.exitStatus, 0) << w.err;
  EXPECT_EQ(readFileBytes(cfg), "`af]_]_]`\n>6\nAH\n" + port + "\nallow-plaintext=J6D\ntls-trust-file=" +
                                    str_rot47(dir.file("ca.pem")) + "\ntls-fingerprint=" + str_rot47(pin) + "\n");
  const ProcessResult r = runTarvex({"-c", cfg, "--verbose", "x"});
  const std::string expected = dump(
      {{"search", "x"}, {"config", cfg}, {"host", "127.0.0.1"}, {"user", "me"}, {"pass", "********"}, {"port", port}},
      "  allow-plaintext:         yes\n  tls-trust-file:          " + dir.file("ca.pem") +
          "\n  tls-fingerprint:         " + pin + "\n");
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  EXPECT_EQ(r.exitStatus, 10) << r.err;
  // The stored trust file is read before connecting: now it holds no certificate.
  ASSERT_TRUE(writeFileBytes(dir.file("ca.pem"), "no longer a certificate\n"));
  EXPECT_EQ(runTarvex({"-c", cfg, "x"}).err, q("Unable to read --tls-trust-file " + dir.file("ca.pem") + "."));

  // Group-writable: refused like a file with a command, setting by setting.
  for (const std::string& line : {std::string("allow-plaintext=J6D"), std::string("tls-trust-file=^6E4^`"),
                                  "tls-fingerprint=" + str_rot47(pin)}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(writeFileBytes(cfg, "`af]_]_]`\n>6\nAH\n" + port + "\n" + line + "\n"));
    ASSERT_EQ(::chmod(cfg.c_str(), 0620), 0);
    EXPECT_EQ(runTarvex({"-c", cfg, "x"}).err, q("Unable to access config file " + cfg));
  }
  // A bad value is a corrupted file.
  for (const char* line : {"allow-plaintext=?@", "tls-fingerprint=abc", "tls-trust-file="}) {
    ASSERT_TRUE(writeFileBytes(cfg, "`af]_]_]`\n>6\nAH\n" + port + "\n" + std::string(line) + "\n"));
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    EXPECT_EQ(runTarvex({"-c", cfg, "x"}).exitStatus, 21) << line;
  }
  // A password others may read: used, with one warning line first.
  ASSERT_TRUE(writeFileBytes(cfg, "`af]_]_]`\n>6\nAH\n" + port + "\n"));
  ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
  const ProcessResult readable = runTarvex({"-c", cfg, "x"});
  EXPECT_EQ(readable.exitStatus, 10);
  EXPECT_EQ(readable.err.find("tarvex: warning: " + cfg + " holds a password that others may read; chmod 600 " + cfg +
                              "\ntarvex: 127.0.0.1 refused the connection"),
            0u)
      << readable.err;
}

TEST(Frontend, ChecksRunInOrder) {
  runCases({
      // 7 before 8 before 22
      {{"-v", "-c", "x.cfg", "-l", "h,,p"}, "", kNoUid, 7},
      {{"-c", "x.cfg", "-l", "h,,p"}, "", kBoth, 8},
      {{"-v", "-l", "h,,p"}, "", kNoUid, 7},
      // the file is read only after every check
      {{"-c", "@DIR/none.cfg", "-l", ",u,p", "-w", "b"}, "", kLoginWrong, 22},
      // a login with an empty host does not clash with --config
      {{"-c", "@DIR/none.cfg", "-l", ",u,p"}, "", q("Unable to access config file @DIR/none.cfg"), 18},
      // options are handled as they come: the first bad one decides
      {{"-m", "x", "-r", "y"}, "", q("Unable to parse --maxsize subparm: x"), 14},
      {{"-r", "y", "-m", "x"}, "", q("Range subparm incorrect: y"), 16},
  });
}

TEST(Frontend, WriteThenReadTheConfigurationFile) {
  TempDir dir;
  LoopbackPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string cfg = dir.file("jane.cfg");
  const std::string port = std::to_string(refused.port());
  ASSERT_TRUE(writeFileBytes(cfg, "old and longer content\n"));
  ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);

  ProcessResult w = runTarvex({"--verbose", "-l", " 127.0.0.1 ,jane doe,'pa,ss'," + port, "--write", cfg});
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, dump({{"config", ""},
                         {"host", "127.0.0.1"},
                         {"user", "jane doe"},
                         {"pass", "********"},
                         {"port", port},
                         {"action", "write_action"},
                         {"write", cfg}}));
  EXPECT_EQ(w.exitStatus, 0);
  EXPECT_EQ(readFileBytes(cfg), "`af]_]_]`\n;2?6 5@6\nA2[DD\n" + port + "\n");
  EXPECT_EQ(permissions(cfg), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";

  // Reading it back: the dump shows the file's values; the run then goes on to the
  // (refused) server, so only the dump and a failure status are certain here.
  ProcessResult r = runTarvex({"-c", cfg, "--verbose", "some", "words", "-r", "ALL", "-m", "7"});
  EXPECT_EQ(r.out, "");
  const std::string expected = dump({{"search", "some words"},
                                     {"config", cfg},
                                     {"host", "127.0.0.1"},
                                     {"user", "jane doe"},
                                     {"pass", "********"},
                                     {"port", port},
                                     {"range", "range_all"},
                                     {"maxSize", "7"}});
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(Frontend, DumpPrecedesTheMailboxAction) {
  LoopbackPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string port = std::to_string(refused.port());
  ProcessResult r = runTarvex(
      {"-d", "uid-1", "--verbose", "-l", "127.0.0.1,u,p," + port, "-f", " Bob ", "-t", "al", "-s", "big subject"});
  const std::string expected = dump({{"search", "uid-1"},
                                     {"host", "127.0.0.1"},
                                     {"user", "u"},
                                     {"pass", "********"},
                                     {"port", port},
                                     {"action", "delete_action"},
                                     {"from", "Bob"},
                                     {"to", "al"},
                                     {"subject", "big subject"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(Frontend, ConfigurationFileLineEnds) {
  TempDir dir;
  LoopbackPort refused;
  const std::string port = std::to_string(refused.port());
  const std::string host = "`af]_]_]`", user = "234", pass = "A H";  // 127.0.0.1, abc, p w
  struct FileCase {
    std::string text;
    bool ok;
  };
  const std::vector<FileCase> files = {
      {host + "\r\n" + user + "\r\n" + pass + "\r\n" + port + "\r\n", true},
      {host + "\n" + user + "\n" + pass + "\n" + port, true},
      {host + "\r" + user + "\r" + pass + "\r" + port + "\r", true},
      {host + "\n" + user + "\n" + pass + "\n" + port + "\n\n", false},
      {host + "\n" + user + "\n" + pass + "\n", false},
      {host + "\n" + user + "\n" + pass + "\n2147483647\n", false},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    // GCC 12 at -O3 sees an overlap in std::string's prefix insert that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    const std::string cfg = dir.file("f" + std::to_string(i) + ".cfg");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ASSERT_TRUE(writeFileBytes(cfg, files[i].text));
    // As --write leaves it: a file others may read gets a warning line first.
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    ProcessResult r = runTarvex({"--verbose", "-c", cfg});
    EXPECT_EQ(r.out, "") << "case " << i;
    if (files[i].ok) {
      const std::string expected =
          dump({{"config", cfg}, {"host", "127.0.0.1"}, {"user", "abc"}, {"pass", "********"}, {"port", port}});
      EXPECT_EQ(r.err.substr(0, expected.size()), expected) << "case " << i;
      EXPECT_NE(r.exitStatus, 0) << "case " << i;
    } else {
      EXPECT_EQ(r.err, qv("File " + cfg + " appears to be corrupted.", 21)) << "case " << i;
      EXPECT_EQ(r.exitStatus, 21) << "case " << i;
    }
  }
}

TEST(Frontend, ValueWithALineEndMakesACorruptedFile) {
  TempDir dir;
  const std::string cfg = dir.file("nl.cfg");
  ProcessResult w = runTarvex({"-l", "h\nx,u,p", "-w", cfg});
  EXPECT_EQ(w.exitStatus, 0);
  EXPECT_EQ(readFileBytes(cfg), "9\nI\nF\nA\n110\n");
  ProcessResult r = runTarvex({"-c", cfg});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, q("File " + cfg + " appears to be corrupted."));
  EXPECT_EQ(r.exitStatus, 21);
}

TEST(Frontend, WriteUsesTheDefaultPortAndOwnerOnlyMode) {
  TempDir dir;
  const std::string cfg = dir.file("a.cfg");
  test::ProcessOptions options;
  options.workDir = dir.path();
  // With umask 0 a plain create would give a file that everyone can read.
  std::vector<std::string> cmd = {"/bin/sh", "-c", "umask 0; exec \"$@\"", "sh"};
  for (const auto& part : test::targetCommand(kBin, {"-l", "h,abc,p", "-w", "a.cfg"})) cmd.push_back(part);
  ProcessResult w = test::runProcess(cmd, options);
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.exitStatus, 0);
  EXPECT_EQ(readFileBytes(cfg), "9\n234\nA\n110\n");
  EXPECT_EQ(permissions(cfg), 0600u);
}

}  // namespace
}  // namespace tarvex
