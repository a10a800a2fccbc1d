// The data of one user-space lindra file system, kept in a directory named by its UUID:
//   checkpoints     the checkpoint table (written atomically)
//   cp/<cno>        the tree of each checkpoint: every inode with its metadata and entries
//   objects/<id>    file contents; an object that a checkpoint names is never changed again
//   lock            held (flock) by the read-write daemon
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorv::lindrad {

constexpr std::uint64_t kRootIno = 1;
constexpr std::uint32_t kBlockSize = 4096;
// File content is kept in pieces of this size, each its own object, so that copy on write after a
// checkpoint copies at most one piece per place written.
constexpr std::uint64_t kChunkSize = 1 << 20;
constexpr const char* kMarkerName = ".lindra";

struct Chunk {
  std::uint64_t id = 0;  // object id, 0 for a hole
  bool frozen = true;    // run time: the object belongs to a checkpoint and is never written again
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
  std::vector<Chunk> chunks;  // content of a regular file, piece k at byte k * kChunkSize
  std::string target;        // symbolic link target
  std::map<std::string, std::uint64_t> entries;  // directory entries without "." and ".."
  std::uint64_t parent = 0;  // a directory's parent (the root is its own)

  // Run-time state of the daemon, not stored.
  int fd = -1;               // open descriptor of the object of piece fd_chunk
  std::size_t fd_chunk = 0;
  bool fd_writable = false;
  std::uint64_t lookups = 0; // kernel references
  std::uint32_t opens = 0;   // open handles

  bool is_dir() const { return S_ISDIR(mode); }
};

struct Tree {
  std::uint64_t cno = 0;          // checkpoint this tree was saved as
  std::uint64_t next_ino = 2;     // next inode number to hand out
  std::uint64_t next_object = 1;  // next object id to hand out
  std::unordered_map<std::uint64_t, Node> nodes;
};

// The inodes reachable from the root, parents before children.
std::vector<const Node*> reachable(const Tree& tree);
// Encodes the inodes reachable from the root (the tree of a checkpoint).
std::vector<std::uint8_t> encode_tree(const Tree& tree);
// Decodes and checks a tree: every entry names an inode, the root is a directory, links are counted.
Tree decode_tree(const std::vector<std::uint8_t>& data);

struct CheckpointRecord {
  std::uint64_t cno = 0;
  bool snapshot = false;
  std::uint64_t create = 0;      // seconds since the epoch
  std::uint64_t nblk_inc = 0;    // blocks written since the previous checkpoint
  std::uint64_t inodes = 0;      // inodes of the tree
  std::uint64_t blocks = 0;      // blocks the file system holds at this checkpoint
};

std::vector<std::uint8_t> encode_table(const std::vector<CheckpointRecord>& table);
std::vector<CheckpointRecord> decode_table(const std::vector<std::uint8_t>& data);

std::uint64_t blocks_of(std::uint64_t bytes);

// Paths and stored files of one data directory.
class DataDir {
 public:
  explicit DataDir(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::string table_path() const { return path_ + "/checkpoints"; }
  std::string cp_dir() const { return path_ + "/cp"; }
  std::string cp_path(std::uint64_t cno) const { return cp_dir() + "/" + std::to_string(cno); }
  std::string objects_dir() const { return path_ + "/objects"; }
  std::string object_path(std::uint64_t id) const;
  std::string lock_path() const { return path_ + "/lock"; }
  std::string ro_lock_path(std::uint64_t cno) const { return path_ + "/ro-" + std::to_string(cno) + ".lock"; }

  std::vector<CheckpointRecord> load_table() const;
  void save_table(const std::vector<CheckpointRecord>& table) const;
  Tree load_tree(std::uint64_t cno) const;
  // Writes the tree of checkpoint cno atomically; returns the bytes written.
  std::uint64_t save_tree(const Tree& tree, std::uint64_t cno) const;

  // Creates the directory with checkpoint 1: an empty root (owned by uid/gid) holding ".lindra".
  static void create(const std::string& path, std::uint32_t uid, std::uint32_t gid);

  // Removes what a crash can leave behind: trees not in the table, objects newer than the newest
  // checkpoint, temporary files. Returns the blocks still held (objects and trees).
  std::uint64_t recover(const std::vector<CheckpointRecord>& table, const Tree& newest) const;

  // Removes the objects that only checkpoint cno (about to be dropped) holds; prev and next are the
  // trees of its remaining neighbours. Returns the blocks freed.
  std::uint64_t drop_checkpoint_objects(const Tree& dropped, const Tree* prev, const Tree* next) const;

 private:
  std::string path_;
};

// The data directory of the file system with this UUID under the data root.
std::string data_dir_for(const std::string& uuid_text);

}  // namespace quorv::lindrad
