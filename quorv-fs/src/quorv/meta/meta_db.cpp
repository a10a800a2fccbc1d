#include "quorv-fs/src/quorv/meta/meta_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {

namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::meta";
constexpr std::string_view kStoreFile = "store.sqlite3";

// The store's own failure, nested as the cause of QuorvFSError::Db.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The StoreError is thrown and caught first so that it is the current exception when throw_nested
// runs; that is how the message becomes the nested cause.
[[noreturn]] void throw_db(std::string message) {
  try {
    throw StoreError(std::move(message));
  } catch (...) {
    throw_nested(QuorvFSError::Db);
  }
}

// Translates EncodingError alone; any other exception from `f` passes through unchanged.
template <class F>
auto encoding_step(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EncodingError&) {
    throw_nested(QuorvFSError::Encoding);
  }
}

// Indexed by the numeric value of Tree, so the order must match the enum. The names also form the
// SQL table names, so changing one makes existing rows unreachable.
constexpr std::array<std::string_view, 8> kTreeNames = {"default", "inodes",    "stats", "sus",
                                                        "bzq",     "bad_actor", "names", "objects"};
// A classifier has to be listed here for its records of exactly one path to be renamed, forgotten
// or merged.
constexpr std::array<std::string_view, 3> kClassifierNames = {"naive", "pca", "unknown"};

// A table name cannot be a bound parameter, so it goes into the SQL text, quoted and taken from
// the fixed tree list.
std::string table_of(Tree tree) { return "\"tree_" + std::string(tree_name(tree)) + "\""; }

// Smallest text greater than every text starting with `prefix`; none when there is no such bound.
std::optional<std::string> prefix_upper(std::string_view prefix) {
  std::string up(prefix);
  while (!up.empty()) {
    auto c = static_cast<unsigned char>(up.back());
    // A 0xFF byte has no successor, so it is dropped and the byte before it is raised: "ab" gives
    // "ac", "a\xFF" gives "b". An empty or all-0xFF prefix ends with no bound.
    if (c != 0xFF) {
      up.back() = static_cast<char>(c + 1);
      return up;
    }
    up.pop_back();
  }
  return std::nullopt;
}

// The record key `key` ("<path>+<classifier>") belongs to `rel` or to a path below it.
bool record_key_matches(std::string_view key, std::string_view rel) {
  if (rel.empty()) return true;
  // A record key is longer than its path because of the "+<classifier>" suffix, and this check
  // also makes rest[0] valid below.
  if (key.size() <= rel.size() || key.substr(0, rel.size()) != rel) return false;
  std::string_view rest = key.substr(rel.size());
  if (rest[0] == '/') return true;
  if (rest[0] != '+') return false;
  // A file name may itself contain '+'. With rel "a/b", the key "a/b+pca" matches, while
  // "a/b+x+pca" belongs to the file "a/b+x" and is rejected because "x+pca" is no classifier.
  for (auto name : kClassifierNames)
    if (rest.substr(1) == name) return true;
  return false;
}

// Strips leading slashes only: "/a/b" and "//a/b" become "a/b", and "/" becomes empty, which
// several callers treat as nothing to do.
std::string store_relative(std::string_view path) {
  std::string text(path);
  std::size_t i = 0;
  while (i < text.size() && text[i] == '/') ++i;
  return text.substr(i);
}

// For example "a/b" and "pca" give "a/b+pca". Leading slashes are not stripped, so the path must
// already be store-relative to find the row.
std::string record_key(std::string_view path, std::string_view name) {
  return std::string(path) + "+" + std::string(name);
}

// Key of "objects": the inode number as a busy counter is stored, 8 bytes big-endian (so an object's
// names are one key range), then the path.
std::string object_key(std::uint64_t ino, std::string_view path = {}) {
  // The fixed width means the key of one inode number cannot be a prefix of another's.
  const Bytes number = i64_to_ivec(static_cast<std::int64_t>(ino));
  return std::string(number.begin(), number.end()) + std::string(path);
}

// Creates the missing directories of `dir` with mode 0700 (the process umask is left alone).
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    // Grows one component at a time: "/a/b" tries "/", "/a", then "/a/b". Directories that already
    // exist keep their mode.
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      ::chmod(current.c_str(), 0700);
    } else if (errno != EEXIST) {
      throw_db("cannot create directory " + current.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // directory. stat follows links, so a link to a directory is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw_db("database path is not a directory: " + dir.string());
}

// Creates the database file with mode 0600 when it does not exist yet; SQLite gives its -wal and -shm
// files the database file's mode.
void make_private_file(const std::filesystem::path& file) {
  // O_EXCL separates a file made here, whose mode is then set exactly despite the umask, from one
  // that already existed and is left as it is.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw_db("cannot create " + file.string() + ": " + std::strerror(errno));
  // lstat does not follow links, so a symbolic link in place of the database file is refused.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw_db("database file is not a regular file: " + file.string());
}

}  // namespace

std::string_view to_string(MetaDbVersion version) {
  // Whatever is not V1 prints as v2, so a third version needs its own branch.
  return version == MetaDbVersion::V1 ? "QUORV MetaDb|v1" : "QUORV MetaDb|v2";
}

std::string_view tree_name(Tree tree) { return kTreeNames[static_cast<std::size_t>(tree)]; }

std::int64_t ivec_to_i64(ByteView bytes) {
  if (bytes.size() != 8) throw QuorvFSException(QuorvFSError::Bug, "could not convert slice to array");
  // Bytes are shifted in from the most significant end, in unsigned arithmetic: six zero bytes, 1,
  // 2 give 258, and eight 0xFF bytes give -1.
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

Bytes i64_to_ivec(std::int64_t value) {
  Bytes out(8);
  auto v = static_cast<std::uint64_t>(value);
  // Filled from the last byte backwards: 258 stores 2 in the last byte and 1 before it. Negative
  // values sort after positive ones in key order, since their top bit is set.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

std::filesystem::path ivec_to_path(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return {};
  return std::filesystem::path(std::string(text));
}

// The open SQLite database shared by every handle on one path. One connection; every use holds `mu`.
class Store {
 public:
  // Takes ownership of `db`, which the destructor closes.
  explicit Store(sqlite3* db) : db_(db) {}
  ~Store() {
    // Statements are finalised before the close, because an open statement would keep the
    // connection alive.
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::mutex mu;
  // The busy counters live beside the database, in memory only.
  BusyPaths busy;

  // Reads the connection's latest error, so call it before other work on db_ replaces that. The
  // sqlite3_reset that callers do after a failed step keeps the step's error.
  [[noreturn]] void fail(std::string_view what) const { throw_db(std::string(what) + ": " + sqlite3_errmsg(db_)); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before its buffer is freed.
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw_db(msg);
    }
  }

  // A cached prepared statement, reset and with bindings cleared.
  sqlite3_stmt* stmt(const std::string& sql) {
    // The SQL text is the cache key, so equal text yields the same statement object. Asking for it
    // again cancels a use still in progress; finish reading rows before another call with the same
    // SQL.
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) fail("prepare");
      it = stmts_.emplace(sql, s).first;
    }
    // Reset comes first because SQLite refuses new bindings on a statement that is still running.
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }

  static void bind(sqlite3_stmt* s, int i, std::string_view bytes) {
    // A null pointer would bind SQL NULL and break the NOT NULL column, so empty input passes a
    // non-null pointer with length 0. SQLITE_TRANSIENT makes SQLite copy the bytes, so the
    // caller's buffer may go away before the step.
    sqlite3_bind_blob64(s, i, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }
  static void bind(sqlite3_stmt* s, int i, ByteView bytes) {
    sqlite3_bind_blob64(s, i, bytes.empty() ? static_cast<const void*>("") : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
  }
  static Bytes column_bytes(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
    int n = sqlite3_column_bytes(s, i);
    // SQLite returns a null pointer for a zero-length blob, as the rows of "objects" have; it
    // becomes empty Bytes.
    return p ? Bytes(p, p + n) : Bytes{};
  }

  // Callers hold `mu`.
  std::optional<Bytes> get(Tree tree, std::string_view key) {
    sqlite3_stmt* s = stmt("SELECT v FROM " + table_of(tree) + " WHERE k = ?1");
    bind(s, 1, key);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      // The value is copied before the reset, which invalidates the column pointer. The reset also
      // ends the read, so no old snapshot stays open.
      Bytes v = column_bytes(s, 0);
      sqlite3_reset(s);
      return v;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail("read");
    return std::nullopt;
  }

  void put(Tree tree, std::string_view key, ByteView value) {
    // Replaces the value when the key exists. Outside transaction() the statement commits on its
    // own.
    sqlite3_stmt* s = stmt("INSERT INTO " + table_of(tree) +
                           "(k, v) VALUES (?1, ?2) "
                           "ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    bind(s, 1, key);
    bind(s, 2, value);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail("write");
  }

  // Removing an absent key succeeds, which forget_records and the index updates depend on.
  void del(Tree tree, std::string_view key) {
    sqlite3_stmt* s = stmt("DELETE FROM " + table_of(tree) + " WHERE k = ?1");
    bind(s, 1, key);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail("remove");
  }

  // Binds the key range [`prefix`, `upper`) to `s` and collects its (k, v) rows.
  std::vector<std::pair<std::string, Bytes>> scan_rows(sqlite3_stmt* s, std::string_view prefix,
                                                       const std::optional<std::string>& upper) {
    bind(s, 1, prefix);
    if (upper) bind(s, 2, std::string_view(*upper));
    std::vector<std::pair<std::string, Bytes>> out;
    int rc;
    // Rows are collected in memory before returning, so callers can write or delete in the same
    // tree while they loop over the result.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Bytes k = column_bytes(s, 0);
      out.emplace_back(std::string(k.begin(), k.end()), column_bytes(s, 1));
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail("scan");
    return out;
  }

  std::vector<std::pair<std::string, Bytes>> scan(Tree tree, std::string_view prefix) {
    // The range is by bytes, not path components: prefix "a/b" covers ["a/b", "a/c") and so
    // includes "a/bc". Callers that need whole components filter the rows.
    auto upper = prefix_upper(prefix);
    sqlite3_stmt* s = upper ? stmt("SELECT k, v FROM " + table_of(tree) + " WHERE k >= ?1 AND k < ?2 ORDER BY k")
                            : stmt("SELECT k, v FROM " + table_of(tree) + " WHERE k >= ?1 ORDER BY k");
    return scan_rows(s, prefix, upper);
  }

  // Runs `f` inside one immediate transaction; rolls back when it throws.
  template <class F>
  auto transaction(F&& f) -> decltype(f()) {
    // IMMEDIATE takes the write lock up front, so a read followed by a write cannot fail halfway
    // on upgrading the lock. Transactions do not nest: a second BEGIN inside `f` fails.
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        exec("COMMIT");
      } else {
        // The result is returned once COMMIT has succeeded; a failing COMMIT goes to the rollback
        // as well.
        auto r = f();
        exec("COMMIT");
        return r;
      }
    } catch (...) {
      // Called directly with its result ignored, since exec() could throw here and hide the
      // original exception.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void flush() {
    // A passive checkpoint copies log frames into the database file without waiting for readers or
    // writers.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK) fail("flush");
  }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

namespace {

// Function-local statics are built on first use, so opening a database during static
// initialisation works too.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Weak pointers let the last owner close the database. An expired entry stays until the same path
// is opened again and replaces it.
std::map<std::string, std::weak_ptr<Store>>& registry() {
  static std::map<std::string, std::weak_ptr<Store>> r;
  return r;
}

std::shared_ptr<Store> open_store(const std::filesystem::path& dir) {
  make_private_dirs(dir);
  auto file = dir / kStoreFile;
  // Has to come before the open: SQLITE_OPEN_CREATE is not passed, so SQLite expects the file to
  // be there with its mode set.
  make_private_file(file);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own connection lock, which leaves Store::mu as the one thing that
  // keeps threads apart.
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed;
    // without a handle the text comes from the result code.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw_db("cannot open " + file.string() + ": " + msg);
  }
  // From here the Store owns `db`, so an exception from the statements below closes it.
  auto store = std::make_shared<Store>(db);
  // Set before the first statement, so that it waits up to 10000 ms for another connection's lock
  // instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  store->exec("PRAGMA journal_mode=WAL");
  store->exec("PRAGMA synchronous=NORMAL");
  // Just the default tree is created here, because check_version reads it. The others follow after
  // the version is accepted, so a refused database gains none of them.
  store->exec("CREATE TABLE IF NOT EXISTS " + table_of(Tree::Default) +
              " (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
  return store;
}

void check_version(Store& store) {
  auto stored = store.get(Tree::Default, kVersionKey);
  // A database without a version record is taken as new and stamped with the expected version.
  if (!stored) {
    Encoder enc;
    enc.variant(static_cast<std::uint32_t>(kExpectedMetaDbVersion));
    store.put(Tree::Default, kVersionKey, enc.bytes());
    return;
  }
  auto version = encoding_step([&] {
    Decoder dec(*stored);
    return static_cast<MetaDbVersion>(dec.variant(2));
  });
  if (version != kExpectedMetaDbVersion)
    throw QuorvFSException::version_mismatch(std::string(to_string(kExpectedMetaDbVersion)),
                                             std::string(to_string(version)));
}

}  // namespace

MetaDb::MetaDb(std::filesystem::path path, std::shared_ptr<Store> store)
    : path_(std::move(path)), store_(std::move(store)) {}

MetaDb MetaDb::open(const std::filesystem::path& path) {
  // Makes one registry key for equivalent spellings: "/data/db/" and "/data/x/../db" both become
  // "/data/db". This is textual, so symbolic links are not resolved.
  auto abs = std::filesystem::absolute(path).lexically_normal();
  if (abs.has_filename() == false && abs.has_parent_path()) abs = abs.parent_path();
  // Held to the end, so two threads opening the same path cannot both build a Store; the second
  // one finds the first one's.
  std::lock_guard reg_lock(registry_mutex());
  auto& reg = registry();
  if (auto it = reg.find(abs.string()); it != reg.end()) {
    if (auto existing = it->second.lock()) return MetaDb(abs, std::move(existing));
  }
  auto store = open_store(abs);
  {
    std::lock_guard lock(store->mu);
    check_version(*store);
    for (Tree t : {Tree::Inodes, Tree::Stats, Tree::Sus, Tree::Bzq, Tree::BadActor, Tree::Names, Tree::Objects})
      store->exec("CREATE TABLE IF NOT EXISTS " + table_of(t) + " (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    // Busy tests read Store::busy and not this table, so a failed delete is logged and the open
    // goes on.
    try {
      store->exec("DELETE FROM " + table_of(Tree::Bzq));
    } catch (const std::exception& e) {
      QUORV_DEBUG(kTarget, std::string("could not clear busy counters: ") + e.what());
    }
  }
  // Registered last: if a step above throws, no entry is left and the local pointer closes the
  // database.
  reg[abs.string()] = store;
  return MetaDb(abs, std::move(store));
}

MetaDb::MetaDb(const MetaDb& other) = default;
MetaDb& MetaDb::operator=(const MetaDb& other) = default;
MetaDb::MetaDb(MetaDb&&) noexcept = default;
MetaDb& MetaDb::operator=(MetaDb&&) noexcept = default;

// The database closes with the last owner of the Store, which may be a Semaphore that outlives its
// MetaDb.
MetaDb::~MetaDb() = default;

void MetaDb::flush() const {
  std::lock_guard lock(store_->mu);
  store_->flush();
}

std::optional<Bytes> MetaDb::get(Tree tree, std::string_view key) const {
  std::lock_guard lock(store_->mu);
  return store_->get(tree, key);
}

// Locks for this one call, so a get() followed by insert() is not atomic; set_op_metric shows the
// form that is.
void MetaDb::insert(Tree tree, std::string_view key, ByteView value) {
  std::lock_guard lock(store_->mu);
  store_->put(tree, key, value);
}

void MetaDb::remove(Tree tree, std::string_view key) {
  std::lock_guard lock(store_->mu);
  store_->del(tree, key);
}

std::vector<std::pair<std::string, Bytes>> MetaDb::scan_prefix(Tree tree, std::string_view prefix) const {
  std::lock_guard lock(store_->mu);
  return store_->scan(tree, prefix);
}

std::optional<Bytes> MetaDb::get_stats(std::string_view key) const { return get(Tree::Stats, key); }

std::optional<OpMetric> MetaDb::get_op_metric(std::string_view path, std::string_view name) const {
  auto value = get(Tree::Stats, record_key(path, name));
  if (!value) return std::nullopt;
  return encoding_step([&] { return OpMetric::decode(*value); });
}

std::optional<Sus> MetaDb::get_sus(std::string_view path, std::string_view name) const {
  auto value = get(Tree::Sus, record_key(path, name));
  if (!value) return std::nullopt;
  return encoding_step([&] { return Sus::decode(*value); });
}

std::optional<OpMetric> MetaDb::set_op_metric(const OpMetric& metric) {
  // Encoded before the store is touched, so a record that cannot be encoded changes nothing.
  Bytes encoded = encoding_step([&] { return metric.encode(); });
  std::string key = record_key(metric.path, metric.name());
  std::optional<Bytes> previous;
  {
    std::lock_guard lock(store_->mu);
    // Read and write share one transaction, so the returned record is exactly the one replaced.
    previous = store_->transaction([&] {
      auto old = store_->get(Tree::Stats, key);
      store_->put(Tree::Stats, key, encoded);
      return old;
    });
  }
  if (!previous) return std::nullopt;
  // The new record is already committed here; an Encoding error from the old one does not undo it.
  auto prev = encoding_step([&] { return OpMetric::decode(*previous); });
  QUORV_TRACE("stats", "set_op_metric::prev: " + key + " => " + prev.debug());
  return prev;
}

void MetaDb::record_sus(const Sus& sus) {
  Bytes encoded = encoding_step([&] { return sus.encode(); });
  insert(Tree::Sus, record_key(sus.path, sus.name()), encoded);
}

void MetaDb::rename_metrics(std::string_view old_path, std::string_view new_path) {
  const std::string old_rel = store_relative(old_path);
  const std::string new_rel = store_relative(new_path);
  // With equal names the put and delete below would hit the same key and lose the record.
  if (old_rel.empty() || old_rel == new_rel) return;
  for (Tree tree : {Tree::Stats, Tree::Inodes, Tree::Sus, Tree::BadActor}) {
    QUORV_DEBUG("internal", "renaming metrics in tree: \"" + std::string(tree_name(tree)) + "\"");
    // Rows of this tree stay under their old keys.
    if (tree == Tree::BadActor) continue;
    for (auto& [key, value] : scan_prefix(tree, old_rel)) {
      if (!record_key_matches(key, old_rel)) continue;
      // Moving "a/b" to "x" turns "a/b+pca" into "x+pca" and "a/b/c+pca" into "x/c+pca".
      std::string new_key = new_rel + key.substr(old_rel.size());
      {
        std::lock_guard lock(store_->mu);
        // Each record moves in its own transaction, so a failure leaves it under one name, with
        // earlier records already moved.
        store_->transaction([&] {
          store_->put(tree, new_key, value);
          store_->del(tree, key);
        });
      }
      QUORV_DEBUG("internal", "Renaming metric: " + key + " => " + new_key);
    }
  }
  // The names index follows: names below `new_path` lose their objects, those below `old_path` move.
  std::lock_guard lock(store_->mu);
  store_->transaction([&] {
    // The target's old names must go first; done after the move, this loop would delete the names
    // just moved in.
    for (auto& [key, value] : store_->scan(Tree::Names, new_rel)) {
      if (!is_same_or_below(key, new_rel)) continue;
      store_->del(Tree::Names, key);
      // ivec_to_i64 throws on other lengths, which would roll the whole index change back.
      if (value.size() == 8)
        store_->del(Tree::Objects, object_key(static_cast<std::uint64_t>(ivec_to_i64(value)), key));
    }
    for (auto& [key, value] : store_->scan(Tree::Names, old_rel)) {
      if (!is_same_or_below(key, old_rel) || value.size() != 8) continue;
      const auto ino = static_cast<std::uint64_t>(ivec_to_i64(value));
      const std::string moved = new_rel + key.substr(old_rel.size());
      store_->del(Tree::Names, key);
      store_->del(Tree::Objects, object_key(ino, key));
      store_->put(Tree::Names, moved, value);
      store_->put(Tree::Objects, object_key(ino, moved), {});
    }
  });
}

void MetaDb::put_op_metric(std::string_view path, const OpMetric& metric) {
  Bytes encoded = encoding_step([&] { return metric.encode(); });
  insert(Tree::Stats, record_key(store_relative(path), metric.name()), encoded);
}

void MetaDb::forget_records(std::string_view path) {
  // The keys are known, so no scan is needed: three trees times three classifiers. Records below
  // the path and its index entry are left alone.
  const std::string rel = store_relative(path);
  if (rel.empty()) return;
  std::lock_guard lock(store_->mu);
  store_->transaction([&] {
    for (Tree tree : {Tree::Stats, Tree::Inodes, Tree::Sus}) {
      for (auto name : kClassifierNames) store_->del(tree, record_key(rel, name));
    }
  });
}

bool MetaDb::names_indexed() const { return get(Tree::Default, kNamesIndexedKey).has_value(); }

void MetaDb::set_names_indexed() { insert(Tree::Default, kNamesIndexedKey, Bytes{1}); }

void MetaDb::merge_records(std::string_view from, std::string_view to) {
  const std::string from_rel = store_relative(from);
  const std::string to_rel = store_relative(to);
  // Equal names would make source and target one key, which the delete at the end would remove.
  if (from_rel.empty() || to_rel.empty() || from_rel == to_rel) return;
  // The checkpoint of a stored metric; none for a record that does not decode.
  auto memory_point = [](const std::optional<Bytes>& value) -> std::optional<std::uint64_t> {
    if (!value) return std::nullopt;
    try {
      return OpMetric::decode(*value).memory_point;
    } catch (const EncodingError&) {
      // An empty optional compares less than any value, so an undecodable record does not replace
      // an existing one but gives way to one that decodes.
      return std::nullopt;
    }
  };
  std::lock_guard lock(store_->mu);
  store_->transaction([&] {
    for (auto name : kClassifierNames) {
      const std::string src = record_key(from_rel, name), dst = record_key(to_rel, name);
      for (Tree tree : {Tree::Stats, Tree::Inodes, Tree::Sus}) {
        auto moving = store_->get(tree, src);
        if (!moving) continue;
        auto there = store_->get(tree, dst);
        // A checkpoint of 7 replaces 5, while 5 against 5 keeps the target's record. An existing
        // suspicion record stays whatever the source holds.
        const bool newer = tree != Tree::Sus && memory_point(moving) > memory_point(there);
        if (!there || newer) store_->put(tree, dst, *moving);
        // The source goes whether or not it was copied.
        store_->del(tree, src);
      }
    }
  });
}

void MetaDb::index_name(std::uint64_t ino, std::string_view path) {
  const std::string rel = store_relative(path);
  if (rel.empty()) return;
  const Bytes value = i64_to_ivec(static_cast<std::int64_t>(ino));
  std::lock_guard lock(store_->mu);
  auto stored = store_->get(Tree::Names, rel);
  // An unchanged name skips the write transaction.
  if (stored == value) return;
  store_->transaction([&] {
    // When "a" passes from inode 5 to 9, the entry (5, "a") must go, or indexed_names(5) would
    // still list it.
    if (stored && stored->size() == 8)
      store_->del(Tree::Objects, object_key(static_cast<std::uint64_t>(ivec_to_i64(*stored)), rel));
    store_->put(Tree::Names, rel, value);
    store_->put(Tree::Objects, object_key(ino, rel), {});
  });
}

void MetaDb::unindex_name(std::string_view path) {
  const std::string rel = store_relative(path);
  std::lock_guard lock(store_->mu);
  // The inode number is read first because the key in "objects" cannot be built without it.
  auto stored = store_->get(Tree::Names, rel);
  if (!stored) return;
  store_->transaction([&] {
    store_->del(Tree::Names, rel);
    if (stored->size() == 8)
      store_->del(Tree::Objects, object_key(static_cast<std::uint64_t>(ivec_to_i64(*stored)), rel));
  });
}

std::vector<std::string> MetaDb::indexed_names(std::uint64_t ino) const {
  const std::string prefix = object_key(ino);
  std::vector<std::string> out;
  // Cutting the 8 number bytes leaves the path. Names come in byte order, and an unknown inode
  // gives an empty list.
  for (auto& [key, value] : scan_prefix(Tree::Objects, prefix)) out.push_back(key.substr(prefix.size()));
  return out;
}

// Does not take Store::mu, so it does not wait for SQL in progress.
bool MetaDb::is_pinned(std::string_view path) const { return store_->busy.is_busy(path); }

BusyPaths& MetaDb::busy() const { return store_->busy; }

// Semaphore

Semaphore::Semaphore(std::string_view path, const MetaDb& db) : store_(db.store()) { hold_ = store_->busy.take(path); }

// Moving empties other.hold_, so the source's destructor gives nothing back.
Semaphore::Semaphore(Semaphore&& other) noexcept : store_(std::move(other.store_)), hold_(std::move(other.hold_)) {}

Semaphore& Semaphore::operator=(Semaphore&& other) noexcept {
  if (this != &other) {
    // The hold owned so far is given back before being overwritten, or its path would stay busy.
    // The self-assignment test keeps this from dropping the hold being assigned.
    release();
    store_ = std::move(other.store_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

Semaphore::~Semaphore() { release(); }

void Semaphore::release() {
  if (!hold_) return;
  store_->busy.give_back(hold_);
  // Clearing the pointer makes a later release() or the destructor a no-op.
  hold_.reset();
}

std::string Semaphore::path() const { return hold_ ? store_->busy.path_of(*hold_) : std::string(); }

// Without a hold this answers true while superseded() answers false, so a released mark reads as a
// path that is gone.
bool Semaphore::dropped() const { return !hold_ || store_->busy.dropped(*hold_); }

bool Semaphore::superseded() const { return hold_ && store_->busy.superseded(*hold_); }

bool Semaphore::with_path(const std::function<void(const std::string&)>& f, bool even_dropped) const {
  // After release the answer is false and `f` does not run, even with `even_dropped`. The hold is
  // tested first because a moved-from object has no store either.
  return hold_ && store_->busy.with_path(*hold_, f, even_dropped);
}

}  // namespace quorv::fs
