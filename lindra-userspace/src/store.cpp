/*
 * Keeps the metadata of a checkpointed file system in an SQLite database, with object files in a
 * directory beside it. A row in nodes, entries or pieces covers the checkpoints from first to
 * last, and a row of the current state has kLive as its last. Changes go between begin and commit:
 * the old row is ended or deleted, then a new one starts at live_. add_checkpoint closes that
 * state by recording it and raising live_. load_tree turns the rows of one checkpoint, or of the
 * live state, back into a checked tree. The object ids still named by pieces decide which files
 * DataDir::sweep keeps.
 */
#include "lindra-userspace/src/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "lindra-userspace/src/common.hpp"

namespace quorv::lindrad {

namespace {

// `lastx` holds `last` xor this, so that damage to either is seen.
constexpr std::uint64_t kLastMask = 0x5a5a5a5a5a5a5a5aull;
// Ids are reserved in the database this many at a time.
constexpr std::uint64_t kIdBatch = 1024;
// In bytes. load_tree reports a longer name as damage.
constexpr std::uint64_t kMaxName = 255;
// A symbolic link's target, with its terminating NUL, fits in PATH_MAX.
constexpr std::uint64_t kMaxTarget = 4096;
// The same number as kLive, spelled as text so that it can be pasted into SQL literals; the
// assertions stop the build if the two drift apart.
#define LINDRA_LIVE_TEXT "4611686018427387904"
static_assert(kLive == 4611686018427387904ull, "LINDRA_LIVE_TEXT spells kLive");
#define LINDRA_LAST_MASK_TEXT "6510615555426900570"
static_assert(kLastMask == 6510615555426900570ull, "LINDRA_LAST_MASK_TEXT spells kLastMask");

// The three row tables have first in their primary key, so several versions of one inode, name or
// piece can stand side by side. The index on object serves delete_checkpoint, which asks whether
// an object is still named.
const char* const kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE checkpoints(cno INTEGER PRIMARY KEY, snapshot INTEGER, created INTEGER, nblk_inc INTEGER,
                         inodes INTEGER, blocks INTEGER, sum INTEGER);
CREATE TABLE checkpoints_copy(cno INTEGER PRIMARY KEY, snapshot INTEGER, created INTEGER, nblk_inc INTEGER,
                              inodes INTEGER, blocks INTEGER, sum INTEGER);
CREATE TABLE nodes(ino INTEGER, first INTEGER, last INTEGER, lastx INTEGER, mode INTEGER, uid INTEGER,
                   gid INTEGER, rdev INTEGER, size INTEGER, atime INTEGER, atime_ns INTEGER, mtime INTEGER,
                   mtime_ns INTEGER, ctime INTEGER, ctime_ns INTEGER, target BLOB, sum INTEGER,
                   PRIMARY KEY(ino, first)) WITHOUT ROWID;
CREATE TABLE entries(dir INTEGER, name BLOB, first INTEGER, last INTEGER, lastx INTEGER, child INTEGER,
                     sum INTEGER, PRIMARY KEY(dir, name, first)) WITHOUT ROWID;
CREATE TABLE pieces(ino INTEGER, idx INTEGER, first INTEGER, last INTEGER, lastx INTEGER, object INTEGER,
                    length INTEGER, crc INTEGER, sum INTEGER, PRIMARY KEY(ino, idx, first)) WITHOUT ROWID;
CREATE INDEX pieces_object ON pieces(object);
)";

// SQLite stores signed 64-bit integers. The cast keeps the bits and Use::u casts back, but SQL
// would compare a value of 2^63 or more as negative; kLive is 2^62, so it still sorts above
// ordinary checkpoint numbers.
std::int64_t s64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Turns the connection's last error into an exception with an errno. It must run before another
// call on the same connection replaces that error.
[[noreturn]] void throw_db(sqlite3* db, const std::string& what) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
  std::string msg = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open");
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY, which becomes EBUSY.
  switch (code & 0xff) {
    case SQLITE_FULL: throw LindraException(LindraError::Io, msg, ENOSPC);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: throw LindraException(LindraError::Corrupt, msg, EIO);
    case SQLITE_CANTOPEN: throw LindraException(LindraError::Io, msg, errno != 0 ? errno : EIO);
    case SQLITE_NOMEM: throw LindraException(LindraError::Io, msg, ENOMEM);
    case SQLITE_BUSY: throw LindraException(LindraError::Io, msg, EBUSY);
    case SQLITE_READONLY: throw LindraException(LindraError::Io, msg, EROFS);
    default: {
      int err = sqlite3_system_errno(db);
      throw LindraException(LindraError::Io, msg, err != 0 ? err : EIO);
    }
  }
}

// A statement in use: binds, steps and resets itself when it goes out of scope.
class Use {
 public:
  // Borrows a statement from the cache and does not own it. Two Use objects on the same SQL text
  // must not be alive together, as they would share one cursor and one set of bindings.
  Use(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // The reset ends the read or write the statement still holds open, even if the caller stopped
  // before the last row. Clearing the bindings keeps old values out of the next use.
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Parameters count from 1, while the columns read by u, is_null and blob count from 0.
  Use& i(int k, std::uint64_t v) {
    sqlite3_bind_int64(s_, k, s64(v));
    return *this;
  }
  Use& b(int k, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary. An empty string is
    // bound as an empty blob, not as NULL.
    sqlite3_bind_blob(s_, k, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Use& null(int k) {
    sqlite3_bind_null(s_, k);
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db(db_, "lindra.db");
  }
  void run() {
    while (step()) {}
  }
  std::uint64_t u(int col) const { return static_cast<std::uint64_t>(sqlite3_column_int64(s_, col)); }
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string blob(int col) const {
    // SQLite returns a null pointer for an empty blob as well as for NULL, so both come back as an
    // empty string.
    const void* p = sqlite3_column_blob(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

// A CRC-32 widened to 64 bits, so that it can be bound with Use::i and compared with Use::u
// directly.
std::uint64_t sum_of(Encoder& e) {
  auto& b = e.buffer();
  return crc32_of(0, b.data(), b.size());
}

void put_time(Encoder& e, const timespec& t) {
  e.i64(t.tv_sec);
  e.u32(static_cast<std::uint32_t>(t.tv_nsec));
}

// Covers first but not last: end_row changes last later without touching sum, and lastx guards it
// instead. The leading letter keeps rows of different tables from sharing a checksum by having
// equal fields. A change of field order or width here would make the stored rows fail in
// load_tree.
std::uint64_t node_sum(const Node& n, std::uint64_t first) {
  Encoder e;
  e.u8('N');
  e.u64(n.ino);
  e.u64(first);
  e.u32(n.mode);
  e.u32(n.uid);
  e.u32(n.gid);
  e.u64(n.rdev);
  e.u64(n.size);
  put_time(e, n.atime);
  put_time(e, n.mtime);
  put_time(e, n.ctime);
  e.u32(static_cast<std::uint32_t>(n.target.size()));
  e.bytes(n.target);
  return sum_of(e);
}

std::uint64_t entry_sum(std::uint64_t dir, const std::string& name, std::uint64_t first, std::uint64_t child) {
  Encoder e;
  e.u8('E');
  e.u64(dir);
  // Sixteen bits are enough for a name within kMaxName.
  e.u16(static_cast<std::uint16_t>(name.size()));
  e.bytes(name);
  e.u64(first);
  e.u64(child);
  return sum_of(e);
}

std::uint64_t piece_sum(std::uint64_t ino, std::uint64_t idx, std::uint64_t first, const Chunk& c) {
  Encoder e;
  e.u8('P');
  e.u64(ino);
  e.u64(idx);
  e.u64(first);
  e.u64(c.id);
  // An open piece is summed with zero length and crc, whatever the Chunk holds, because its row
  // stores NULL for both and load_tree has nothing else to sum.
  e.u8(c.frozen ? 1 : 0);
  e.u64(c.frozen ? c.length : 0);
  e.u32(c.frozen ? c.crc : 0);
  return sum_of(e);
}

std::uint64_t record_sum(const CheckpointRecord& r) {
  Encoder e;
  e.u8('C');
  e.u64(r.cno);
  // Summed as 0 or 1, so a stored 2 would give the same checksum as 1; load_table checks the range
  // of that column separately.
  e.u8(r.snapshot ? 1 : 0);
  e.u64(r.create);
  e.u64(r.nblk_inc);
  e.u64(r.inodes);
  e.u64(r.blocks);
  return sum_of(e);
}

// Taking the value as unsigned also refuses negative nanoseconds, which turn into huge numbers.
bool valid_time(std::uint64_t ns) { return ns < 1000000000u; }

}  // namespace

// Rounds up: 0 bytes take 0 blocks, 1 byte takes 1, and kBlockSize + 1 bytes take 2.
std::uint64_t blocks_of(std::uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

// Continues from crc, so a long run can be summed in parts; start with 0. With len 0 it returns
// crc unchanged.
std::uint32_t crc32_of(std::uint32_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    // zlib takes a 32-bit length, so the data goes in steps of at most 1 GiB; 2.5 GiB takes three
    // steps.
    uInt n = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, p, n));
    p += n;
    len -= n;
  }
  return crc;
}

// ---- Store ----

Store::Store(const std::string& dir, bool read_only) : ro_(read_only), log_path_(dir + "/lindra.db-wal") {
  const std::string path = dir + "/lindra.db";
  // NOMUTEX leaves out SQLite's own locking of the connection, so one Store must not be used by
  // two threads at once. Without the CREATE flag a missing database is an error, not a new empty
  // file.
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  errno = 0;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails. The message belongs to that handle,
    // so it is copied before the close.
    std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    db_ = nullptr;
    throw LindraException(LindraError::NotFound, path + ": " + msg, ENOENT);
  }
  // The destructor does not run for a constructor that throws, so the catch block below has to
  // release the statements and the connection itself.
  try {
    sqlite3_busy_timeout(db_, 10000);
    // The log is copied back while the daemon runs; closing need not do it again (the next open
    // reads whatever is left in it).
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!read_only) {
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=NORMAL");
      // A short log: it is copied back often and its space is reused, not grown.
      exec(("PRAGMA wal_autocheckpoint=" + std::to_string(kLogPages)).c_str());
    }
    {
      Use q(db_, stmt("PRAGMA page_size"));
      if (q.step() && q.u(0) != 0) page_size_ = q.u(0);
    }
    // Counters: the stored ones, raised past every id a row uses.
    {
      Use q(db_, stmt("SELECT key, value FROM meta"));
      while (q.step()) {
        std::string k = q.blob(0);
        if (k == "live") live_ = q.u(1);
        if (k == "next_ino") next_ino_ = q.u(1);
        if (k == "next_object") next_object_ = q.u(1);
      }
    }
    // The live number is one past the newest checkpoint: with 7 as the highest cno in either copy,
    // live_ becomes 8. Both copies are asked because one may have lost rows. On an empty table
    // max() still returns a row, holding NULL.
    for (const char* sql : {"SELECT max(cno) FROM checkpoints", "SELECT max(cno) FROM checkpoints_copy"}) {
      Use q(db_, stmt(sql));
      if (q.step() && !q.is_null(0)) live_ = std::max(live_, q.u(0) + 1);
    }
    {
      Use q(db_, stmt("SELECT max(ino) FROM nodes"));
      if (q.step() && !q.is_null(0)) next_ino_ = std::max(next_ino_, q.u(0) + 1);
    }
    {
      Use q(db_, stmt("SELECT max(object) FROM pieces"));
      if (q.step() && !q.is_null(0)) next_object_ = std::max(next_object_, q.u(0) + 1);
    }
    if (live_ == 0) throw_corrupt("database " + path + ": no checkpoint");
    // These floors match the first values that create stores. Inode 2 is the marker file, and
    // object id 0 must stay unused because load_tree rejects it.
    next_ino_ = std::max<std::uint64_t>(next_ino_, 3);
    next_object_ = std::max<std::uint64_t>(next_object_, 1);
    // Nothing beyond the ids in use counts as reserved yet, so the first commit after an id is
    // taken stores a fresh reservation.
    reserved_ino_ = next_ino_;
    reserved_object_ = next_object_;
  } catch (...) {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// Prepares a statement on first use and then keeps it until the Store goes away. The cache owns
// the result, so callers reset it through Use and must not finalize it. A failed prepare leaves
// nothing in the cache.
sqlite3_stmt* Store::stmt(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    throw_db(db_, std::string("prepare ") + sql);
  stmts_.emplace(sql, s);
  return s;
}

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The text in err can go, since throw_db takes the message from the connection.
    sqlite3_free(err);
    throw_db(db_, sql);
  }
}

// Builds the schema over a plain connection, then opens the result as a Store so that checkpoint 1
// is written by the same methods as later ones.
void Store::create(const std::string& dir, std::uint32_t uid, std::uint32_t gid) {
  const std::string path = dir + "/lindra.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    throw LindraException(LindraError::Io, "create " + path + ": " + msg, EIO);
  }
  auto run = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      sqlite3_free(err);
      // throw_db knows nothing of this local handle, so it is closed here before the exception
      // goes on.
      try {
        throw_db(db, "create " + path);
      } catch (...) {
        sqlite3_close(db);
        throw;
      }
    }
  };
  run("PRAGMA journal_mode=WAL");
  run("PRAGMA synchronous=FULL");
  // Schema and counters go in as one transaction, so a crash cannot leave tables without the meta
  // row that gives the Store constructor its first live number.
  run("BEGIN");
  run(kSchema);
  run("INSERT INTO meta VALUES('live', 1), ('next_ino', 3), ('next_object', 1)");
  run("COMMIT");
  sqlite3_close(db);

  // Checkpoint 1 through the ordinary path: the root and its marker file.
  Store s(dir, false);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  s.begin(true);
  Node root;
  root.ino = kRootIno;
  root.mode = S_IFDIR | 0755;
  root.uid = uid;
  root.gid = gid;
  root.atime = root.mtime = root.ctime = now;
  Node marker;
  // A fixed number, not one from take_ino; next_ino starts at 3 for this reason.
  marker.ino = 2;
  marker.mode = S_IFREG | 0644;
  marker.uid = uid;
  marker.gid = gid;
  marker.atime = marker.mtime = marker.ctime = now;
  s.put_node(root);
  s.put_node(marker);
  s.put_entry(kRootIno, kMarkerName, 2);
  CheckpointRecord r;
  // Has to equal live_, which is 1 in a new database, or add_checkpoint throws.
  r.cno = 1;
  r.create = static_cast<std::uint64_t>(now.tv_sec);
  r.nblk_inc = 1;
  r.blocks = 1;
  r.inodes = 2;
  s.add_checkpoint(r);
  s.commit();
  // Must follow the commit, as the log cannot be copied back inside a write transaction. TRUNCATE
  // moves its content into lindra.db and leaves the log empty.
  s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Opens the transaction that the changing methods require. With durable the commit is synced to
// disk; otherwise, in WAL mode, a power cut may lose the latest commits but leaves the database
// consistent.
void Store::begin(bool durable) {
  if (durable != durable_) {
    // Comes before BEGIN because SQLite does not change this setting inside a transaction.
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    durable_ = durable;
  }
  // IMMEDIATE takes the write lock now, so a wait for another writer happens here and not halfway
  // through the changes.
  exec("BEGIN IMMEDIATE");
  txn_ = true;
  saved_live_ = live_;
  saved_reserved_ino_ = reserved_ino_;
  saved_reserved_object_ = reserved_object_;
}

// The counters are saved inside the same transaction, so an id and the reservation that covers it
// reach the disk together. If COMMIT throws, txn_ stays set and the caller has to call rollback,
// as load_table does.
void Store::commit() {
  in_txn();
  save_counters();
  Use(db_, stmt("COMMIT")).run();
  txn_ = false;
}

void Store::in_txn() const {
  if (!txn_) throw LindraException(LindraError::Invalid, "BUG: a change of the store outside a transaction");
}

void Store::rollback() {
  // SQLite ends the transaction itself after some errors, such as a full disk; autocommit is then
  // back on and a ROLLBACK would fail.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  txn_ = false;
  // live_ goes back in case add_checkpoint raised it. next_ino_ and next_object_ are left alone,
  // so ids taken in the failed transaction are not handed out again, and with the old reservations
  // restored the next commit stores new ones if needed.
  live_ = saved_live_;
  reserved_ino_ = saved_reserved_ino_;
  reserved_object_ = saved_reserved_object_;
}

void Store::save_counters() {
  // Every id handed out lies below a reservation stored in the same transaction or an earlier one.
  // The live number needs no row of its own: it follows the newest checkpoint of either table copy.
  if (next_ino_ <= reserved_ino_ && next_object_ <= reserved_object_) return;
  // With next_ino_ at 4 and reserved_ino_ at 3, 1028 is stored. Numbers 4 to 1027 can then be
  // handed out without another write, and after a restart numbering goes on at 1028, skipping what
  // was not used.
  if (next_ino_ > reserved_ino_) reserved_ino_ = next_ino_ + kIdBatch;
  if (next_object_ > reserved_object_) reserved_object_ = next_object_ + kIdBatch;
  Use q(db_, stmt("INSERT OR REPLACE INTO meta VALUES('live', ?1), ('next_ino', ?2), ('next_object', ?3)"));
  q.i(1, live_).i(2, reserved_ino_).i(3, reserved_object_).run();
}

// Writes nothing itself: the number is covered once commit has run save_counters.
std::uint64_t Store::take_ino() { return next_ino_++; }
std::uint64_t Store::take_object() { return next_object_++; }

// Ends the current row of one key. With live_ at 8, a row that began at 5 gets last 7 and stays
// for the checkpoints up to 7, while a row that began at 8 is deleted, since no checkpoint holds
// it. No matching row is not an error. The key is a with either b or name, and both SQL texts must
// number their parameters as bound here.
void Store::end_row(const char* end_sql, const char* drop_sql, std::uint64_t a, std::uint64_t b,
                    const std::string* name) {
  const std::uint64_t last = live_ - 1;
  {
    Use q(db_, stmt(end_sql));
    q.i(1, last).i(2, last ^ kLastMask).i(3, live_).i(4, a);
    if (name != nullptr)
      q.b(5, *name);
    else
      q.i(5, b);
    q.run();
  }
  Use q(db_, stmt(drop_sql));
  q.i(1, live_).i(2, a);
  if (name != nullptr)
    q.b(3, *name);
  else
    q.i(3, b);
  q.run();
}

// Replaces the inode's own row and leaves its entries and pieces alone. The old row goes first: a
// second write under the same live number would otherwise clash on the key (ino, first).
void Store::put_node(const Node& n) {
  in_txn();
  drop_node_row(n.ino);
  Use q(db_,
        stmt("INSERT INTO nodes VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)"));
  q.i(1, n.ino).i(2, live_).i(3, kLive).i(4, kLive ^ kLastMask).i(5, n.mode).i(6, n.uid).i(7, n.gid).i(8, n.rdev);
  q.i(9, n.size).i(10, static_cast<std::uint64_t>(n.atime.tv_sec)).i(11, static_cast<std::uint64_t>(n.atime.tv_nsec));
  q.i(12, static_cast<std::uint64_t>(n.mtime.tv_sec)).i(13, static_cast<std::uint64_t>(n.mtime.tv_nsec));
  q.i(14, static_cast<std::uint64_t>(n.ctime.tv_sec)).i(15, static_cast<std::uint64_t>(n.ctime.tv_nsec));
  q.b(16, n.target).i(17, node_sum(n, live_));
  q.run();
}

void Store::drop_node_row(std::uint64_t ino) {
  // Nodes have no second key part, but end_row binds one anyway. The test ?5=?5 gives that
  // parameter a place and is true for the 0 passed; ?3=?3 does the same in the DELETE.
  end_row("UPDATE nodes SET last=?1, lastx=?2 WHERE ino=?4 AND last=" LINDRA_LIVE_TEXT " AND first<?3 AND ?5=?5",
          "DELETE FROM nodes WHERE first=?1 AND ino=?2 AND ?3=?3", ino, 0, nullptr);
}

// Ends the inode and its pieces in one go. Directory entries that name it, or that it holds, are
// not touched and need drop_entry.
void Store::drop_node(std::uint64_t ino) {
  in_txn();
  drop_node_row(ino);
  end_row("UPDATE pieces SET last=?1, lastx=?2 WHERE ino=?4 AND last=" LINDRA_LIVE_TEXT " AND first<?3 AND ?5=?5",
          "DELETE FROM pieces WHERE first=?1 AND ino=?2 AND ?3=?3", ino, 0, nullptr);
}

// An entry already under this name is replaced. Whether child exists is not checked here;
// load_tree reports an entry that names no inode.
void Store::put_entry(std::uint64_t dir, const std::string& name, std::uint64_t child) {
  in_txn();
  drop_entry(dir, name);
  Use q(db_, stmt("INSERT INTO entries VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  q.i(1, dir).b(2, name).i(3, live_).i(4, kLive).i(5, kLive ^ kLastMask).i(6, child);
  q.i(7, entry_sum(dir, name, live_, child));
  q.run();
}

void Store::drop_entry(std::uint64_t dir, const std::string& name) {
  in_txn();
  end_row("UPDATE entries SET last=?1, lastx=?2 WHERE dir=?4 AND name=?5 AND last=" LINDRA_LIVE_TEXT " AND first<?3",
          "DELETE FROM entries WHERE first=?1 AND dir=?2 AND name=?3", dir, 0, &name);
}

// Replaces the piece at idx. A NULL length marks it as still open, and load_tree tells open from
// frozen by that alone.
void Store::put_piece(std::uint64_t ino, std::uint64_t idx, const Chunk& c) {
  in_txn();
  drop_piece(ino, idx);
  Use q(db_, stmt("INSERT INTO pieces VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  q.i(1, ino).i(2, idx).i(3, live_).i(4, kLive).i(5, kLive ^ kLastMask).i(6, c.id);
  if (c.frozen)
    q.i(7, c.length).i(8, c.crc);
  else
    q.null(7).null(8);
  q.i(9, piece_sum(ino, idx, live_, c));
  q.run();
}

void Store::drop_piece(std::uint64_t ino, std::uint64_t idx) {
  in_txn();
  end_row("UPDATE pieces SET last=?1, lastx=?2 WHERE ino=?4 AND idx=?5 AND last=" LINDRA_LIVE_TEXT " AND first<?3",
          "DELETE FROM pieces WHERE first=?1 AND ino=?2 AND idx=?3", ino, idx, nullptr);
}

// Completes a piece in place. It matches just a row begun under the current live number, so it
// must run before add_checkpoint raises live_. The object column is not written although the sum
// covers it: c must carry the id already stored and have frozen set, or the row fails its checksum
// on loading.
void Store::freeze_piece(std::uint64_t ino, std::uint64_t idx, const Chunk& c) {
  in_txn();
  Use q(db_, stmt("UPDATE pieces SET length=?1, crc=?2, sum=?3 WHERE ino=?4 AND idx=?5 AND first=?6"));
  q.i(1, c.length).i(2, c.crc).i(3, piece_sum(ino, idx, live_, c)).i(4, ino).i(5, idx).i(6, live_).run();
}

void Store::add_checkpoint(const CheckpointRecord& r) {
  in_txn();
  // A record must carry the live number, which keeps checkpoint numbers rising without a repeat.
  if (r.cno != live_) throw LindraException(LindraError::Invalid, "BUG: checkpoint out of order");
  for (const char* sql : {"INSERT INTO checkpoints VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          "INSERT INTO checkpoints_copy VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"}) {
    Use q(db_, stmt(sql));
    q.i(1, r.cno).i(2, r.snapshot ? 1 : 0).i(3, r.create).i(4, r.nblk_inc).i(5, r.inodes).i(6, r.blocks);
    q.i(7, record_sum(r)).run();
  }
  // Rows still at kLive now belong to this checkpoint too, without being rewritten; changes made
  // from here on start at the new number.
  live_++;
}

// Writes the record over both copies. REPLACE also puts back a row that is missing, which is why
// load_table uses this for repairs.
void Store::set_snapshot(const CheckpointRecord& r) {
  in_txn();
  for (const char* sql : {"INSERT OR REPLACE INTO checkpoints VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          "INSERT OR REPLACE INTO checkpoints_copy VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"}) {
    Use q(db_, stmt(sql));
    q.i(1, r.cno).i(2, r.snapshot ? 1 : 0).i(3, r.create).i(4, r.nblk_inc).i(5, r.inodes).i(6, r.blocks);
    q.i(7, record_sum(r)).run();
  }
}

// prev and next are the neighbours that remain. With checkpoints 3, 5 and 8, deleting 5 removes a
// row covering 4 to 6; a row covering 3 to 6 stays for checkpoint 3, and one covering 5 to 8 stays
// for 8. Returns the objects that no piece names any more; removing their files is left to the
// caller.
std::vector<std::uint64_t> Store::delete_checkpoint(std::uint64_t cno, std::uint64_t prev, std::uint64_t next) {
  in_txn();
  Use(db_, stmt("DELETE FROM checkpoints WHERE cno=?1")).i(1, cno).run();
  Use(db_, stmt("DELETE FROM checkpoints_copy WHERE cno=?1")).i(1, cno).run();
  // Rows that begin after prev and end before next belong to no remaining checkpoint.
  std::set<std::uint64_t> candidates;
  {
    // Collected before the rows go, because afterwards nothing tells which objects they named.
    Use q(db_, stmt("SELECT object FROM pieces WHERE first>?1 AND last<?2"));
    q.i(1, prev).i(2, next);
    while (q.step())
      if (q.u(0) != 0) candidates.insert(q.u(0));
  }
  for (const char* sql :
       {"DELETE FROM nodes WHERE first>?1 AND last<?2", "DELETE FROM entries WHERE first>?1 AND last<?2",
        "DELETE FROM pieces WHERE first>?1 AND last<?2"})
    Use(db_, stmt(sql)).i(1, prev).i(2, next).run();
  std::vector<std::uint64_t> unnamed;
  for (std::uint64_t id : candidates) {
    // Another version or piece may still name the object, so it is given up just when no row is
    // left.
    Use q(db_, stmt("SELECT 1 FROM pieces WHERE object=?1 LIMIT 1"));
    if (!q.i(1, id).step()) unnamed.push_back(id);
  }
  return unnamed;
}

// Merges the two copies of the checkpoint table by number, in rising order, and repairs a bad copy
// from a good one. Repairs open their own transaction, so this must not be called between begin
// and commit.
TableState Store::load_table() {
  struct Copy {
    CheckpointRecord r;
    bool ok = false;
  };
  std::map<std::uint64_t, Copy> copies[2];
  const char* sqls[2] = {"SELECT cno, snapshot, created, nblk_inc, inodes, blocks, sum FROM checkpoints",
                         "SELECT cno, snapshot, created, nblk_inc, inodes, blocks, sum FROM checkpoints_copy"};
  TableState out;
  for (int k = 0; k < 2; ++k) {
    try {
      Use q(db_, stmt(sqls[k]));
      while (q.step()) {
        Copy c;
        c.r.cno = q.u(0);
        c.r.snapshot = q.u(1) != 0;
        c.r.create = q.u(2);
        c.r.nblk_inc = q.u(3);
        c.r.inodes = q.u(4);
        c.r.blocks = q.u(5);
        // The range test catches a snapshot value above 1, which the checksum of the converted
        // flag would let through.
        c.ok = q.u(1) <= 1 && record_sum(c.r) == q.u(6);
        copies[k][c.r.cno] = c;
      }
    } catch (const LindraException& e) {
      // One copy unreadable: the other still holds the table.
      out.notes.push_back(std::string("checkpoint table copy ") + std::to_string(k + 1) + " unreadable: " + e.what());
      // Rows read before the error are dropped too, so this copy counts as missing for the numbers
      // that the other one holds.
      copies[k].clear();
    }
  }
  std::set<std::uint64_t> numbers;
  for (auto& c : copies)
    for (auto& [cno, copy] : c) numbers.insert(cno);
  for (std::uint64_t cno : numbers) {
    const Copy* good = nullptr;
    bool repair[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
      auto it = copies[k].find(cno);
      if (it != copies[k].end() && it->second.ok) {
        // The first copy wins when both pass their checksums. A missing row is treated like a
        // damaged one and marked for repair.
        if (good == nullptr) good = &it->second;
      } else {
        repair[k] = true;
      }
    }
    if (good == nullptr) {
      out.damaged.push_back(cno);
      out.notes.push_back("checkpoint " + std::to_string(cno) + " is damaged: its record fails its checksum");
      continue;
    }
    out.records.push_back(good->r);
    if ((repair[0] || repair[1]) && !ro_) {
      try {
        // One transaction for each record, so a failed repair does not undo the others. It need
        // not be durable: if it is lost, the next load finds the same damage and repairs it again.
        begin(false);
        set_snapshot(good->r);
        commit();
        out.notes.push_back("checkpoint " + std::to_string(cno) + ": a damaged copy of its record was repaired");
      } catch (const LindraException& e) {
        rollback();
        out.notes.push_back("checkpoint " + std::to_string(cno) + ": repair failed: " + e.what());
      }
    }
  }
  return out;
}

std::uint64_t Store::log_room() const {
  // A frame of the log is a page and its 24-byte header; the log begins with 32 bytes of its own. The
  // transaction that passes kLogPages adds its frames before the log is copied back.
  constexpr std::uint64_t kPassing = 16;
  // With 4096-byte pages a frame takes 4120 bytes, so the 16 extra frames add 65920 bytes to the
  // estimate.
  const std::uint64_t working = (kLogPages + kPassing) * (page_size_ + 24) + 32;
  struct stat st {};
  // A log that does not exist yet counts as empty.
  const std::uint64_t now = ::stat(log_path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The log may already be larger than the estimate; unsigned subtraction would then wrap to a
  // huge number.
  return working > now ? working - now : 0;
}

// Tells whether the live state differs in its rows from the newest checkpoint. With live_ at 8, a
// change leaves a row that begins at 8 or one that ended at 7. Something made and removed again
// under the same live number leaves neither, as end_row deletes it.
bool Store::changed() {
  const std::uint64_t cp = live_ - 1;
  for (const char* sql : {"SELECT 1 FROM nodes WHERE first=?1 OR last=?2 LIMIT 1",
                          "SELECT 1 FROM entries WHERE first=?1 OR last=?2 LIMIT 1",
                          "SELECT 1 FROM pieces WHERE first=?1 OR last=?2 LIMIT 1"}) {
    Use q(db_, stmt(sql));
    if (q.i(1, live_).i(2, cp).step()) return true;
  }
  return false;
}

// Takes in pieces of old checkpoints as well as live ones, so that sweep keeps the files that
// either still needs.
std::set<std::uint64_t> Store::named_objects() {
  std::set<std::uint64_t> out;
  Use q(db_, stmt("SELECT DISTINCT object FROM pieces"));
  while (q.step()) out.insert(q.u(0));
  return out;
}

// Builds the tree of one checkpoint, or of the live state when cno is empty. For checkpoint 7 it
// takes a row covering 5 to 7 but not one that begins at 8. Faults in the rows are collected in
// tree.damage, while an SQLite error throws. The passes depend on their order: nodes, then entries
// and pieces attached to them, then link counts and reachability.
Tree Store::load_tree(std::optional<std::uint64_t> cno) {
  const std::uint64_t at = cno ? *cno : kLive;
  Tree tree;
  tree.cno = cno ? *cno : live_;
  // Marks the inode if it is in the tree. A fault that belongs to no loaded inode is listed under
  // number 0.
  auto damaged = [&](std::uint64_t ino, std::string what) {
    auto it = tree.nodes.find(ino);
    if (it != tree.nodes.end()) it->second.damaged = true;
    tree.damage.push_back({it != tree.nodes.end() ? ino : 0, std::move(what)});
  };
  auto last_ok = [](std::uint64_t last, std::uint64_t lastx) { return (last ^ kLastMask) == lastx; };
  // A row is read when either copy of its `last` puts it in the tree, so that damage to one is seen.
#define LINDRA_IN_TREE \
  " WHERE first<=?1 AND (last>=?1 OR ((lastx|" LINDRA_LAST_MASK_TEXT ")-(lastx&" LINDRA_LAST_MASK_TEXT "))>=?1)"
  {
    // SQLite has no xor operator, so the condition uses (a|m)-(a&m), which is equal to it: for 6
    // and 3 that is 7-2=5, the same as 6^3.
    Use q(db_, stmt("SELECT ino, first, last, lastx, mode, uid, gid, rdev, size, atime, atime_ns, mtime, mtime_ns, "
                    "ctime, ctime_ns, target, sum FROM nodes" LINDRA_IN_TREE));
    q.i(1, at);
    while (q.step()) {
      Node n;
      n.ino = q.u(0);
      n.mode = static_cast<std::uint32_t>(q.u(4));
      n.uid = static_cast<std::uint32_t>(q.u(5));
      n.gid = static_cast<std::uint32_t>(q.u(6));
      n.rdev = q.u(7);
      n.size = q.u(8);
      n.atime = {static_cast<time_t>(q.u(9)), static_cast<long>(q.u(10))};
      n.mtime = {static_cast<time_t>(q.u(11)), static_cast<long>(q.u(12))};
      n.ctime = {static_cast<time_t>(q.u(13)), static_cast<long>(q.u(14))};
      n.target = q.blob(15);
      const std::string row = "inode " + std::to_string(n.ino);
      std::string fault;
      if (!last_ok(q.u(2), q.u(3)) || node_sum(n, q.u(1)) != q.u(16))
        fault = " fails its checksum";
      else if (!valid_time(q.u(10)) || !valid_time(q.u(12)) || !valid_time(q.u(14)))
        fault = " has a bad time";
      else if (n.size > kMaxFileSize || n.target.size() >= kMaxTarget)
        fault = " has an impossible size";
      // Number 0 stands for no inode in the damage list and for no parent below, so such a row
      // cannot enter the tree.
      if (n.ino == 0) {
        damaged(0, row + " is stored" + (fault.empty() ? std::string(" under number 0") : fault));
        continue;
      }
      // Copied because n is moved into the map on the next line.
      const std::uint64_t ino = n.ino;
      // Two versions whose ranges overlap both match; the first one read stays and is marked as
      // damaged.
      if (!tree.nodes.emplace(ino, std::move(n)).second) fault = " is stored twice";
      if (!fault.empty()) damaged(ino, row + fault);
    }
  }
  // Inodes that damaged entries may name: kept (not loose), never served.
  std::set<std::uint64_t> held;
  {
    Use q(db_, stmt("SELECT dir, name, first, last, lastx, child, sum FROM entries" LINDRA_IN_TREE));
    q.i(1, at);
    while (q.step()) {
      const std::uint64_t dir = q.u(0), child = q.u(5);
      std::string name = q.blob(1);
      const std::string row = "an entry of directory " + std::to_string(dir);
      std::string fault;
      if (!last_ok(q.u(3), q.u(4)) || entry_sum(dir, name, q.u(2), child) != q.u(6))
        fault = " fails its checksum";
      else if (name.empty() || name.size() > kMaxName || name == "." || name == ".." ||
               name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        fault = " has a bad name";
      auto it = tree.nodes.find(dir);
      if (fault.empty() && (it == tree.nodes.end() || !it->second.is_dir())) fault = " has no directory";
      // The iterator is valid here: an empty fault means the test above found a directory. The
      // name is moved away, which is why row does not use it.
      if (fault.empty() && !it->second.entries.emplace(std::move(name), child).second) fault = " is stored twice";
      if (!fault.empty()) {
        held.insert(child);
        // An entry that names a file as its directory does not damage the file.
        damaged(it != tree.nodes.end() && it->second.is_dir() ? dir : 0, row + fault);
      }
    }
  }
  {
    Use q(db_, stmt("SELECT ino, idx, first, last, lastx, object, length, crc, sum FROM pieces" LINDRA_IN_TREE));
    q.i(1, at);
    while (q.step()) {
      const std::uint64_t ino = q.u(0), idx = q.u(1);
      const std::string row = "a piece of inode " + std::to_string(ino);
      Chunk c;
      c.id = q.u(5);
      c.frozen = !q.is_null(6);
      if (c.frozen) {
        c.length = q.u(6);
        c.crc = static_cast<std::uint32_t>(q.u(7));
      }
      auto it = tree.nodes.find(ino);
      if (!last_ok(q.u(3), q.u(4)) || piece_sum(ino, idx, q.u(2), c) != q.u(8)) {
        damaged(ino, row + " fails its checksum");
      } else if (it == tree.nodes.end() || !S_ISREG(it->second.mode) || c.id == 0 || c.length > kChunkSize ||
                 idx >= pieces_for(it->second.size)) {
        damaged(ino, row + " does not fit its file");
      } else if (it->second.damaged) {
        // Its inode answers EIO: its size bounds nothing.
      } else if (cno && !c.frozen) {
        // A checkpoint holds only frozen pieces: a written one must have been frozen by it.
        damaged(ino, row + " was never completed");
      } else {
        // idx < pieces_for(size) <= pieces_for(kMaxFileSize): the table stays small.
        auto& chunks = it->second.chunks;
        // Pieces can be missing in between; their slots stay default Chunks.
        if (idx >= chunks.size()) chunks.resize(static_cast<std::size_t>(idx) + 1);
        chunks[static_cast<std::size_t>(idx)] = c;
      }
    }
  }
#undef LINDRA_IN_TREE
  auto root = tree.nodes.find(kRootIno);
  if (root == tree.nodes.end() || !root->second.is_dir()) {
    // Without its row the root is still served (so that the checkpoint ioctls work), as an empty
    // directory that answers EIO.
    Node& r = tree.nodes[kRootIno];
    r.ino = kRootIno;
    r.mode = S_IFDIR | 0755;
    r.chunks.clear();
    r.target.clear();
    damaged(kRootIno, "no root directory");
  }
  // Set before the entries are walked. In that walk a parent of 0 means that no name has been seen
  // yet.
  tree.nodes.at(kRootIno).parent = kRootIno;
  // Link counts are not stored but counted here. A directory starts at 2, for its name and its own
  // dot entry, and gains one for each subdirectory, so three subdirectories give 5. Other inodes
  // start at 0 and gain one for each name.
  for (auto& [ino, n] : tree.nodes) n.nlink = n.is_dir() ? 2 : 0;
  for (auto& [ino, n] : tree.nodes) {
    for (const auto& [name, child] : n.entries) {
      auto c = tree.nodes.find(child);
      // The root has no name of its own, so an entry that points to it is treated as naming
      // nothing.
      if (c == tree.nodes.end() || child == kRootIno) {
        damaged(ino, "an entry of directory " + std::to_string(ino) + " names no inode");
        continue;
      }
      if (c->second.is_dir()) {
        // A directory may have just one parent; the first one found is kept.
        if (c->second.parent != 0) {
          damaged(child, "directory " + std::to_string(child) + " has two names");
          continue;
        }
        c->second.parent = ino;
        n.nlink++;
      } else {
        c->second.nlink++;
      }
    }
  }
  for (std::uint64_t ino : held) {
    // The name in the damaged entry still counts as a link. As held is a set, several damaged
    // entries for one file add one.
    auto c = tree.nodes.find(ino);
    if (c != tree.nodes.end() && !c->second.is_dir()) c->second.nlink++;
  }
  // Inodes that no entry names (a crash while a removed file was still open) are not part of the tree.
  std::vector<std::uint64_t> loose;
  for (auto& [ino, n] : tree.nodes)
    if (ino != kRootIno && held.count(ino) == 0 && ((n.is_dir() && n.parent == 0) || (!n.is_dir() && n.nlink == 0)))
      loose.push_back(ino);
  // What remains must hang from the root, or from what a damaged entry names (no cycle of directories).
  std::set<std::uint64_t> loose_set(loose.begin(), loose.end());
  std::vector<std::uint64_t> todo(held.begin(), held.end());
  todo.push_back(kRootIno);
  std::set<std::uint64_t> visited;
  while (!todo.empty()) {
    std::uint64_t ino = todo.back();
    todo.pop_back();
    // The visited set ends the walk on cycles and on files with several names.
    if (loose_set.count(ino) != 0 || !visited.insert(ino).second) continue;
    auto it = tree.nodes.find(ino);
    if (it == tree.nodes.end()) continue;
    for (const auto& [name, child] : it->second.entries) todo.push_back(child);
  }
  // Two directories that name each other both have a parent, so neither is loose, but the walk
  // from the root does not reach them and they are caught here.
  for (auto& [ino, n] : tree.nodes)
    if (visited.count(ino) == 0 && loose_set.count(ino) == 0 && held.count(ino) == 0)
      damaged(ino, "inode " + std::to_string(ino) + " is outside the tree");
  // With damage present, an inode may look nameless because the row that named it was unreadable.
  // The nameless ones then stay in nodes and tree.loose stays empty.
  if (tree.damage.empty()) {
    for (std::uint64_t ino : loose) tree.nodes.erase(ino);
    tree.loose = std::move(loose);
  }
  return tree;
}

void Store::damage_record_for_test(const std::string& dir, std::uint64_t cno, bool both) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/lindra.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // Changes a field without its sum, so the record fails its checksum. With one copy hit
    // load_table can repair it; with both it reports the checkpoint as damaged.
    std::string sql = "UPDATE checkpoints SET blocks=blocks+1 WHERE cno=" + std::to_string(cno);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (both) {
      sql = "UPDATE checkpoints_copy SET created=created+1 WHERE cno=" + std::to_string(cno);
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close(db);
}

// ---- DataDir ----

std::string DataDir::object_path(std::uint64_t id) const {
  char name[32];
  // Sixteen hex digits with leading zeros: id 255 gives 00000000000000ff. sweep reads the names
  // back in base 16.
  std::snprintf(name, sizeof name, "%016" PRIx64, id);
  return objects_dir() + "/" + name;
}

void DataDir::create(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  // Stands outside the try block: if the directory already exists the call fails here, and the
  // cleanup below cannot remove a directory that it did not make.
  if (::mkdir(path.c_str(), 0700) != 0) throw_errno("create " + path, errno);
  try {
    DataDir dir(path);
    if (::mkdir(dir.objects_dir().c_str(), 0700) != 0) throw_errno("create " + dir.objects_dir(), errno);
    Store::create(path, uid, gid);
    // Makes the names of the new files and the objects directory durable, not just their content.
    fsync_dir(path);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    throw;
  }
}

// Deletes the files in the objects directory whose id is not in named and returns the blocks used
// by the rest and by the database. An object whose piece is not yet in named would be deleted, so
// none may be in the making.
std::uint64_t DataDir::sweep(const std::set<std::uint64_t>& named) const {
  std::uint64_t blocks = 0;
  DIR* d = ::opendir(objects_dir().c_str());
  if (d == nullptr) throw_errno("open " + objects_dir(), errno);
  std::vector<std::string> drop;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    char* end = nullptr;
    unsigned long long id = std::strtoull(n.c_str(), &end, 16);
    // A name that is not a hex number from start to end is dropped as well.
    if (end == n.c_str() || *end != '\0' || named.count(id) == 0) {
      drop.push_back(n);
      continue;
    }
    struct stat st {};
    if (::fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      blocks += blocks_of(static_cast<std::uint64_t>(st.st_size));
  }
  // Done after the listing, since removing files while readdir runs can make it unclear which
  // entries it still returns.
  for (const auto& n : drop) ::unlinkat(dirfd(d), n.c_str(), 0);
  ::closedir(d);
  // The database and its log count as used space; the log may be absent.
  for (const char* f : {"/lindra.db", "/lindra.db-wal"}) {
    struct stat st {};
    if (::stat((path_ + f).c_str(), &st) == 0) blocks += blocks_of(static_cast<std::uint64_t>(st.st_size));
  }
  return blocks;
}

std::string readable_checkpoints(const std::string& dir) {
  // mount.lindra waits 30 seconds for the daemon's answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string list;
  bool partial = false;
  try {
    // Opened read-only, so load_table makes no repairs here.
    Store s(dir, true);
    const auto records = s.load_table().records;
    // Newest first, so that the most recent checkpoints are the ones tried when time runs out.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (std::chrono::steady_clock::now() > deadline) {
        partial = true;
        break;
      }
      try {
        // The tree itself is thrown away: a checkpoint is listed when the load returns without an
        // exception.
        s.load_tree(it->cno);
      } catch (const std::exception&) {
        continue;
      }
      list += (list.empty() ? "" : ", ") + std::to_string(it->cno) + (it->snapshot ? " (snapshot)" : "");
    }
  } catch (const std::exception&) {}
  // An empty list after a timeout says something weaker than an empty list after trying them all,
  // so the two get different texts.
  if (list.empty()) return partial ? "no checkpoint could be read in time" : "no checkpoint can still be read";
  return "checkpoints that can still be read: " + list + (partial ? ", older ones not checked" : "");
}

std::string data_dir_for(const std::string& uuid_text) { return data_root() + "/" + uuid_text; }

}  // namespace quorv::lindrad
