// The client against a real POP3 server (a private Dovecot in a network namespace).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "pop3/pop3send.h"
#include "support/dovecot.h"

namespace tarvex {
namespace {

using test::Dovecot;

const std::vector<std::string> kMessages = {
    "From: ann@example.org\nSubject: first\n\nhello one\n",
    "From: bob@example.org\nSubject: second\n\n.leading dot\n..two dots\n\nafter blank\n",
    "From: cy@example.org\nSubject: third\n\nthree\n",
};

class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Dovecot::available(&why)) GTEST_SKIP() << why;
    test::DovecotOptions opts;
    opts.users = {{"alice", "wonder land", kMessages}};
    opts.ipv6 = true;
    opts.noStlsAlias = true;
    server_ = std::make_unique<Dovecot>(opts);
    ASSERT_TRUE(server_->ok()) << server_->error();
    ::setenv("SSL_CERT_FILE", server_->ca().caCertFile.c_str(), 1);
  }

  // A client set up as the mailbox code does for the given port.
  std::unique_ptr<TPOP3Send> client(uint16_t port, const std::string& host = Dovecot::kAddress) {
    auto c = std::make_unique<TPOP3Send>();
    c->TargetHost = host;
    c->TargetPort = std::to_string(port);
    c->UserName = "alice";
    c->Password = "wonder land";
    c->Timeout = 5000;
    c->AutoTLS = port == 110;
    c->FullSSL = port != 110;
    return c;
  }

  std::unique_ptr<Dovecot> server_;
};

bool hasLine(const PackedLines& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

TEST_F(DovecotTest, StlsUpgradeThenApopAndTheReadingCommands) {
  auto c = client(Dovecot::kPlainPort);
  ASSERT_TRUE(c->OpenAndLogin()) << c->ResultString() << "\n" << server_->logText();
  EXPECT_TRUE(c->Sock().tlsActive());
  EXPECT_EQ(c->TimeStamp().front(), '<');
  EXPECT_EQ(c->TimeStamp().back(), '>');
  EXPECT_TRUE(server_->logHas("method=APOP")) << server_->logText();
  // After the upgrade the list is the one sent inside TLS, where STLS is no longer offered.
  EXPECT_EQ(c->LookupCapability("STLS"), "");
  EXPECT_NE(c->LookupCapability("uidl"), "");

  ASSERT_TRUE(c->SendCapa());
  EXPECT_TRUE(hasLine(c->FullResult(), "TOP"));
  EXPECT_TRUE(hasLine(c->FullResult(), "UIDL"));

  ASSERT_TRUE(c->SendUidl(0));
  ASSERT_EQ(c->FullResult().size(), 3u);
  EXPECT_EQ(c->FullResult()[1].substr(0, 2), "2 ");
  ASSERT_TRUE(c->SendUidl(2));
  ASSERT_EQ(c->FullResult().size(), 1u);
  EXPECT_EQ(c->FullResult()[0].substr(0, 2), "2 ");

  ASSERT_TRUE(c->SendTop(2, 10));
  const TStringList want = {
      "From: bob@example.org", "Subject: second", "", ".leading dot", "..two dots", "", "after blank"};
  EXPECT_EQ(c->FullResult(), want);
  ASSERT_TRUE(c->SendTop(2, 1));
  EXPECT_EQ(c->FullResult().size(), 4u);

  EXPECT_FALSE(c->SendTop(9, 0));
  EXPECT_EQ(c->ResultCode(), 0);
  EXPECT_EQ(c->ResultString().substr(0, 4), "-ERR");
  EXPECT_TRUE(c->SendQuit());
}

TEST_F(DovecotTest, PipelinedTops) {
  auto c = client(Dovecot::kPlainPort);
  ASSERT_TRUE(c->OpenAndLogin());
  ASSERT_NE(c->LookupCapability("PIPELINING"), "");
  ASSERT_TRUE(c->queueTops(std::vector<int32_t>{1, 2, 9, 3}, 0));
  for (const char* subject : {"Subject: first", "Subject: second", "", "Subject: third"}) {
    SCOPED_TRACE(subject);
    const bool exists = *subject != '\0';
    ASSERT_EQ(c->readTopReply(), exists) << c->ResultString();
    if (exists) {
      EXPECT_TRUE(hasLine(c->FullResult(), subject));
    }
  }
  EXPECT_TRUE(c->SendQuit());
}

TEST_F(DovecotTest, ImplicitTlsWithUserPass) {
  auto c = client(Dovecot::kTlsPort);
  c->AuthType = POP3AuthLogin;
  ASSERT_TRUE(c->OpenAndLogin()) << c->ResultString() << "\n" << c->Sock().errorText();
  EXPECT_TRUE(c->Sock().tlsActive());
  EXPECT_TRUE(server_->logHas("method=PLAIN")) << server_->logText();
  EXPECT_TRUE(c->SendUidl(0));
  EXPECT_EQ(c->FullResult().size(), 3u);
  EXPECT_TRUE(c->SendQuit());
}

TEST_F(DovecotTest, TlsNeedsTheTrustedAuthority) {
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto c = client(Dovecot::kTlsPort);
  EXPECT_FALSE(c->OpenAndLogin());
  EXPECT_NE(c->Sock().ErrorCode(), 0);
  auto s = client(Dovecot::kPlainPort);
  EXPECT_FALSE(s->OpenAndLogin());
  EXPECT_EQ(server_->logText().find("Login: user=<alice>"), std::string::npos) << server_->logText();
}

TEST_F(DovecotTest, HostNameAndIpv6) {
  auto byName = client(Dovecot::kTlsPort, "localhost");
  ASSERT_TRUE(byName->OpenAndLogin()) << byName->Sock().errorText();
  EXPECT_TRUE(byName->SendQuit());
  auto v6 = client(Dovecot::kPlainPort, "::1");
  ASSERT_TRUE(v6->OpenAndLogin()) << v6->Sock().errorText() << "\n" << server_->logText();
  EXPECT_TRUE(v6->Sock().tlsActive());
  EXPECT_TRUE(v6->SendQuit());
}

TEST_F(DovecotTest, ServerWithoutStlsGetsPlainLoginOnlyWhenAllowed) {
  auto refused = client(Dovecot::kPlainPort, Dovecot::kNoStlsAddress);
  EXPECT_FALSE(refused->OpenAndLogin());
  EXPECT_EQ(refused->failure().cause, LoginCause::noStls);
  EXPECT_FALSE(refused->plaintextLogin());
  refused->Sock().Disconnect();

  auto c = client(Dovecot::kPlainPort, Dovecot::kNoStlsAddress);
  c->allowPlaintext = true;
  ASSERT_TRUE(c->OpenAndLogin()) << c->ResultString() << "\n" << server_->logText();
  EXPECT_TRUE(c->plaintextLogin());
  EXPECT_FALSE(c->Sock().tlsActive());
  EXPECT_EQ(c->LookupCapability("STLS"), "");
  EXPECT_TRUE(c->SendQuit());
}

TEST_F(DovecotTest, WrongPasswordFailsAfterTheFallback) {
  auto c = client(Dovecot::kPlainPort);
  c->Password = "wrong";
  EXPECT_FALSE(c->OpenAndLogin());
  EXPECT_EQ(c->ResultCode(), 0);
  // The fallback ran on a fresh connection that was upgraded again before PASS went out.
  EXPECT_TRUE(c->Sock().tlsActive());
  EXPECT_TRUE(server_->logHas("method=APOP")) << server_->logText();
  const std::string log = server_->logText();
  EXPECT_EQ(log.find("Login: user="), std::string::npos) << log;

  auto apopOnly = client(Dovecot::kPlainPort);
  apopOnly->AuthType = POP3AuthAPOP;
  apopOnly->Password = "wrong";
  EXPECT_FALSE(apopOnly->OpenAndLogin());
}

TEST_F(DovecotTest, DeleTakesEffectOnlyWithQuit) {
  {
    auto c = client(Dovecot::kPlainPort);
    ASSERT_TRUE(c->OpenAndLogin());
    ASSERT_TRUE(c->SendDele(1));
    c->Sock().Disconnect();  // no QUIT: the mark is dropped
  }
  // The server finishes the closed session on its own; give it a bounded moment.
  auto c = client(Dovecot::kPlainPort);
  ASSERT_TRUE(c->OpenAndLogin());
  ASSERT_TRUE(c->SendUidl(0));
  EXPECT_EQ(c->FullResult().size(), 3u);
  EXPECT_EQ(server_->messageCount("alice"), 3u);
  ASSERT_TRUE(c->SendDele(1));
  EXPECT_FALSE(c->SendDele(1));  // already marked
  ASSERT_TRUE(c->SendQuit());

  auto after = client(Dovecot::kPlainPort);
  ASSERT_TRUE(after->OpenAndLogin());
  ASSERT_TRUE(after->SendUidl(0));
  ASSERT_EQ(after->FullResult().size(), 2u);
  ASSERT_TRUE(after->SendTop(1, 0));
  EXPECT_TRUE(hasLine(after->FullResult(), "Subject: second"));
  EXPECT_TRUE(after->SendQuit());
  EXPECT_EQ(server_->messageCount("alice"), 2u);
}

}  // namespace
}  // namespace tarvex
