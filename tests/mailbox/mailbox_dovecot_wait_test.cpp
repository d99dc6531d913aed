// --wait against a real Dovecot: a message delivered into the Maildir while tarvex waits is
// found by a later round, and only the new message is read then.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/dovecotuids.h"
#include "support/process.h"

namespace tarvex::test {
namespace {

const char* const kUser = "waiter";
const char* const kPass = "wait pass";
constexpr uid_t kMailOwner = 65534;  // as dovecot-instance stores mail when run as root

std::vector<std::string> listUids(const Dovecot& server) { return dovecotUids(server, kUser, kPass); }

// Puts a message into the user's Maildir as a delivery agent would: written under tmp/,
// then renamed into new/.
bool deliver(const Dovecot& server, const std::string& text) {
  const std::string maildir = server.dir() + "/srv/home/" + kUser + "/Maildir/";
  const std::string name = "1800000000.M1P" + std::to_string(::getpid()) + ".tarvex";
  const std::string tmp = maildir + "tmp/" + name;
  if (!writeFileBytes(tmp, text)) return false;
  if (::geteuid() == 0 && ::chown(tmp.c_str(), kMailOwner, kMailOwner) != 0) return false;
  return ::rename(tmp.c_str(), (maildir + "new/" + name).c_str()) == 0;
}

TEST(DovecotWait, MailDeliveredWhileWaitingIsFound) {
  std::string why;
  if (!Dovecot::available(&why)) GTEST_SKIP() << why;
  DovecotOptions opts;
  opts.users = {{kUser,
                 kPass,
                 {"From: a@example.com\r\nSubject: old\r\n\r\nnothing here\r\n",
                  "From: b@example.com\r\nSubject: older\r\n\r\nnor here\r\n"}}};
  Dovecot server(opts);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::vector<std::string> before = listUids(server);
  ASSERT_EQ(before.size(), 2u) << server.logText();

  ProcessOptions o;
  o.setEnv = {{"SSL_CERT_FILE", server.ca().caCertFile}, {"TZ", "UTC"}};
  o.timeLimit = std::chrono::seconds(40);
  const std::string login = std::string(Dovecot::kAddress) + "," + kUser + "," + kPass + ",995";
  const auto start = std::chrono::steady_clock::now();
  RunningProcess p(targetCommand(TARVEX_BINARY, {"-l", login, "--wait", "30", "--every", "2", "--verbose", "--format",
                                                 "summary", "confirm"}),
                   o);
  ASSERT_TRUE(p.started());
  constexpr auto kDeliverAfter = std::chrono::milliseconds(3000);
  std::this_thread::sleep_for(kDeliverAfter);
  ASSERT_TRUE(deliver(server, "From: shop@example.com\r\nSubject: Please confirm your order\r\n\r\nThanks.\r\n"));
  const auto delivered = std::chrono::steady_clock::now();
  const ProcessResult r = p.finish();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  const std::vector<std::string> after = listUids(server);
  ASSERT_EQ(after.size(), 3u);
  const std::string fresh = after.back();
  EXPECT_EQ(std::count(before.begin(), before.end(), fresh), 0);
  EXPECT_EQ(r.out, fresh + "\t\tshop@example.com\tPlease confirm your order\n");
  // Logins 2 s apart: the delivery at 3 s is seen by the third round, at 4 s.
  std::size_t rounds = 1;
  for (std::size_t at = 0; (at = r.err.find("Checking the mailbox again (round ", at)) != std::string::npos; ++at) {
    ++rounds;
  }
  const double waited = std::chrono::duration<double>(ended - start).count();
  const double found = std::chrono::duration<double>(ended - delivered).count();
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(found, 4.0) << "found within one pace and a round of the delivery";
  EXPECT_GE(rounds, 2u);
  // The later rounds read only what no round had judged: each message is read once.
  std::size_t processed = 0;
  for (std::size_t at = 0; (at = r.err.find("Processing msg ", at)) != std::string::npos; ++at) ++processed;
  EXPECT_EQ(processed, 3u) << r.err;
  std::cout << "dovecot wait: delivered after " << std::chrono::duration<double>(delivered - start).count()
            << " s, found " << found << " s later, run " << waited << " s, " << rounds << " rounds\n";
}

}  // namespace
}  // namespace tarvex::test
