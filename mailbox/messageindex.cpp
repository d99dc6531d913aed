#include "mailbox/messageindex.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "mime/charset_converter.h"
#include "strtools/strtools.h"

namespace tarvex {

namespace {

// "TRVX": SQLite keeps it at byte 68 of the file, so a foreign file is told before SQLite
// opens it.
constexpr uint32_t kApplicationId = 0x54525658;
constexpr int kSchemaVersion = 1;
constexpr std::size_t kHeaderBytes = 100;
constexpr std::size_t kApplicationIdOffset = 68;
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kOthersAccess = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// A write lock another run holds is waited for this long during the walk, so a commit
// never stalls the search for more; what is kept waits for the next interval.
constexpr int kLockWaitMs = 50;
// Opening waits longer, once a run: another run may be making the tables or switching the
// file to WAL, which takes the lock for a moment (longer on a slow board).
constexpr int kOpenLockWaitMs = 2000;
// Records kept while the lock is not had, before they are given up.
constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;
// Records shorter than this are stored as they are; compression would not pay.
constexpr std::size_t kCompressFrom = 256;
constexpr int kCompressLevel = 3;
constexpr char kRaw = 0;
// The flags byte that begins a record.
constexpr unsigned char kHasText = 1;
constexpr unsigned char kHtml = 2;
constexpr char kZstd = 1;
constexpr std::size_t kTimeTextSize = 32;

// A rowid table: its leaves hold a record of up to a page inline, where one without rowid
// spills anything over a quarter page into overflow pages, most of them empty.
constexpr const char* kSchema =
    "CREATE TABLE mailbox(id INTEGER PRIMARY KEY, host TEXT NOT NULL, port INTEGER NOT NULL,"
    " user TEXT NOT NULL, UNIQUE(host, port, user));"
    "CREATE TABLE message(mailbox INTEGER NOT NULL, uid BLOB NOT NULL, size INTEGER NOT NULL,"
    " lines INTEGER NOT NULL, reading INTEGER NOT NULL, record BLOB NOT NULL,"
    " PRIMARY KEY(mailbox, uid));";

// ---- the record's bytes ----------------------------------------------------------------

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putText(std::string& out, std::string_view text) {
  putVarint(out, text.size());
  out += text;
}

void putList(std::string& out, const TStringList& list) {
  putVarint(out, list.size());
  for (const std::string& entry : list) putText(out, entry);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool text(std::string& out) {
    uint64_t n = 0;
    if (!varint(n) || n > rest_.size()) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  bool list(TStringList& out) {
    uint64_t n = 0;
    // Every entry takes a byte at least, so a count beyond the bytes left is no record.
    if (!varint(n) || n > rest_.size()) return false;
    out.resize(n);
    for (std::string& entry : out) {
      if (!text(entry)) return false;
    }
    return true;
  }
  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

std::string plainRecord(const IndexRecord& r) {
  std::string out;
  out += static_cast<char>((r.fields.hasText ? kHasText : 0) | (r.fields.html ? kHtml : 0));
  putText(out, r.fields.from);
  putList(out, r.fields.to);
  putList(out, r.cc);
  putText(out, r.fields.subject);
  putVarint(out, std::bit_cast<uint64_t>(r.dateUtc));
  putVarint(out, zigzag(r.dateOffset));
  putText(out, r.fields.text);
  return out;
}

bool readPlain(std::string_view bytes, IndexRecord& r) {
  if (bytes.empty() || (static_cast<unsigned char>(bytes.front()) & ~(kHasText | kHtml)) != 0) return false;
  r.fields.hasText = (bytes.front() & kHasText) != 0;
  r.fields.html = (bytes.front() & kHtml) != 0;
  Reader in(bytes.substr(1));
  uint64_t date = 0;
  uint64_t offset = 0;
  if (!in.text(r.fields.from) || !in.list(r.fields.to) || !in.list(r.cc) || !in.text(r.fields.subject) ||
      !in.varint(date) || !in.varint(offset) || !in.text(r.fields.text) || !in.atEnd()) {
    return false;
  }
  r.dateUtc = std::bit_cast<double>(date);
  r.dateOffset = static_cast<int32_t>(unzigzag(offset));
  return r.fields.hasText || (r.fields.text.empty() && !r.fields.html);
}

// ---- files -----------------------------------------------------------------------------

std::string errnoText(int error) { return std::strerror(error); }

// Makes the missing folders above path, each 0700. "" or why not.
std::string makeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return folder + ": " + errnoText(errno);
  }
  return {};
}

enum class FileKind { missing, empty, tarvex, foreign };

// What the first bytes of the open file say it is.
FileKind kindOf(int fd, off_t size) {
  if (size == 0) return FileKind::empty;
  std::array<char, kHeaderBytes> header{};
  if (static_cast<std::size_t>(size) < kHeaderBytes ||
      ::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return FileKind::foreign;
  }
  if (std::string_view(header.data(), kSqliteMagic.size()) != kSqliteMagic) return FileKind::foreign;
  uint32_t id = 0;
  for (std::size_t i = 0; i < 4; ++i) id = id << 8 | static_cast<unsigned char>(header[kApplicationIdOffset + i]);
  return id == kApplicationId ? FileKind::tarvex : FileKind::foreign;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[kTimeTextSize];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, n);
}

bool isDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool isLock(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One integer from a query of one row; nothing on failure. Returns the SQLite code.
// A blob column of the current row as bytes, valid until the statement moves on (SQLite gives
// a null pointer for an empty blob).
std::string_view blobColumn(sqlite3_stmt* stmt, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return bytes == nullptr ? std::string_view()
                          : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

int queryInt(sqlite3* db, const char* sql, int64_t& value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// Whether the tables are those of this schema version. Returns the SQLite code.
int checkSchema(sqlite3* db, bool& ours) {
  int64_t version = 0;
  int rc = queryInt(db, "PRAGMA user_version", version);
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &stmt, nullptr);
  std::string names;
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    names += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    names += ' ';
    rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return rc;
  ours = version == kSchemaVersion && names == "mailbox message ";
  return SQLITE_OK;
}

// Whether the database holds nothing yet, no version and no schema: a new file, or one that
// another run has just put in place of a damaged index. Returns the SQLite code.
int checkBlank(sqlite3* db, bool& blank) {
  int64_t version = 0;
  int64_t objects = 0;
  int rc = queryInt(db, "PRAGMA user_version", version);
  if (rc == SQLITE_OK) rc = queryInt(db, "SELECT count(*) FROM sqlite_schema", objects);
  blank = rc == SQLITE_OK && version == 0 && objects == 0;
  return rc;
}

// Makes the tables of a new index in one transaction, unless a run that came first made
// them or the database holds something else. Returns the SQLite code.
int createSchema(sqlite3* db) {
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  bool blank = false;
  rc = checkBlank(db, blank);
  if (rc == SQLITE_OK && blank) {
    const std::string sql = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                            ";PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";" + kSchema;
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) exec(db, "ROLLBACK");
  return rc;
}

// uid_hash(uid): uidHash of a stored UID, so an erase by row can tell that the row still holds
// the UID it was loaded with (SQLite gives a freed top rowid to the next insert).
void uidHashOfSql(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* uid = static_cast<const char*>(sqlite3_value_blob(args[0]));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  sqlite3_result_int64(context, std::bit_cast<int64_t>(uidHash(std::string_view(uid == nullptr ? "" : uid, n))));
}

// Switches the file to WAL, so that a run that reads never waits for one that writes. The
// switch takes the file alone for a moment and, unlike a write, does not wait through the
// busy handler for another run's read to end: it is tried again within the open's lock wait.
int switchToWal(sqlite3* db) {
  constexpr auto kRetry = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenLockWaitMs);
  for (;;) {
    int64_t unused = 0;
    const int rc = queryInt(db, "PRAGMA journal_mode = WAL", unused);
    if (!isLock(rc) || std::chrono::steady_clock::now() >= until) return rc;
    std::this_thread::sleep_for(kRetry);
  }
}

sqlite3* openDb(const std::string& path, int& rc) {
  sqlite3* db = nullptr;
  rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kOpenLockWaitMs);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Moves a damaged index and its log aside and makes a new file in its place.
std::string moveAside(const std::string& path) {
  const std::string aside = path + ".damaged-" + utcStamp();
  if (std::rename(path.c_str(), aside.c_str()) != 0) return {};
  std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd >= 0) ::close(fd);
  return aside;
}

// Moves the damaged index at path aside and makes a new one with its tables, so the next run
// finds an index and not an empty file. The warning that says so.
std::string setAside(const std::string& path) {
  const std::string aside = moveAside(path);
  if (aside.empty()) return "Index " + path + " is damaged and cannot be moved aside: searching without it.";
  int rc = SQLITE_OK;
  if (sqlite3* fresh = openDb(path, rc)) {
    createSchema(fresh);
    sqlite3_close(fresh);
  }
  return "Index " + path + " is damaged: moved to " + aside + ", a new one begins with the next run.";
}

}  // namespace

int32_t currentReading() {
  const charset_detail::ConverterApi* api = charset_detail::converter();
  const int32_t converter = api == nullptr ? 0 : api->cLibrary ? 1 : 2;
  return kReadingRevision * 4 + converter;
}

struct RecordCodec::Contexts {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> compress{ZSTD_createCCtx(), ZSTD_freeCCtx};
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> decompress{ZSTD_createDCtx(), ZSTD_freeDCtx};
  std::string plain;  // the decompressed record, reused
};

RecordCodec::RecordCodec() : z_(std::make_unique<Contexts>()) {}
RecordCodec::~RecordCodec() = default;

std::string RecordCodec::encode(const IndexRecord& record) {
  std::string plain = plainRecord(record);
  std::string out(1, kRaw);
  if (plain.size() >= kCompressFrom && z_->compress) {
    std::string packed(ZSTD_compressBound(plain.size()) + 1, '\0');
    const std::size_t n = ZSTD_compressCCtx(z_->compress.get(), packed.data() + 1, packed.size() - 1, plain.data(),
                                            plain.size(), kCompressLevel);
    if (!ZSTD_isError(n) && n + 1 < plain.size()) {
      packed[0] = kZstd;
      packed.resize(n + 1);
      return packed;
    }
  }
  out += plain;
  return out;
}

bool RecordCodec::decode(std::string_view bytes, IndexRecord& record) {
  if (bytes.empty()) return false;
  if (bytes.front() == kRaw) return readPlain(bytes.substr(1), record);
  if (bytes.front() != kZstd) return false;
  const std::string_view packed = bytes.substr(1);
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  // A record is a TOP reply's reading: far below this.
  constexpr unsigned long long kMaxPlain = 256ULL * 1024 * 1024;
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxPlain) return false;
  Contexts& z = *z_;
  if (!z.decompress) return false;
  z.plain.resize(static_cast<std::size_t>(size));
  const std::size_t n =
      ZSTD_decompressDCtx(z.decompress.get(), z.plain.data(), z.plain.size(), packed.data(), packed.size());
  if (ZSTD_isError(n) || n != z.plain.size()) return false;
  return readPlain(z.plain, record);
}

MessageIndex::MessageIndex(sqlite3* db, std::string path, Warn warn)
    : db_(db), path_(std::move(path)), warn_(std::move(warn)), lastCommit_(std::chrono::steady_clock::now()) {}

MessageIndex::~MessageIndex() { release(); }

void MessageIndex::release() {
  for (sqlite3_stmt* s : {readStmt_, readRowStmt_, putStmt_, eraseStmt_, eraseRowStmt_}) sqlite3_finalize(s);
  readStmt_ = readRowStmt_ = putStmt_ = eraseStmt_ = eraseRowStmt_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

IndexOpening MessageIndex::open(const std::string& path, const MailboxKey& key, Warn warn) {
  IndexOpening result;
  if (const std::string why = makeFolders(path); !why.empty()) {
    result.refusal = why;
    return result;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    // Another run made it first: it is opened as it is.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    result.refusal = errno == ELOOP ? "it is a symbolic link" : errnoText(errno);
    return result;
  }
  struct stat info {};
  const bool statted = ::fstat(fd, &info) == 0;
  const FileKind kind = statted && S_ISREG(info.st_mode) ? kindOf(fd, info.st_size) : FileKind::foreign;
  ::close(fd);
  if (!statted || !S_ISREG(info.st_mode)) {
    result.refusal = "it is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    result.refusal = "it belongs to another user";
  } else if ((info.st_mode & kOthersAccess) != 0) {
    result.refusal = "group or others may read or write it";
  } else if (kind == FileKind::foreign) {
    result.refusal = "it is not a tarvex index";
  }
  if (!result.refusal.empty()) return result;
  if ((info.st_mode & S_IWUSR) == 0) {
    warn("Index " + path + " is read-only: searching without it.");
    return result;
  }

  int rc = SQLITE_OK;
  sqlite3* db = openDb(path, rc);
  bool ours = false;
  // Told by SQLite, not by the bytes read above: the file may have been replaced since.
  bool blank = false;
  if (db != nullptr) rc = checkBlank(db, blank);
  if (db != nullptr && rc == SQLITE_OK && blank) rc = createSchema(db);
  // Before WAL, which rewrites the header: a file that is not ours stays as it was.
  if (db != nullptr && rc == SQLITE_OK) rc = checkSchema(db, ours);
  if (db != nullptr && rc == SQLITE_OK && ours) rc = switchToWal(db);
  if (rc == SQLITE_OK && ours) {
    rc = sqlite3_create_function(db, "uid_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                 uidHashOfSql, nullptr, nullptr);
  }
  if (rc == SQLITE_OK && !ours) {
    sqlite3_close(db);
    result.refusal = "it is not a tarvex index";
    return result;
  }
  // A walk reads each record once, so a large page cache would only hold what is done with.
  if (rc == SQLITE_OK && !exec(db, "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512")) {
    rc = sqlite3_errcode(db);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    if (isDamage(rc)) {
      warn(setAside(path));
    } else if (isLock(rc)) {
      warn("Index " + path + " is locked by another run: searching without it.");
    } else {
      warn("Index " + path + " cannot be used (" + sqlite3_errstr(rc) + "): searching without it.");
    }
    return result;
  }
  sqlite3_busy_timeout(db, kLockWaitMs);
  result.index.reset(new MessageIndex(db, path, std::move(warn)));
  result.index->key_ = key;
  return result;
}

int MessageIndex::checked(int code) {
  if (isDamage(code)) goneDamaged();
  return code;
}

void MessageIndex::goneDamaged() {
  release();
  kept_.clear();
  warn_(setAside(path_));
}

bool MessageIndex::prepare(sqlite3_stmt*& stmt, const char* sql) {
  if (stmt != nullptr) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return true;
  }
  return checked(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr)) == SQLITE_OK;
}

bool MessageIndex::ensureMailboxId() {
  if (mailboxId_ >= 0) return true;
  sqlite3_stmt* stmt = nullptr;
  int rc = checked(sqlite3_prepare_v2(db_, "SELECT id FROM mailbox WHERE host = ?1 AND port = ?2 AND user = ?3", -1,
                                      &stmt, nullptr));
  if (rc != SQLITE_OK) return false;
  sqlite3_bind_text(stmt, 1, key_.host.data(), static_cast<int>(key_.host.size()), SQLITE_STATIC);
  sqlite3_bind_int(stmt, 2, key_.port);
  sqlite3_bind_text(stmt, 3, key_.user.data(), static_cast<int>(key_.user.size()), SQLITE_STATIC);
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) mailboxId_ = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) checked(rc);
  return mailboxId_ >= 0;
}

bool MessageIndex::loadStamps(std::unordered_map<std::string, RecordStamp>& stamps) {
  stamps.clear();
  if (!usable()) return false;
  if (!ensureMailboxId()) return usable();
  sqlite3_stmt* stmt = nullptr;
  int rc = checked(
      sqlite3_prepare_v2(db_, "SELECT uid, size, lines, reading FROM message WHERE mailbox = ?1", -1, &stmt, nullptr));
  if (rc != SQLITE_OK) return false;
  sqlite3_bind_int64(stmt, 1, mailboxId_);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    stamps.emplace(
        std::string(blobColumn(stmt, 0)),
        RecordStamp{sqlite3_column_int64(stmt, 1), sqlite3_column_int(stmt, 2), sqlite3_column_int(stmt, 3)});
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    checked(rc);
    stamps.clear();
    return false;
  }
  return true;
}

uint64_t uidHash(std::string_view uid) { return std::hash<std::string_view>{}(uid); }

bool MessageIndex::loadStamps(std::vector<StoredStamp>& stamps, int32_t lines, int32_t reading) {
  stamps.clear();
  if (!usable()) return false;
  if (!ensureMailboxId()) return usable();
  sqlite3_stmt* stmt = nullptr;
  // Counted first, so the table is made once at its size.
  int rc = checked(sqlite3_prepare_v2(db_, "SELECT count(*) FROM message WHERE mailbox = ?1", -1, &stmt, nullptr));
  if (rc != SQLITE_OK) return false;
  sqlite3_bind_int64(stmt, 1, mailboxId_);
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) stamps.reserve(static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)));
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) {
    checked(rc);
    return false;
  }
  rc = checked(sqlite3_prepare_v2(db_,
                                  "SELECT rowid, uid, CASE WHEN lines = ?2 AND reading = ?3 THEN size ELSE -1 END"
                                  " FROM message WHERE mailbox = ?1",
                                  -1, &stmt, nullptr));
  if (rc != SQLITE_OK) return false;
  sqlite3_bind_int64(stmt, 1, mailboxId_);
  sqlite3_bind_int(stmt, 2, lines);
  sqlite3_bind_int(stmt, 3, reading);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    stamps.push_back({uidHash(blobColumn(stmt, 1)), sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 2)});
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    checked(rc);
    stamps.clear();
    return false;
  }
  std::sort(stamps.begin(), stamps.end(),
            [](const StoredStamp& a, const StoredStamp& b) { return a.uidHash < b.uidHash; });
  return true;
}

bool MessageIndex::read(int64_t row, std::string_view uid, const RecordStamp& stamp, IndexRecord& record) {
  if (!usable()) return false;
  if (!prepare(readRowStmt_, "SELECT uid, size, lines, reading, record FROM message WHERE rowid = ?1")) return false;
  sqlite3_bind_int64(readRowStmt_, 1, row);
  const int rc = sqlite3_step(readRowStmt_);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) checked(rc);
    return false;
  }
  const RecordStamp storedStamp{sqlite3_column_int64(readRowStmt_, 1), sqlite3_column_int(readRowStmt_, 2),
                                sqlite3_column_int(readRowStmt_, 3)};
  const bool ok =
      blobColumn(readRowStmt_, 0) == uid && storedStamp == stamp && codec_.decode(blobColumn(readRowStmt_, 4), record);
  sqlite3_reset(readRowStmt_);
  return ok;
}

void MessageIndex::eraseRow(int64_t row, uint64_t hash) {
  if (!usable() || !writable_) return;
  kept_.push_back({std::string(), true, row, hash, {}, {}});
}

bool MessageIndex::read(std::string_view uid, IndexRecord& record) {
  if (!usable() || mailboxId_ < 0) return false;
  if (!prepare(readStmt_, "SELECT record FROM message WHERE mailbox = ?1 AND uid = ?2")) return false;
  sqlite3_bind_int64(readStmt_, 1, mailboxId_);
  sqlite3_bind_blob(readStmt_, 2, uid.data(), static_cast<int>(uid.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(readStmt_);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) checked(rc);
    return false;
  }
  const bool ok = codec_.decode(blobColumn(readStmt_, 0), record);
  sqlite3_reset(readStmt_);
  return ok;
}

void MessageIndex::put(std::string_view uid, const RecordStamp& stamp, const IndexRecord& record) {
  if (!usable() || !writable_) return;
  kept_.push_back({std::string(uid), false, -1, 0, stamp, codec_.encode(record)});
  keptBytes_ += kept_.back().bytes.size() + uid.size();
}

void MessageIndex::erase(std::string_view uid) {
  if (!usable() || !writable_) return;
  kept_.push_back({std::string(uid), true, -1, 0, {}, {}});
  keptBytes_ += uid.size();
}

void MessageIndex::commitIfDue() {
  if (kept_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCommit_ < kCommitInterval) return;
  lastCommit_ = now;
  if (writeKept(std::chrono::milliseconds(kLockWaitMs))) return;
  if (keptBytes_ > kMaxKeptBytes && usable() && writable_) {
    writable_ = false;
    kept_.clear();
    warn_("Index " + path_ + " is locked by another run: what this run read is not kept.");
  }
}

void MessageIndex::commit() {
  if (kept_.empty() || !usable() || !writable_) return;
  if (writeKept(kFinalLockWait)) return;
  if (usable() && writable_ && !lockWarned_) {
    lockWarned_ = true;
    warn_("Index " + path_ + " is locked by another run: what this run read is not kept.");
  }
}

bool MessageIndex::writeKept(std::chrono::milliseconds lockWait) {
  if (!usable() || !writable_) return false;
  sqlite3_busy_timeout(db_, static_cast<int>(lockWait.count()));
  int rc = checked(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  sqlite3_busy_timeout(db_, kLockWaitMs);
  if (rc != SQLITE_OK) {
    if (!usable() || isLock(rc)) return false;
    writable_ = false;
    kept_.clear();
    warn_("Index " + path_ + " cannot be written (" + sqlite3_errstr(rc) + "): searching without keeping records.");
    return false;
  }
  // The mailbox gets its row with its first record.
  const bool inserted = !ensureMailboxId() && usable();
  if (!usable()) return false;
  if (inserted) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db_, "INSERT INTO mailbox(host, port, user) VALUES(?1, ?2, ?3)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, key_.host.data(), static_cast<int>(key_.host.size()), SQLITE_STATIC);
      sqlite3_bind_int(stmt, 2, key_.port);
      sqlite3_bind_text(stmt, 3, key_.user.data(), static_cast<int>(key_.user.size()), SQLITE_STATIC);
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) {
        mailboxId_ = sqlite3_last_insert_rowid(db_);
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
  }
  for (const Kept& k : kept_) {
    if (rc != SQLITE_OK) break;
    const bool byRow = k.erase && k.row >= 0;
    sqlite3_stmt*& stmt = byRow ? eraseRowStmt_ : k.erase ? eraseStmt_ : putStmt_;
    const bool ready =
        byRow     ? prepare(stmt, "DELETE FROM message WHERE rowid = ?1 AND mailbox = ?2 AND uid_hash(uid) = ?3")
        : k.erase ? prepare(stmt, "DELETE FROM message WHERE mailbox = ?1 AND uid = ?2")
                  : prepare(stmt,
                            "INSERT OR REPLACE INTO message(mailbox, uid, size, lines, reading, record)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!ready) {
      rc = usable() ? sqlite3_errcode(db_) : SQLITE_CORRUPT;
      break;
    }
    if (byRow) {
      sqlite3_bind_int64(stmt, 1, k.row);
      sqlite3_bind_int64(stmt, 2, mailboxId_);
      sqlite3_bind_int64(stmt, 3, std::bit_cast<int64_t>(k.rowUidHash));
    } else {
      sqlite3_bind_int64(stmt, 1, mailboxId_);
      sqlite3_bind_blob(stmt, 2, k.uid.data(), static_cast<int>(k.uid.size()), SQLITE_STATIC);
    }
    if (!k.erase) {
      sqlite3_bind_int64(stmt, 3, k.stamp.size);
      sqlite3_bind_int(stmt, 4, k.stamp.lines);
      sqlite3_bind_int(stmt, 5, k.stamp.reading);
      sqlite3_bind_blob(stmt, 6, k.bytes.data(), static_cast<int>(k.bytes.size()), SQLITE_STATIC);
    }
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (inserted) mailboxId_ = -1;
    // A prepare that found damage has taken the index off and aside already.
    if (!usable()) return false;
    exec(db_, "ROLLBACK");
    checked(rc);
    if (!usable() || isLock(rc)) return false;
    writable_ = false;
    kept_.clear();
    warn_("Index " + path_ + " cannot be written (" + sqlite3_errstr(rc) + "): searching without keeping records.");
    return false;
  }
  kept_.clear();
  keptBytes_ = 0;
  return true;
}

}  // namespace tarvex
