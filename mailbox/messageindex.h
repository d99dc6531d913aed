// The local index of --cache: what a search read of each message, kept in an SQLite file
// so that a later search judges a known message without TOP. One file serves several
// mailboxes; a record is found by host, port, user and UID, and holds good only for the
// size LIST gave, the TOP line count and the reading (decoding and judging) it was made by.
//
// The index never decides a result: whatever goes wrong with it, the search goes on from the
// server, and only a file that must not be touched (not an index, not the user's own, open
// to others) refuses the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mailbox/matcher.h"
#include "strtools/stringlist.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvex {

// Changes whenever decoding or judging may read a message otherwise: records made under
// another revision are read again from the server.
inline constexpr int32_t kReadingRevision = 1;

// The reading of this run: kReadingRevision and the converter behind TranscodeText (the
// built-in tables alone, the C library's or libiconv.so).
int32_t currentReading();

// What a record holds of one message: what the judgement reads, the Cc entries, and the
// Date as an instant with the offset the header gave.
struct IndexRecord {
  MessageFields fields;
  TStringList cc;
  double dateUtc = 0;      // days since 30 December 1899 00:00 UTC; 0: no Date header
  int32_t dateOffset = 0;  // minutes east of UTC of the Date header's zone
};

// A record's bytes, and back. The compression contexts stay from record to record: a
// context made for each would cost more than the record.
class RecordCodec {
 public:
  RecordCodec();
  ~RecordCodec();
  RecordCodec(const RecordCodec&) = delete;
  RecordCodec& operator=(const RecordCodec&) = delete;

  std::string encode(const IndexRecord& record);
  // False for bytes encode did not make.
  bool decode(std::string_view bytes, IndexRecord& record);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> z_;
};

// What a record holds good for.
struct RecordStamp {
  int64_t size = 0;     // octets by LIST
  int32_t lines = 0;    // TOP line count
  int32_t reading = 0;  // currentReading() when it was made
  bool operator==(const RecordStamp&) const = default;
};

// A stored record as a walk looks it up: by a hash of its UID (of this process's run, never
// stored), where it lies, and the size it holds good for (-1: none, as it was made for
// another TOP line count or reading).
struct StoredStamp {
  uint64_t uidHash = 0;
  int64_t row = 0;
  int64_t size = -1;
};

uint64_t uidHash(std::string_view uid);

struct MailboxKey {
  std::string host;
  int32_t port = 0;
  std::string user;
};

class MessageIndex;

// An index opened for one mailbox, or why the file must not be used (refusal, for the run's
// code 32), or neither: then the index is off for this run and warn has said why.
struct IndexOpening {
  std::unique_ptr<MessageIndex> index;
  std::string refusal;
};

class MessageIndex {
 public:
  // Takes one line of warning (without line end) at most once per cause.
  using Warn = std::function<void(const std::string&)>;

  // Opens or creates the index at path. Missing folders are made 0700 and a new file 0600;
  // an empty file, or a tarvex one with no tables and no version yet, is a new index.
  // Refused, never written: a file that is not a tarvex index, not a regular file, owned by
  // another user, or that group or others may read or write. A damaged index is renamed to
  // "<path>.damaged-<time>" and a new one made (this run goes without it); a file without
  // the owner's write permission, or one held locked beyond a short wait, is not used this run.
  static IndexOpening open(const std::string& path, const MailboxKey& key, Warn warn);

  ~MessageIndex();
  MessageIndex(const MessageIndex&) = delete;
  MessageIndex& operator=(const MessageIndex&) = delete;

  // False once the index went off (found damaged): nothing more is read or written.
  bool usable() const { return db_ != nullptr; }

  // The stamps of every record of this mailbox, by UID. False when the index went off.
  bool loadStamps(std::unordered_map<std::string, RecordStamp>& stamps);
  // The same for a long walk, a few bytes a record, for TOP line count lines and the
  // reading: sorted by uidHash.
  bool loadStamps(std::vector<StoredStamp>& stamps, int32_t lines, int32_t reading);
  // The record of uid; false when there is none that decodes, or the index went off.
  bool read(std::string_view uid, IndexRecord& record);
  // The record at row, when it is uid's and holds good for stamp; else as read.
  bool read(int64_t row, std::string_view uid, const RecordStamp& stamp, IndexRecord& record);
  // Keeps uid's record (or its removal) for the next commit.
  void put(std::string_view uid, const RecordStamp& stamp, const IndexRecord& record);
  void erase(std::string_view uid);
  // Erases the record at row while it is still that of the UID whose uidHash is hash: another
  // run may have erased it and its row gone to a new record since the stamps were loaded.
  void eraseRow(int64_t row, uint64_t hash);
  // Commits what is kept once kCommitInterval has passed since the last commit; a write
  // lock that is not had at once is tried again at the next interval.
  void commitIfDue();
  // Commits what is kept, waiting for the write lock up to kFinalLockWait.
  void commit();

  static constexpr std::chrono::milliseconds kCommitInterval{1000};
  static constexpr std::chrono::milliseconds kFinalLockWait{2000};

 private:
  MessageIndex(sqlite3* db, std::string path, Warn warn);
  // The one step of every failure: damage takes the index off (and aside), a failed write
  // stops writing. Returns code unchanged.
  int checked(int code);
  void goneDamaged();
  bool writeKept(std::chrono::milliseconds lockWait);
  bool prepare(sqlite3_stmt*& stmt, const char* sql);
  bool ensureMailboxId();
  void release();

  sqlite3* db_ = nullptr;
  std::string path_;
  Warn warn_;
  MailboxKey key_;
  int64_t mailboxId_ = -1;  // -1: the mailbox has no row yet
  bool writable_ = true;
  bool lockWarned_ = false;
  sqlite3_stmt* readStmt_ = nullptr;
  sqlite3_stmt* readRowStmt_ = nullptr;
  sqlite3_stmt* eraseRowStmt_ = nullptr;
  sqlite3_stmt* putStmt_ = nullptr;
  sqlite3_stmt* eraseStmt_ = nullptr;
  struct Kept {
    std::string uid;
    bool erase = false;
    int64_t row = -1;         // erase by row when set
    uint64_t rowUidHash = 0;  // of the UID the row held when loaded
    RecordStamp stamp;
    std::string bytes;
  };
  std::vector<Kept> kept_;
  std::size_t keptBytes_ = 0;
  std::chrono::steady_clock::time_point lastCommit_;
  std::string scratch_;
  RecordCodec codec_;
};

}  // namespace tarvex
