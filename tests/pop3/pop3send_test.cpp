#include "pop3/pop3send.h"

#include <gtest/gtest.h>

#include "support/fakeserver.h"

namespace tarvex {
namespace {

using test::TFakePop3Server;

TEST(Smoke, Basic) {
  TFakePop3Server srv;
  srv.Line("+OK hello <1.2@x>").Reply("CAPA", test::multiLineReply({"TOP", "UIDL"}));
  srv.Start();
  TPOP3Send p;
  p.TargetPort = std::to_string(srv.Port());
  p.Timeout = 2000;
  ASSERT_TRUE(p.OpenConnection());
  EXPECT_EQ(p.ReadReply(false), 1);
  EXPECT_TRUE(p.SendCapa());
  EXPECT_EQ(p.LookupCapability("uidl"), "UIDL");
  EXPECT_FALSE(p.SendQuit());
  EXPECT_TRUE(srv.WaitDone(2000));
  EXPECT_EQ(srv.Transcript(), (std::vector<std::string>{"CAPA", "QUIT"}));
  EXPECT_TRUE(srv.Failures().empty());
}

}  // namespace
}  // namespace tarvex
