// The index file on its own: the record's bytes, what open makes of every kind of file
// (new, empty, foreign, open to others, read-only, damaged), records kept per mailbox and
// committed, and a writer that cannot get the lock.
#include "mailbox/messageindex.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/testca.h"

namespace tarvex {
namespace {

using test::readFileBytes;
using test::TempDir;
using test::writeFileBytes;

// The two keys differ only in the user, so the tests show that the server and port alone do not
// identify a mailbox.
const MailboxKey kBob{"pop.example.com", 995, "bob"};
const MailboxKey kAlice{"pop.example.com", 995, "alice"};

// An empty text stands for a message without a text part, since hasText is derived from it. The
// html flag keeps its default, and a test that needs it sets it afterwards.
IndexRecord sampleRecord(const std::string& subject, const std::string& text) {
  IndexRecord r;
  r.fields.from = "Bob <bob@example.com>";
  r.fields.to = {"alice@example.com", "carol@example.com"};
  r.fields.subject = subject;
  r.fields.hasText = !text.empty();
  r.fields.text = text;
  r.cc = {"dave@example.com"};
  // The half day is exact in binary, so the date can be compared with EXPECT_EQ after a round
  // trip. The negative offset below checks that the sign survives too.
  r.dateUtc = 45000.5;
  r.dateOffset = -300;
  return r;
}

// The comparison goes field by field so that a failure names the field that was lost. A field
// added to the record has to be added here as well, or its loss goes unnoticed.
void expectSame(const IndexRecord& a, const IndexRecord& b) {
  EXPECT_EQ(a.fields.from, b.fields.from);
  EXPECT_EQ(a.fields.to, b.fields.to);
  EXPECT_EQ(a.fields.subject, b.fields.subject);
  EXPECT_EQ(a.fields.hasText, b.fields.hasText);
  EXPECT_EQ(a.fields.text, b.fields.text);
  EXPECT_EQ(a.fields.html, b.fields.html);
  EXPECT_EQ(a.cc, b.cc);
  EXPECT_EQ(a.dateUtc, b.dateUtc);
  EXPECT_EQ(a.dateOffset, b.dateOffset);
}

TEST(IndexRecord, BytesReadBackAsWritten) {
  std::string longText;
  // This gives 4690 bytes of very repetitive text, which compresses well.
  for (int i = 0; i < 200; ++i) longText += "line " + std::to_string(i) + " of a long body\n";
  // The explicit lengths 12 and 9 keep the zero bytes inside the strings; built from the literal
  // alone, they would end at the first zero. The default record covers empty lists and empty
  // strings.
  const std::vector<IndexRecord> cases = {
      sampleRecord("short", "one line"),
      sampleRecord("no text part", ""),
      sampleRecord("long, compressed", longText),
      [] {
        IndexRecord html = sampleRecord("html", "<p>a&amp;b</p>");
        html.fields.html = true;
        return html;
      }(),
      sampleRecord(std::string("zero \0 bytes", 12), std::string("in \0 text", 9)),
      IndexRecord{},
  };
  // One codec serves all the records, long and short in turn, so anything it kept from an earlier
  // call would show up in a later one.
  RecordCodec codec;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string bytes = codec.encode(cases[i]);
    // The target starts full of other values, so decode must set every field. For the record
    // without text it has to clear both hasText and the old text.
    IndexRecord back = sampleRecord("left over", "from before");
    ASSERT_TRUE(codec.decode(bytes, back));
    expectSame(back, cases[i]);
  }
  // The limit is 1563 bytes for 4690 bytes of text, which plain storage could not meet.
  EXPECT_LT(codec.encode(sampleRecord("s", longText)).size(), longText.size() / 3);
  // Bytes that no record gives: cut anywhere, or with a byte changed up front.
  const std::string good = codec.encode(sampleRecord("subject", "text"));
  IndexRecord r;
  // Every shorter prefix is tried, the empty one included, so a cut inside a length or between two
  // fields must be noticed as well as one in the text.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(codec.decode(good.substr(0, n), r)) << n;
  EXPECT_FALSE(codec.decode(good + "x", r));
  EXPECT_FALSE(codec.decode("\x07" + good.substr(1), r));
  // Here the cut falls in a record with compressed text, whereas the loop above cuts one with a
  // short text.
  const std::string packed = codec.encode(sampleRecord("s", longText));
  EXPECT_FALSE(codec.decode(packed.substr(0, packed.size() - 3), r));
}

class IndexFile : public ::testing::Test {
 protected:
  // The default path lies two folders deep, and neither folder exists at first, so opening it also
  // tests that they are created.
  std::string path(const std::string& name = "sub/dir/index.db") const { return dir.file(name); }

  // The callback holds a pointer to the fixture, so an index must not outlive it. Warnings gather
  // in one list across all the openings of a test, while a refusal comes back in the result.
  IndexOpening open(const std::string& file, const MailboxKey& key = kBob) {
    return MessageIndex::open(file, key, [this](const std::string& line) { warnings.push_back(line); });
  }

  // The index at path() opens without a warning and holds no record: the one made in place of
  // a damaged file.
  void expectNewEmptyIndex() {
    // The damage that led here has already left its own warning, which would otherwise fail the
    // check at the end.
    warnings.clear();
    IndexOpening fresh = open(path());
    ASSERT_TRUE(fresh.index) << fresh.refusal;
    std::unordered_map<std::string, RecordStamp> stamps;
    ASSERT_TRUE(fresh.index->loadStamps(stamps));
    EXPECT_TRUE(stamps.empty());
    EXPECT_TRUE(warnings.empty());
  }

  static mode_t modeOf(const std::string& file) {
    struct stat st {};
    // The mask removes the file type and keeps the permission bits. A file that can't be read
    // gives 0, which matches none of the modes the tests expect.
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir dir;
  std::vector<std::string> warnings;
};

TEST_F(IndexFile, NewFileAndFoldersAreTheOwnersAlone) {
  IndexOpening o = open(path());
  ASSERT_TRUE(o.index) << o.refusal;
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(dir.file("sub")), 0700u);
  EXPECT_EQ(modeOf(dir.file("sub/dir")), 0700u);
  EXPECT_TRUE(warnings.empty());
  // An empty file is a new index too.
  const std::string empty = dir.file("empty.db");
  // The mode is tightened after writing, because an index open to group or others is refused
  // whatever it holds.
  ASSERT_TRUE(writeFileBytes(empty, ""));
  ::chmod(empty.c_str(), 0600);
  IndexOpening e = open(empty);
  EXPECT_TRUE(e.index) << e.refusal;
}

// Two mailboxes share one file and both have a message "u1", so a query that left out the mailbox
// would return or erase the wrong record.
TEST_F(IndexFile, RecordsAreKeptPerMailboxCommittedAndErased) {
  {
    IndexOpening bob = open(path());
    ASSERT_TRUE(bob.index);
    bob.index->put("u1", {100, 125, 7}, sampleRecord("one", "text one"));
    bob.index->put("u2", {200, 125, 7}, sampleRecord("two", ""));
    // Nothing is written before a commit: a second connection sees no record yet.
    IndexOpening other = open(path());
    std::unordered_map<std::string, RecordStamp> seen;
    ASSERT_TRUE(other.index->loadStamps(seen));
    EXPECT_TRUE(seen.empty());
    bob.index->commit();
    ASSERT_TRUE(other.index->loadStamps(seen));
    EXPECT_EQ(seen.size(), 2u);
  }
  IndexOpening alice = open(path(), kAlice);
  std::unordered_map<std::string, RecordStamp> stamps;
  ASSERT_TRUE(alice.index->loadStamps(stamps));
  EXPECT_TRUE(stamps.empty()) << "another mailbox's records";
  alice.index->put("u1", {5, 1, 7}, sampleRecord("alice's", "x"));
  alice.index->commit();

  IndexOpening bob = open(path());
  ASSERT_TRUE(bob.index->loadStamps(stamps));
  EXPECT_EQ(stamps, (std::unordered_map<std::string, RecordStamp>{{"u1", {100, 125, 7}}, {"u2", {200, 125, 7}}}));
  IndexRecord r;
  ASSERT_TRUE(bob.index->read("u1", r));
  expectSame(r, sampleRecord("one", "text one"));
  EXPECT_FALSE(bob.index->read("u3", r));
  bob.index->erase("u1");
  bob.index->put("u2", {201, 125, 7}, sampleRecord("two again", "t"));
  bob.index->commit();
  // The map still holds u1 and u2 from the load before. Expecting u2 alone shows that loadStamps
  // replaces the content of the map and does not add to it, and that the second put replaced the
  // first.
  ASSERT_TRUE(bob.index->loadStamps(stamps));
  EXPECT_EQ(stamps, (std::unordered_map<std::string, RecordStamp>{{"u2", {201, 125, 7}}}));
  // Bob's erase of "u1" must not reach Alice's record with the same id.
  ASSERT_TRUE(alice.index->read("u1", r));
  EXPECT_EQ(r.fields.subject, "alice's");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(IndexFile, AStaleEraseLeavesTheRecordThatTookItsRow) {
  {
    IndexOpening o = open(path());
    o.index->put("u1", {1, 1, 1}, sampleRecord("one", "t"));
    o.index->put("u2", {2, 1, 1}, sampleRecord("two", "t"));
    o.index->commit();
  }
  // Two runs load the same stamps; u2, on the top row, is no longer listed.
  IndexOpening a = open(path());
  IndexOpening b = open(path());
  std::vector<StoredStamp> seenByA;
  std::vector<StoredStamp> seenByB;
  // The two numbers after the list equal the last two of each stamp put above.
  ASSERT_TRUE(a.index->loadStamps(seenByA, 1, 1));
  ASSERT_TRUE(b.index->loadStamps(seenByB, 1, 1));
  // Rows are found by the hash of the id, since a stored stamp carries no id text. An unknown id
  // gives a default stamp.
  const auto rowOf = [](const std::vector<StoredStamp>& seen, std::string_view uid) {
    for (const StoredStamp& s : seen) {
      if (s.uidHash == uidHash(uid)) return s;
    }
    return StoredStamp{};
  };
  const StoredStamp u2 = rowOf(seenByA, "u2");
  // Both runs must hold the same row for u2; otherwise the stale erase below would aim at some
  // other row and prove nothing.
  ASSERT_EQ(u2.row, rowOf(seenByB, "u2").row);
  b.index->eraseRow(u2.row, u2.uidHash);
  b.index->commit();
  // SQLite gives the freed top row to the next insert.
  a.index->put("u3", {3, 1, 1}, sampleRecord("three", "t"));
  a.index->commit();
  // If u1 and u2 had rows 1 and 2, row 2 now belongs to u3. The erase passes u2's hash along with
  // the row, and as the hash no longer fits, u3 stays; by row number alone it would be lost.
  a.index->eraseRow(u2.row, u2.uidHash);
  a.index->commit();
  std::unordered_map<std::string, RecordStamp> stamps;
  ASSERT_TRUE(a.index->loadStamps(stamps));
  EXPECT_EQ(stamps, (std::unordered_map<std::string, RecordStamp>{{"u1", {1, 1, 1}}, {"u3", {3, 1, 1}}}));
  // A stale row that still holds its record goes.
  a.index->eraseRow(rowOf(seenByA, "u1").row, uidHash("u1"));
  a.index->commit();
  ASSERT_TRUE(a.index->loadStamps(stamps));
  EXPECT_EQ(stamps, (std::unordered_map<std::string, RecordStamp>{{"u3", {3, 1, 1}}}));
  EXPECT_TRUE(warnings.empty());
}

// A refusal must come with its reason and leave the file byte for byte as it was, because the path
// may point at someone else's data.
TEST_F(IndexFile, FilesThatMustNotBeUsedAreRefusedUnchanged) {
  const std::string sqliteOther = dir.file("other.sqlite");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sqliteOther.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    const char* name;
    std::string file;
    mode_t mode;
    const char* why;
  };
  ASSERT_TRUE(writeFileBytes(dir.file("text"), "some notes, not an index\n"));
  // These are 15 bytes. The header of a real database starts with the same text and a zero byte
  // after it, so the file looks right but ends too soon.
  ASSERT_TRUE(writeFileBytes(dir.file("short"), "SQLite format 3"));
  const std::vector<Case> cases = {
      {"a text file", dir.file("text"), 0600, "it is not a tarvex index"},
      {"a short file", dir.file("short"), 0600, "it is not a tarvex index"},
      {"another program's database", sqliteOther, 0600, "it is not a tarvex index"},
      {"readable by others", dir.file("text"), 0644, "group or others may read or write it"},
      {"writable by the group", dir.file("text"), 0620, "group or others may read or write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(c.file.c_str(), c.mode);
    // The bytes are read after the mode is set and before open, so any write by open shows up. The
    // text file serves three cases: at 0644 it fails on both mode and content, and the reason
    // reported is the mode.
    const std::string before = readFileBytes(c.file);
    IndexOpening o = open(c.file);
    EXPECT_FALSE(o.index);
    EXPECT_EQ(o.refusal, c.why);
    EXPECT_EQ(readFileBytes(c.file), before);
    // A -wal file would show that the foreign database had been opened for writing in WAL mode.
    EXPECT_FALSE(std::filesystem::exists(c.file + "-wal"));
  }
  // A tarvex index open to others is refused too; so is a folder.
  IndexOpening made = open(path());
  // The index is closed before its mode changes, so the next open meets an ordinary file at rest.
  made.index.reset();
  ::chmod(path().c_str(), 0640);
  EXPECT_EQ(open(path()).refusal, "group or others may read or write it");
  EXPECT_EQ(open(dir.file("sub")).refusal, "it is not a regular file");
  // Only root can give a file away, so this part is skipped for other users. The mode goes back to
  // 0600 first, which leaves the owner as the only reason to refuse.
  if (::geteuid() == 0) {
    ::chmod(path().c_str(), 0600);
    ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(open(path()).refusal, "it belongs to another user");
  }
  EXPECT_TRUE(warnings.empty());
}

// What a run sees when its first look found an index and another run then put a new, empty
// file in its place: SQLite decides, not those first bytes.
TEST_F(IndexFile, ADatabaseWithNoTablesAndNoVersionIsMadeAnIndex) {
  const std::string ourId = "PRAGMA application_id = " + std::to_string(0x54525658) + ";";
  struct Case {
    const char* name;
    std::string sql;
    bool made;
  };
  // Only the id with neither tables nor a version counts as a new index. Either of the other two
  // means that something already wrote to the file, and making tables there could harm it.
  const std::vector<Case> cases = {
      {"our id alone", ourId, true},
      {"our id and another program's table", ourId + "CREATE TABLE t(x);", false},
      {"our id and a version but no tables", ourId + "PRAGMA user_version = 1;", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("case" + std::to_string(i) + ".db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ::chmod(file.c_str(), 0600);
    const std::string before = readFileBytes(file);
    IndexOpening o = open(file);
    if (!c.made) {
      EXPECT_FALSE(o.index);
      EXPECT_EQ(o.refusal, "it is not a tarvex index");
      EXPECT_EQ(readFileBytes(file), before) << "a file that is not an index is left as it was";
      continue;
    }
    ASSERT_TRUE(o.index) << o.refusal;
    o.index->put("u1", {1, 1, 1}, sampleRecord("s", "t"));
    o.index->commit();
    // The first index is still open here, so the record is read through a second connection and
    // must come from the file.
    IndexOpening again = open(file);
    ASSERT_TRUE(again.index) << again.refusal;
    std::unordered_map<std::string, RecordStamp> stamps;
    ASSERT_TRUE(again.index->loadStamps(stamps));
    EXPECT_EQ(stamps.size(), 1u);
    IndexRecord r;
    ASSERT_TRUE(again.index->read("u1", r));
    expectSame(r, sampleRecord("s", "t"));
  }
  EXPECT_TRUE(warnings.empty());
}

TEST_F(IndexFile, AReadOnlyIndexIsLeftAloneWithAWarning) {
  {
    IndexOpening o = open(path());
    o.index->put("u1", {1, 1, 1}, sampleRecord("s", "t"));
    o.index->commit();
  }
  ::chmod(path().c_str(), 0400);
  const std::string before = readFileBytes(path());
  IndexOpening o = open(path());
  EXPECT_FALSE(o.index);
  // No index and no refusal is an outcome of its own: the run goes on without the index and says
  // so in a warning.
  EXPECT_TRUE(o.refusal.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Index " + path() + " is read-only: searching without it.");
  EXPECT_EQ(readFileBytes(path()), before);
}

TEST_F(IndexFile, ADamagedIndexGoesAsideAndANewOneBegins) {
  {
    IndexOpening o = open(path());
    // 400 records make the file larger than the 8192 bytes checked below, so there are pages past
    // the first to damage.
    for (int i = 0; i < 400; ++i) o.index->put("u" + std::to_string(i), {1, 1, 1}, sampleRecord("s", "t"));
    o.index->commit();
  }
  // Checkpointed into the main file, then its pages after the header overwritten.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // Without the checkpoint the records could still stand in the -wal file, and overwriting the
    // main file might damage nothing that is read.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string bytes = readFileBytes(path());
  ASSERT_GT(bytes.size(), 8192u);
  // The first 4096 bytes stay, and with them the header, so the file still passes as a tarvex
  // index and is treated as damaged and not refused as foreign.
  for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(writeFileBytes(path(), bytes));
  ::chmod(path().c_str(), 0600);

  IndexOpening o = open(path());
  std::unordered_map<std::string, RecordStamp> stamps;
  // Damage may be noticed by open or only by the load, so a missing index, a failed load and an
  // empty new index are all accepted. Only getting all 400 stamps back would mean it was missed.
  const bool loaded = o.index && o.index->loadStamps(stamps);
  EXPECT_FALSE(loaded && stamps.size() == 400) << "the damage went unseen";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Index " + path() + " is damaged: moved to " + path() + ".damaged-"))
      << warnings[0];
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("sub/dir"))) {
    if (e.path().filename().string().starts_with("index.db.damaged-")) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  // The file set aside must hold the damaged bytes unchanged, so that whatever is left in it can
  // still be recovered.
  EXPECT_EQ(readFileBytes(aside[0]), bytes);
  o.index.reset();
  // The new one is a working, empty index.
  expectNewEmptyIndex();
}

// Damage found by a statement made at commit: the index goes aside once, not the new one
// made in its place as well.
TEST_F(IndexFile, DamageFoundAtCommitSetsTheIndexAsideOnce) {
  IndexOpening o = open(path());
  o.index->put("u1", {1, 1, 1}, sampleRecord("s", "t"));
  o.index->commit();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  const auto run = [other](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };
  // The index learns a schema without its message table, which then turns to garbage: the
  // next statement it makes on that table reads the schema again and finds it damaged.
  ASSERT_EQ(run("ALTER TABLE message RENAME TO gone"), SQLITE_OK);
  std::unordered_map<std::string, RecordStamp> stamps;
  // A missing table makes the load fail but is no sign of damage, so the index must stay usable
  // and give no warning.
  EXPECT_FALSE(o.index->loadStamps(stamps));
  ASSERT_TRUE(o.index->usable());
  ASSERT_EQ(run("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'garbage' WHERE name = 'gone';"),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA schema_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Editing sqlite_schema by hand does not raise the schema version, and the open index would go
  // on with the schema it has cached. Raising the number, say from 5 to 6, makes it read the
  // schema again.
  const std::string bump = "PRAGMA schema_version = " + std::to_string(sqlite3_column_int64(stmt, 0) + 1);
  sqlite3_finalize(stmt);
  ASSERT_EQ(run(bump.c_str()), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(warnings.empty()) << warnings.front();

  o.index->erase("u1");
  // The erase reaches the table during the commit, which is where the garbage is met. The index
  // must then stop being usable, so that later calls don't set aside the new file as well.
  o.index->commit();
  EXPECT_FALSE(o.index->usable());
  ASSERT_EQ(warnings.size(), 1u) << warnings.back();
  EXPECT_TRUE(warnings[0].starts_with("Index " + path() + " is damaged: moved to ")) << warnings[0];
  o.index.reset();
  expectNewEmptyIndex();
}

TEST_F(IndexFile, AWriterWithoutTheLockKeepsItsRecordsForLater) {
  IndexOpening o = open(path());
  o.index->put("u1", {1, 1, 1}, sampleRecord("s", "t"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, before any write, so the commit below is sure to
  // find it held.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  o.index->commit();  // waits its bounded while, then gives up with one warning
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Index " + path() + " is locked by another run: what this run read is not kept.");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Nothing is put again before this second commit, so the record found afterwards must have been
  // kept in memory when the first one gave up.
  o.index->commit();
  std::unordered_map<std::string, RecordStamp> stamps;
  IndexOpening again = open(path());
  ASSERT_TRUE(again.index->loadStamps(stamps));
  EXPECT_EQ(stamps.size(), 1u) << "kept across the failed commit";
}

// Two runs that open a new index at the same moment both get it: the one that comes second
// may find the other switching the file to WAL, which does not wait through the busy handler.
TEST(IndexOpen, TwoRunsOpeningANewIndexAtOnceBothGetIt) {
  // Whether the two runs collide is a matter of timing, so one round proves little. Each round
  // uses a fresh folder, because only a new index goes through the switch to WAL.
  constexpr int kRounds = 150;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string path = dir.file("state/index.db");
    pid_t runs[2];
    for (pid_t& run : runs) {
      run = ::fork();
      if (run == 0) {
        std::string warned;
        const IndexOpening o = MessageIndex::open(path, {"h", 1, "u"}, [&](const std::string& w) { warned += w; });
        // A warning counts as a failure too: a run that got its index only after complaining did
        // not open it properly.
        if (!o.index || !warned.empty())
          std::fprintf(stderr, "round %d: %s%s\n", round, o.refusal.c_str(), warned.c_str());
        ::_exit(o.index && warned.empty() ? 0 : 1);
      }
    }
    // Both children are waited for before the round ends and its folder goes out of scope. One
    // killed by a signal has no exit status and is counted as refused.
    for (const pid_t run : runs) {
      int status = 0;
      ASSERT_EQ(::waitpid(run, &status, 0), run);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++refused;
    }
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace tarvex
