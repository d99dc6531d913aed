// findMessages in process on the run state it is given, against the scripted server: a
// later round with the UIDs an earlier one judged fetches only the new messages, and every
// ending is a value, not the end of the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "mailbox/mailbox.h"
#include "support/fakeserver.h"
#include "support/testca.h"

namespace tarvex {
namespace {

using test::FakePop3Server;
using test::multiLineReply;

constexpr int32_t kWaitMs = 5000;
constexpr int32_t kLines = 125;

std::string topReply(const std::string& subject) { return multiLineReply({"Subject: " + subject, "", "body"}); }

struct Listing {
  PackedLines numbers;
  PackedLines uids;
  std::vector<int32_t> values;
};

Listing listingOf(const std::vector<int32_t>& numbers, const TStringList& uids) {
  TStringList text;
  for (const int32_t n : numbers) text.push_back(std::to_string(n));
  return {PackedLines(text), PackedLines(uids), numbers};
}

FindRun runOn(TPOP3Send& client, const Listing& listing, const std::string& search) {
  FindRun run;
  run.client = &client;
  run.numbers = &listing.numbers;
  run.uids = &listing.uids;
  run.values = &listing.values;
  run.criteria = Criteria::lowered("", "", "", search);
  run.range = range_all;
  run.lines = kLines;
  run.keepJudged = true;
  return run;
}

TEST(FindRun, ALaterRoundFetchesOnlyWhatNoRoundJudged) {
  FakePop3Server server;
  server.line("+OK ready")
      .reply("TOP 1 125", topReply("alpha"))
      .reply("TOP 2 125", topReply("beta"))
      // The second round: message 1 is gone, 3 is new.
      .reply("TOP 2 125", topReply("gamma"))
      .expect("TOP 9 125")
      .send("+OK\r\nSubject: cut")  // the reply breaks off: the session is lost
      .close();
  server.start();
  TPOP3Send client;
  client.TargetPort = std::to_string(server.port());
  client.Timeout = kWaitMs;
  ASSERT_TRUE(client.OpenConnection());
  ASSERT_EQ(client.ReadReply(false), 1);

  const Listing first = listingOf({1, 2}, {"a", "b"});
  FindRun run = runOn(client, first, "beta");
  testing::internal::CaptureStdout();
  Outcome outcome = findMessages(run);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "b\n");
  EXPECT_TRUE(outcome.ok()) << outcome.code;
  EXPECT_EQ(run.judged, (std::unordered_set<std::string>{"a", "b"}));

  // Nothing new matches: code 1 as a value.
  const Listing second = listingOf({1, 2}, {"b", "c"});
  run.numbers = &second.numbers;
  run.uids = &second.uids;
  run.values = &second.values;
  outcome = findMessages(run);
  EXPECT_EQ(run.toFetch, std::vector<std::size_t>{1});
  EXPECT_EQ(outcome.code, exit_no_match);
  EXPECT_EQ(run.judged.count("c"), 1u);

  // A reply that breaks off: code 23, the message not judged.
  const Listing third = listingOf({4, 9}, {"c", "d"});
  run.numbers = &third.numbers;
  run.uids = &third.uids;
  run.values = &third.values;
  outcome = findMessages(run);
  EXPECT_EQ(outcome.code, exit_connection_lost);
  EXPECT_EQ(run.judged.count("d"), 0u);

  ASSERT_TRUE(server.waitDone(kWaitMs));
  EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
  EXPECT_EQ(server.transcript(), (std::vector<std::string>{"TOP 1 125", "TOP 2 125", "TOP 2 125", "TOP 9 125"}));
}

// A record that cannot be read after all (here: its bytes spoilt) is fetched in its turn;
// commands sent ahead for later messages are dropped and sent again behind it, so every
// message is judged in listing order from what the server sends. The rest of the walk
// trusts no record, so a second spoilt one (d) drops nothing more.
TEST(FindRun, ARecordThatCannotBeReadIsFetchedInItsTurn) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "sent ahead" : "one at a time");
    test::TempDir dir;
    const std::string path = dir.file("i.db");
    const Listing listing = listingOf({1, 2, 3, 4, 5}, {"a", "b", "c", "d", "e"});
    const std::vector<int64_t> sizes = {10, 20, 30, 40, 50};
    IndexOpening opening = MessageIndex::open(path, {"h", 1, "u"}, [](const std::string&) {});
    ASSERT_TRUE(opening.index) << opening.refusal;
    IndexRecord record;
    for (const auto& [uid, size] : {std::pair{"a", 10}, {"b", 20}, {"d", 40}}) {
      record.fields.subject = std::string("known ") + uid;
      opening.index->put(uid, {size, kLines, currentReading()}, record);
    }
    opening.index->commit();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE message SET record = x'07' WHERE uid IN (CAST('b' AS BLOB), CAST('d' AS BLOB))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_changes(db), 2);
    sqlite3_close(db);

    FakePop3Server server;
    server.line("+OK ready");
    if (ahead) {
      // c and e went ahead at the start; their replies are dropped when b turns out to need
      // a TOP, and everything after b is asked for once more.
      server.reply("TOP 3 125", topReply("gamma")).reply("TOP 5 125", topReply("epsilon"));
      server.expect("TOP 2 125").expect("TOP 3 125").expect("TOP 4 125").expect("TOP 5 125");
      server.send(topReply("beta")).send(topReply("gamma")).send(topReply("delta")).send(topReply("epsilon"));
    } else {
      server.reply("TOP 2 125", topReply("beta")).reply("TOP 3 125", topReply("gamma"));
      server.reply("TOP 4 125", topReply("delta")).reply("TOP 5 125", topReply("epsilon"));
    }
    server.start();
    TPOP3Send client;
    client.TargetPort = std::to_string(server.port());
    client.Timeout = kWaitMs;
    client.pipelining = ahead ? PipelineUse::always : PipelineUse::never;
    ASSERT_TRUE(client.OpenConnection());
    ASSERT_EQ(client.ReadReply(false), 1);
    FindRun run = runOn(client, listing, "");
    run.index = opening.index.get();
    run.sizes = &sizes;
    testing::internal::CaptureStdout();
    const Outcome outcome = findMessages(run);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\nc\nd\ne\n");
    EXPECT_TRUE(outcome.ok()) << outcome.code;
    client.Sock().Disconnect();
    ASSERT_TRUE(server.waitDone(kWaitMs));
    EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    // The spoilt records are made anew from the server's replies.
    IndexRecord back;
    ASSERT_TRUE(opening.index->read("b", back));
    EXPECT_EQ(back.fields.subject, "beta");
    ASSERT_TRUE(opening.index->read("d", back));
    EXPECT_EQ(back.fields.subject, "delta");
    ASSERT_TRUE(opening.index->read("e", back));
    EXPECT_EQ(back.fields.subject, "epsilon");
  }
}

}  // namespace
}  // namespace tarvex
