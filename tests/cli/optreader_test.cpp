#include "cli/optreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmdline.h"

namespace tarvex {
namespace {

struct Trace {
  std::string events;  // "c=arg d L4=arg " ...; "!" for an error
  std::string complaint;
  TStringList positionals;
};

Trace run(const TStringList& args, std::span<const Option> table = optionTable()) {
  OptionReader reader(args, table, nullptr);
  Trace t;
  for (int guard = 0; guard < 100; ++guard) {
    const OptReport r = reader.next();
    if (r.kind == OptReportKind::end) {
      t.positionals = reader.positionals();
      EXPECT_EQ(reader.next().kind, OptReportKind::end) << "the end repeats";
      break;
    }
    if (r.kind == OptReportKind::error) {
      t.events += "!";
      t.complaint = reader.complaint();
      break;
    }
    if (r.kind == OptReportKind::shortOption) t.events += std::string(1, r.letter);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    // GCC 12 at -O3 sees an overlap in std::string's prefix insert that cannot happen.
    if (r.kind == OptReportKind::longOption) t.events += "L" + std::to_string(r.option - table.data() + 1);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (!reader.optionArgument().empty()) t.events += "=" + reader.optionArgument();
    t.events += " ";
  }
  return t;
}

struct Case {
  TStringList args;
  std::string events;
  std::string complaint;
  TStringList positionals;
};

TEST(OptionReader, OptionsArgumentsAndPositionals) {
  const std::vector<Case> cases = {
      {{"p"}, "", "", {}},
      {{"p", "abc", "-l", "h,u,p", "def"}, "l=h,u,p ", "", {"abc", "def"}},
      {{"p", "-dv"}, "d v ", "", {}},
      {{"p", "-cfile", "-c", "-x", "-dvcz"}, "c=file c=-x d v c=z ", "", {}},
      {{"p", "-", "a"}, "", "", {"-", "a"}},
      {{"p", "a", "--", "-d", "--help", "b"}, "", "", {"a", "-d", "--help", "b"}},
      {{"p", "--", "--"}, "", "", {"--"}},
      {{"p", "--help", "--version", "--verbose"}, "L1 L2 L12 ", "", {}},
      {{"p", "--vers", "--verb", "--ject=x y", "--max", "-5", "--con", "f"}, "L2 L12 L8=x y L13=-5 L3=f ", "", {}},
      {{"p", "--login", "--verbose"}, "L4=--verbose ", "", {}},
      {{"p", "--log=", "x"}, "L4 ", "", {"x"}},
      {{"p", "--range=a=b"}, "L10=a=b ", "", {}},
      {{"p", "--uid", "v"}, "L9=v ", "", {}},
      {{"p", "--to", "t", "-u", "u"}, "L7=t u=u ", "", {}},
      // complaints
      {{"p", "--ver"}, "!", "p: option \"ver\" is ambiguous", {}},
      {{"p", "--e=1"}, "!", "p: option \"e\" is ambiguous", {}},
      {{"p", "--bogus=1"}, "!", "p unrecognized option \"--bogus\"", {}},
      {{"p", "--help=x"}, "!", "p: option \"--help\" doesn't allow an argument", {}},
      {{"p", "--verb="}, "!", "p: option \"--verbose\" doesn't allow an argument", {}},
      {{"p", "x", "--login"}, "!", "p: option login requires an argument", {}},
      {{"p", "--ogi"}, "!", "p: option login requires an argument", {}},
      {{"p", "-x"}, "!", "p: illegal option -- x", {}},
      {{"p", "-d:"}, "d !", "p: illegal option -- :", {}},
      {{"p", "-dl"}, "d !", "p: option requires an argument -- l", {}},
      {{"/usr/bin/tarvex", "-m"}, "!", "/usr/bin/tarvex: option requires an argument -- m", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Trace t = run(cases[i].args);
    EXPECT_EQ(t.events, cases[i].events) << "case " << i;
    EXPECT_EQ(t.complaint, cases[i].complaint) << "case " << i;
    EXPECT_EQ(t.positionals, cases[i].positionals) << "case " << i;
  }
}

TEST(OptionReader, ExactNameBeatsContainment) {
  const std::vector<Option> table = {
      {0, "ab", false, true, nullptr, ""}, {0, "abc", false, true, nullptr, ""}, {0, "xbcx", false, true, nullptr, ""}};
  EXPECT_EQ(run({"p", "--ab"}, table).events, "L1 ");
  EXPECT_EQ(run({"p", "--abc"}, table).events, "L2 ");
  EXPECT_EQ(run({"p", "--a"}, table).complaint, "p: option \"a\" is ambiguous");
  EXPECT_EQ(run({"p", "--bc"}, table).complaint, "p: option \"bc\" is ambiguous");
  EXPECT_EQ(run({"p", "--x"}, table).events, "L3 ");
}

TEST(OptionReader, PositionalsMoveBehindOptions) {
  const TStringList args = {"p", "w1", "-l", "v", "w2", "--verbose", "--", "-w3"};
  OptionReader reader(args, optionTable(), nullptr);
  while (reader.next().kind != OptReportKind::end) {
  }
  EXPECT_EQ(reader.arguments(), (TStringList{"p", "-l", "v", "--verbose", "--", "w1", "w2", "-w3"}));
  EXPECT_EQ(reader.firstPositional(), 5u);
}

TEST(OptionReader, ExaminedArgumentsKeep255Bytes) {
  const std::string big(300, 'x');
  EXPECT_EQ(run({"p", "-l", big}).events, "l=" + big.substr(0, 255) + " ");
  EXPECT_EQ(run({"p", "-l" + big}).events, "l=" + big.substr(0, 253) + " ");
  EXPECT_EQ(run({"p", "--login=" + big}).events, "L4=" + big.substr(0, 247) + " ");
  EXPECT_EQ(run({"p", "--login", big}).events, "L4=" + big.substr(0, 255) + " ");
  EXPECT_EQ(run({"p", big}).positionals, TStringList{big});
  EXPECT_EQ(run({"p", "--", "-" + big}).positionals, TStringList{"-" + big});
}

}  // namespace
}  // namespace tarvex
