#include "cli/cmdline.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/parms.h"

namespace tarvex {
namespace {

struct Case {
  TStringList args;  // after the invocation name
  std::function<void(const RunParameters&)> check;
};

RunParameters parse(const TStringList& args) {
  Parms = RunParameters{};
  TStringList full = {"tarvex"};
  full.insert(full.end(), args.begin(), args.end());
  parseCmdLine(full);
  return Parms;
}

TEST(ParseCmdLine, ValuesReachParms) {
  const std::vector<Case> cases = {
      {{"-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.host, "h");
         EXPECT_EQ(p.user, "u");
         EXPECT_EQ(p.pass, "p");
         EXPECT_EQ(p.port, 110);
         EXPECT_EQ(p.action, find_action);
         EXPECT_EQ(p.SearchStr, "");
       }},
      {{"abc", "-l", " h , u , p , 995 ", "def", "--", "-x"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.SearchStr, "abc def -x");
         EXPECT_EQ(p.host, "h");
         EXPECT_EQ(p.port, 995);
       }},
      {{"-l", "h,u,'p,w'"}, [](const RunParameters& p) { EXPECT_EQ(p.pass, "p,w"); }},
      {{"-l", "h,u,' p '"}, [](const RunParameters& p) { EXPECT_EQ(p.pass, " p "); }},
      {{"-l", "h,u,p,-5"}, [](const RunParameters& p) { EXPECT_EQ(p.port, -5); }},
      {{"-l", "h,u,p,2147483646"}, [](const RunParameters& p) { EXPECT_EQ(p.port, 2147483646); }},
      {{"-l", "h,u,p,-2147483647"}, [](const RunParameters& p) { EXPECT_EQ(p.port, -2147483647); }},
      {{"-l", "h,u,p,99999999999"}, [](const RunParameters& p) { EXPECT_EQ(p.port, 0); }},
      {{"-l", "h,u,p,1", "-l", "h2,u2,p2"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.host, "h2");
         EXPECT_EQ(p.port, 1);  // three items keep the earlier port
       }},
      {{"-d", "-v", "x", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.action, view_action); }},
      {{"-v", "-d", "x", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.action, delete_action); }},
      {{"-dv", "x", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.action, view_action); }},
      {{"--action", "VIEW", "x", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.action, view_action); }},
      {{"-a", "Delete", "x", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.action, delete_action); }},
      {{"-d", "--act=find", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.action, find_action); }},
      {{"--range", "All", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.range, range_all); }},
      {{"-r", "all", "-r", "FIRST", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.range, range_first); }},
      {{"-m", " 20 ", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.maxSize, 20); }},
      {{"--max", "-5", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.maxSize, -5); }},
      {{"-m-", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_EQ(p.maxSize, 0); }},
      {{"-f", " Bob ", "-t", " Alfred", "-s", "big subject ", "-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.fromaddr, "Bob");
         EXPECT_EQ(p.toaddr, "Alfred");
         EXPECT_EQ(p.subject, "big subject");
       }},
      {{"--from=a", "--to=b", "--ject=c", "-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.fromaddr, "a");
         EXPECT_EQ(p.toaddr, "b");
         EXPECT_EQ(p.subject, "c");
       }},
      {{"--uid", "v", "-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.action, find_action);
         EXPECT_EQ(p.SearchStr, "");
       }},
      {{"--verb", "-l", "h,u,p"}, [](const RunParameters& p) { EXPECT_TRUE(p.verbose); }},
      {{"--write", " a.cfg ", "-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.action, write_action);
         EXPECT_EQ(p.writeFname, "a.cfg");
       }},
      {{"-wa.cfg", "-d", "x", "-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.action, delete_action);
         EXPECT_EQ(p.writeFname, "a.cfg");
       }},
      // help and version skip every check and the configuration file
      {{"--help"}, [](const RunParameters& p) { EXPECT_EQ(p.action, help_action); }},
      {{"-v", "-h", "-c", "/no/such.cfg", "-l", "h,u,p"},
       [](const RunParameters& p) {
         EXPECT_EQ(p.action, help_action);
         EXPECT_EQ(p.configFname, "/no/such.cfg");
       }},
      {{"-w", "x", "--vers", "-c", "/no/such.cfg"},
       [](const RunParameters& p) { EXPECT_EQ(p.action, version_action); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    cases[i].check(parse(cases[i].args));
  }
}

}  // namespace
}  // namespace tarvex
