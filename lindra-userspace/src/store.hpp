// The data of one user-space lindra file system, kept in a directory named by its UUID:
//   lindra.db       SQLite (WAL): the checkpoint table (two copies) and the tree as versioned rows
//   objects/<id>    file contents in pieces; a piece that a checkpoint names is never changed again
//   lock            held (flock) by the read-write daemon
//
// Every row of the tree (an inode, a directory entry, a piece of a file) is valid from checkpoint
// `first` to checkpoint `last`; the live tree is made of the rows whose `last` is kLive and becomes
// checkpoint `live` at the next checkpoint. A checkpoint is one transaction: it records the checksums
// of the pieces written since the previous one, adds its row to the table and moves `live` on. Its
// cost is what changed, not the size of the tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorv::lindrad {

constexpr std::uint64_t kRootIno = 1;
constexpr std::uint32_t kBlockSize = 4096;
// File content is kept in pieces of this size, each its own object, so that copy on write after a
// checkpoint copies at most one piece per place written.
constexpr std::uint64_t kChunkSize = 1 << 20;
constexpr const char* kMarkerName = ".lindra";
// `last` of a row that the live tree still holds.
constexpr std::uint64_t kLive = 1ull << 62;
// The largest file: its table of pieces costs 64 bytes per MiB of its size in memory (256 MiB at most).
constexpr std::uint64_t kMaxFileSize = 1ull << 42;
// The log of lindra.db is copied back into the database once it holds this many pages, and written
// from its start again after that: its file grows to about this size once (some 1 MiB), then stays.
constexpr std::uint64_t kLogPages = 256;

// Pieces that hold bytes [0, size) of a file.
constexpr std::uint64_t pieces_for(std::uint64_t size) { return size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0); }

struct Chunk {
  std::uint64_t id = 0;      // object id, 0 for a hole
  bool frozen = true;        // the object belongs to a checkpoint: never written again, crc and length known
  std::uint32_t crc = 0;     // frozen: CRC-32 of the object's bytes
  std::uint64_t length = 0;  // frozen: the object's size

  // Run time only.
  bool verified = false;      // frozen: checked against crc by this daemon
  std::uint32_t run_crc = 0;  // written: CRC-32 of bytes [0, run_len) when they were written in order
  std::uint64_t run_len = 0;
  bool run_ok = true;
  std::uint64_t changed = 0;  // written: the daemon's write count at its last change
  bool synced = false;        // written: on stable storage as it was after that change
};

struct Node {
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t nlink = 0;  // derived from the entries when a tree is loaded
  std::uint64_t rdev = 0;
  std::uint64_t size = 0;
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
  std::vector<Chunk> chunks;                     // content of a regular file, piece k at byte k * kChunkSize
  std::string target;                            // symbolic link target
  std::map<std::string, std::uint64_t> entries;  // directory entries without "." and ".."
  std::uint64_t parent = 0;                      // a directory's parent (the root is its own)
  bool damaged = false;  // a row of it (or, for a directory, of its entries) failed its checks: answers EIO

  // Run-time state of the daemon, not stored.
  int fd = -1;  // open descriptor of the object of piece fd_chunk
  std::size_t fd_chunk = 0;
  bool fd_writable = false;
  std::uint64_t lookups = 0;       // kernel references
  std::uint32_t opens = 0;         // open handles
  std::uint32_t direct_opens = 0;  // of them, handles whose writes and reads bypass the page cache
  bool cache_stale = false;        // written past the page cache since a cached open last dropped it

  bool is_dir() const { return S_ISDIR(mode); }
};

// A row of a tree that failed its checks, and the inode that answers EIO for it (0: none of the tree).
struct RowDamage {
  std::uint64_t ino = 0;
  std::string what;  // "an entry of directory 12 fails its checksum"
};

struct Tree {
  std::uint64_t cno = 0;  // checkpoint this tree is (the live tree: the number it will become)
  std::unordered_map<std::uint64_t, Node> nodes;
  std::vector<std::uint64_t> loose;  // stored inodes that no entry names (left out of nodes)
  // Damaged rows. The rest of the tree is served; with damage, nothing is dropped as loose (an inode
  // may look unnamed only because the entry naming it is damaged).
  std::vector<RowDamage> damage;
};

struct CheckpointRecord {
  std::uint64_t cno = 0;
  bool snapshot = false;
  std::uint64_t create = 0;    // seconds since the epoch
  std::uint64_t nblk_inc = 0;  // blocks written since the previous checkpoint
  std::uint64_t inodes = 0;    // inodes of the tree
  std::uint64_t blocks = 0;    // blocks the file system holds at this checkpoint
};

// What loading the checkpoint table found: the good records, and a line for each damaged one.
struct TableState {
  std::vector<CheckpointRecord> records;  // by number
  std::vector<std::uint64_t> damaged;     // numbers whose two copies are both damaged
  std::vector<std::string> notes;         // what was found (and repaired)
};

std::uint64_t blocks_of(std::uint64_t bytes);
std::uint32_t crc32_of(std::uint32_t crc, const void* data, std::size_t len);

// The versioned tables of lindra.db behind one connection (used by one thread at a time).
class Store {
 public:
  // Creates lindra.db in dir with checkpoint 1: an empty root (owned by uid/gid) holding ".lindra".
  static void create(const std::string& dir, std::uint32_t uid, std::uint32_t gid);

  Store(const std::string& dir, bool read_only);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The number the live tree becomes at the next checkpoint.
  std::uint64_t live() const { return live_; }
  std::uint64_t next_ino() const { return next_ino_; }
  std::uint64_t next_object() const { return next_object_; }

  // Reads both copies of the table; a copy whose checksum fails is repaired from the other (read-write
  // only). Records damaged in both copies are left out and named.
  TableState load_table();
  // The tree of checkpoint cno, or the live tree (nullopt). A row that fails its checksum or cannot be
  // true marks what it describes damaged (Tree::damage); only a failing database throws.
  Tree load_tree(std::optional<std::uint64_t> cno);
  // Whether any row changed since the last checkpoint.
  bool changed();
  // Room on the host that the log may still take before it is written from its start again: the log
  // at its working size (kLogPages and the transaction that passes them) less its file now.
  std::uint64_t log_room() const;
  // Every object id that a row names.
  std::set<std::uint64_t> named_objects();

  // Transactions: writes below happen inside one. durable: the commit is on stable storage when it
  // returns (a checkpoint); otherwise it survives a crash of the process, not of the machine.
  void begin(bool durable);
  void commit();
  // Undoes the open transaction (and the counters it moved).
  void rollback();

  // Ids handed out by the daemon: reserves them in batches so that no id is handed out twice.
  std::uint64_t take_ino();
  std::uint64_t take_object();

  void put_node(const Node& n);
  void drop_node(std::uint64_t ino);  // the node and all its pieces
  void put_entry(std::uint64_t dir, const std::string& name, std::uint64_t child);
  void drop_entry(std::uint64_t dir, const std::string& name);
  void put_piece(std::uint64_t ino, std::uint64_t idx, const Chunk& c);
  void drop_piece(std::uint64_t ino, std::uint64_t idx);
  // Records the checksum and length of a piece written since the last checkpoint.
  void freeze_piece(std::uint64_t ino, std::uint64_t idx, const Chunk& c);
  // Adds the record of checkpoint live() (both copies) and moves live() on.
  void add_checkpoint(const CheckpointRecord& r);
  void set_snapshot(const CheckpointRecord& r);
  // Removes checkpoint cno and the rows that only it held (prev, next: the neighbouring checkpoints
  // that remain, 0 for none before). Returns the objects that no row names any more.
  std::vector<std::uint64_t> delete_checkpoint(std::uint64_t cno, std::uint64_t prev, std::uint64_t next);

  // Test hook: changes a stored field of a checkpoint record without its checksum (damage), in the
  // first copy or in both.
  static void damage_record_for_test(const std::string& dir, std::uint64_t cno, bool both);

 private:
  sqlite3_stmt* stmt(const char* sql);
  void exec(const char* sql);
  // Ends the live version of a row at the last checkpoint, or drops it when it is younger.
  void end_row(const char* end_sql, const char* drop_sql, std::uint64_t a, std::uint64_t b, const std::string* name);
  void drop_node_row(std::uint64_t ino);
  void save_counters();
  void in_txn() const;  // throws unless a transaction is open

  sqlite3* db_ = nullptr;
  bool ro_;
  std::string log_path_;
  std::uint64_t page_size_ = 4096;
  std::uint64_t live_ = 0;
  std::uint64_t next_ino_ = 0;
  std::uint64_t next_object_ = 0;
  std::uint64_t reserved_ino_ = 0;  // ids below these are reserved in the database
  std::uint64_t reserved_object_ = 0;
  bool durable_ = false;
  bool txn_ = false;
  // Restored by rollback.
  std::uint64_t saved_live_ = 0;
  std::uint64_t saved_reserved_ino_ = 0;
  std::uint64_t saved_reserved_object_ = 0;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

// Paths of one data directory.
class DataDir {
 public:
  explicit DataDir(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::string db_path() const { return path_ + "/lindra.db"; }
  std::string objects_dir() const { return path_ + "/objects"; }
  std::string object_path(std::uint64_t id) const;
  std::string lock_path() const { return path_ + "/lock"; }
  std::string ro_lock_path(std::uint64_t cno) const { return path_ + "/ro-" + std::to_string(cno) + ".lock"; }

  // Creates the directory with checkpoint 1; removes what it made when a step fails.
  static void create(const std::string& path, std::uint32_t uid, std::uint32_t gid);

  // Object files that no row names (left by a crash or a failed request) are removed; returns the
  // blocks still held (objects and database).
  std::uint64_t sweep(const std::set<std::uint64_t>& named) const;

 private:
  std::string path_;
};

// For the message of a store that cannot be mounted: which checkpoints of the data directory can still
// be read (record and tree), newest first, snapshots marked; tries for a bounded time.
std::string readable_checkpoints(const std::string& dir);

// The data directory of the file system with this UUID under the data root.
std::string data_dir_for(const std::string& uuid_text);

}  // namespace quorv::lindrad
