// The metadata database: classification and suspicion records, the statistics record and the busy
// counters, on SQLite (WAL; one WITHOUT ROWID table per tree with BLOB keys, so key order is byte order).
//
// All handles on one database path in the process share one open store. Every method may be called
// from any thread. Failures are thrown as QuorvFSException (Db with the store's message nested, Encoding
// with the EncodingError nested, Bug, MetaDbVersionMismatch).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorv-fs/src/quorv/meta/busy.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"

namespace quorv::fs {

enum class MetaDbVersion : std::uint32_t { V1 = 0, V2 = 1 };
// "QUORV MetaDb|v1", "QUORV MetaDb|v2"
std::string_view to_string(MetaDbVersion version);
inline constexpr MetaDbVersion kExpectedMetaDbVersion = MetaDbVersion::V1;

// The trees of the store. "names" and "objects" are the names index, both ways: "names" maps a
// store-relative path to its object's inode number (8 bytes big-endian), "objects" has the key inode
// number (8 bytes big-endian) followed by the path, and an empty value.
enum class Tree { Default, Inodes, Stats, Sus, Bzq, BadActor, Names, Objects };
// "default", "inodes", "stats", "sus", "bzq", "bad_actor", "names", "objects"
std::string_view tree_name(Tree tree);

// Name of the version key in the default tree and of the statistics key in "stats".
inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kLatestStatsKey = "latest";
// Key in the default tree, present once the names index holds the names of every linked file.
inline constexpr std::string_view kNamesIndexedKey = "names_indexed";

// i64 from exactly 8 big-endian bytes; other lengths throw Bug "could not convert slice to array".
std::int64_t ivec_to_i64(ByteView bytes);
Bytes i64_to_ivec(std::int64_t value);
// The bytes as a path; not UTF-8 gives the empty path.
std::filesystem::path ivec_to_path(ByteView bytes);

class Store;  // the shared open database

class MetaDb {
 public:
  // Opens (or creates) the database directory `path` (created 0700, its files 0600). Writes the version
  // record when absent, refuses another version, and clears the busy counters.
  static MetaDb open(const std::filesystem::path& path);

  MetaDb(const MetaDb& other);
  MetaDb& operator=(const MetaDb& other);
  MetaDb(MetaDb&&) noexcept;
  MetaDb& operator=(MetaDb&&) noexcept;
  // SQLite checkpoints the log by itself, and once more when the last handle closes the store.
  ~MetaDb();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Raw value under `key` in "stats" (used with "latest").
  std::optional<Bytes> get_stats(std::string_view key) const;
  // The record of `path` (store-relative) and classifier `name`.
  std::optional<OpMetric> get_op_metric(std::string_view path, std::string_view name) const;
  // Stores `metric` under its key and returns the record it replaced (committed; SQLite checkpoints).
  std::optional<OpMetric> set_op_metric(const OpMetric& metric);
  // Stores `sus` under its key in "sus" (no flush).
  void record_sus(const Sus& sus);
  std::optional<Sus> get_sus(std::string_view path, std::string_view name) const;
  // Moves the records and indexed names of `old_path` and of everything below it to `new_path`. The
  // records keep what they say (the path and checkpoint of the classification they hold): a rename does
  // not move a file's clean point past a write that was not judged yet.
  void rename_metrics(std::string_view old_path, std::string_view new_path);
  // Stores `metric` as the record of `path` (store-relative), whatever path the record itself names.
  void put_op_metric(std::string_view path, const OpMetric& metric);
  // Removes the records of exactly `path` (its metric and suspicion records, every classifier).
  void forget_records(std::string_view path);
  // The records of exactly `from` go to `to`, another name of the same file: per classifier, the newer
  // metric record (by checkpoint) and `to`'s suspicion record unless it has none. `from` keeps none.
  void merge_records(std::string_view from, std::string_view to);

  // The names index: the names (store-relative) under which the file system knows a store object by its
  // inode number: those its records were written under, and links and renames made through the mount.
  // So the names of a file are found without a walk of the store. A name may be stale (removed or given
  // to another object behind the mount): callers check that it still names the object.
  void index_name(std::uint64_t ino, std::string_view path);
  void unindex_name(std::string_view path);
  std::vector<std::string> indexed_names(std::uint64_t ino) const;
  // Whether the names of the store's linked files were put into the index (a database made before the
  // index existed has none of them); set once they were.
  bool names_indexed() const;
  void set_names_indexed();
  // Whether a busy counter of `path` itself or of a path below it is held. Never throws.
  bool is_pinned(std::string_view path) const;
  // The busy counters shared by every handle on this database (in memory).
  BusyPaths& busy() const;

  // Makes the store's committed writes durable.
  void flush() const;

  // Raw tree access.
  std::optional<Bytes> get(Tree tree, std::string_view key) const;
  void insert(Tree tree, std::string_view key, ByteView value);
  void remove(Tree tree, std::string_view key);
  // Entries whose key starts with `prefix`, in key order.
  std::vector<std::pair<std::string, Bytes>> scan_prefix(Tree tree, std::string_view prefix) const;

  std::shared_ptr<Store> store() const noexcept { return store_; }

 private:
  MetaDb(std::filesystem::path path, std::shared_ptr<Store> store);
  std::filesystem::path path_;
  std::shared_ptr<Store> store_;
};

// One hold on the busy counter of a path (FUSE form, raw bytes), in memory: taking it marks the path busy,
// the end of life gives it back. The hold follows renames of its path (path()) and learns of its removal
// (dropped()). Move-only: a hold is given back exactly once, by its holder.
// Not a semaphore (nothing ever waits on it): the name is fixed; it is a counted busy mark.
class Semaphore {
 public:
  Semaphore(std::string_view path, const MetaDb& db);
  Semaphore(Semaphore&& other) noexcept;
  Semaphore& operator=(Semaphore&& other) noexcept;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Gives the hold back now (the destructor then does nothing).
  void release();
  // The path's current name (empty after release).
  std::string path() const;
  // The path was removed or replaced since the hold was taken (true after release).
  bool dropped() const;
  // The file was renamed over another one since: it is judged as that one's rewrite by another task.
  bool superseded() const;
  // Runs `f` with the current name, serialised with renames of it; false when dropped (f not run),
  // unless `even_dropped` (f gets the last name).
  bool with_path(const std::function<void(const std::string&)>& f, bool even_dropped = false) const;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<BusyPaths::Hold> hold_;
};

}  // namespace quorv::fs
