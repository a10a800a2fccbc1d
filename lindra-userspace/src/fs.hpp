// lindrad's file system: the live tree of a data directory (or one snapshot, read-only) served over
// the libfuse3 low-level API, with checkpoints and the lindra ioctl commands.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lindra-userspace/src/store.hpp"

namespace quorv::lindrad {

struct Geometry {
  std::uint64_t nsegments = 0;
  std::uint32_t blocks_per_segment = 2048;
};

class FileSystem {
 public:
  // Read-write on the newest checkpoint (cno unset), or read-only on snapshot *cno.
  FileSystem(DataDir dir, std::optional<std::uint64_t> cno, Geometry geometry);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  static const fuse_lowlevel_ops& operations();

  bool read_only() const { return ro_; }
  // What loading the store found that the user should hear about (damaged checkpoints, repairs).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Makes a checkpoint when the tree changed since the last one; returns the newest number.
  std::uint64_t sync();
  // Answers the kernel's requests until the file system is unmounted or the session ends.
  int serve(fuse_session* se);
  // Starts and stops the thread that checkpoints a changed tree every interval.
  void start_timer(double interval_seconds);
  void stop_timer();

  // Handlers (public for the C trampolines).
  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void forget(fuse_ino_t ino, std::uint64_t n);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set);
  void readlink(fuse_req_t req, fuse_ino_t ino);
  void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
  void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  void symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
  void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned flags);
  void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  // How an open of n is answered: write-only opens bypass the page cache (see fs.cpp).
  void set_open_mode(Node& n, fuse_file_info* fi);
  void opened(Node& n, const fuse_file_info* fi);
  void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off);
  void write(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size, off_t off);
  void flush(fuse_req_t req);
  void release(fuse_req_t req, fuse_ino_t ino, const fuse_file_info* fi);
  void fsync(fuse_req_t req);
  void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void readdir(fuse_req_t req, std::size_t size, off_t off, fuse_file_info* fi);
  void releasedir(fuse_req_t req, fuse_file_info* fi);
  void statfs(fuse_req_t req);
  void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  void ioctl(fuse_req_t req, unsigned int cmd, void* arg, unsigned flags, const void* in_buf, std::size_t in_bufsz,
             std::size_t out_bufsz);

  // Largest record count one GET_CPINFO answers.
  static constexpr std::uint32_t kMaxRecords = 4096;

 private:
  class Txn;
  Node& node(fuse_ino_t ino);
  Node& dir_node(fuse_ino_t ino);
  Node* child(const Node& dir, const char* name);
  void reply_entry(fuse_req_t req, Node& n);
  // The checks of a new name in parent (before its transaction): the name, the directory, room.
  void check_new_name(fuse_ino_t parent, const char* name);
  // Adds the name and its new inode to the open transaction, after check_new_name.
  Node& make_node(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void check_writable() const;
  void touch_dir(Node& dir);
  // Writes a changed inode in the open transaction (an inode no entry names is not stored).
  void save(const Node& n);
  // Marks an inode whose size or times changed outside a transaction; written by the next one.
  void defer(Node& n);
  void flush_deferred();
  void drop_entry(Node& dir, const std::string& name);
  void unlinked(Node& n);
  void maybe_drop(std::uint64_t ino);
  void remove_objects_later(const Node& n, std::size_t from);
  void purge_objects();
  void close_fd(Node& n);
  int chunk_fd(Node& n, std::size_t k);
  int writable_chunk(Node& n, std::size_t k, bool keep_content);
  void verify_chunk(Node& n, std::size_t k, int fd);
  void set_size(Node& n, std::uint64_t size);
  // Clears set-user-ID and set-group-ID after a write by a writer without CAP_FSETID; true if it did.
  bool kill_suid_sgid(fuse_req_t req, Node& n);
  bool is_ancestor(std::uint64_t ancestor, std::uint64_t ino) const;
  // True when the directory lies in the records area at the root (see kRecordsArea).
  bool in_records_area(const Node& dir) const;
  // The same for any node: a directory by its place, a file when it was reached through the area.
  bool in_records_area(fuse_ino_t ino, const Node& n) const;
  // Answers ENOSPC unless `bytes` more leave the reserve of the host file system free (half of it for
  // the records area). Every request that adds rows or data checks it; removals and checkpoints do not.
  void check_room(bool records, std::uint64_t bytes = 0) const;
  std::string path_of(std::uint64_t ino) const;
  // Names each damaged row of the loaded tree in the log and syslog, and adds one warning line.
  void report_damage(const std::string& tree);
  void reload_after_failure();
  std::uint64_t checkpoint_locked();
  // fdatasync of these objects (and fsync of objects/), side by side. With skipped, objects that
  // cannot be opened (removed meanwhile) are passed over and named there.
  void sync_objects(const std::vector<std::uint64_t>& ids, bool with_dir, std::set<std::uint64_t>* skipped);
  // Syncs the objects written since the last checkpoint without holding the lock (before one).
  void presync();
  std::vector<CheckpointRecord> table_for_query();
  void ioctl_cpinfo(fuse_req_t req, void* arg);
  void change_cpmode(std::uint64_t cno, std::uint32_t mode);
  void delete_checkpoint(std::uint64_t cno);

  mutable std::mutex mu_;
  DataDir dir_;
  bool ro_;
  Geometry geometry_;
  std::unique_ptr<Store> store_;
  Tree tree_;
  std::vector<CheckpointRecord> table_;
  std::vector<std::string> warnings_;
  std::uint64_t stored_blocks_ = 0;
  bool dirty_ = false;                     // changed since the last checkpoint
  bool broken_ = false;                    // the tree in memory could not be read back after a failure
  std::set<std::uint64_t> deferred_;       // inodes to write at the next transaction
  std::set<std::uint64_t> records_files_;  // files reached through the records area
  std::set<std::pair<std::uint64_t, std::size_t>> written_;  // pieces written since the last checkpoint
  std::vector<std::uint64_t> created_;  // objects made by the open transaction (removed if it fails)
  std::vector<std::uint64_t> doomed_;   // objects to remove once the open transaction is committed
  bool in_txn_ = false;
  std::uint64_t write_gen_ = 0;       // changes of pieces so far (Chunk::changed)
  std::uint64_t objects_gen_ = 0;     // object files made or removed so far
  std::uint64_t objects_synced_ = 0;  // objects_gen_ when the last completed sync of objects/ began
  int presync_err_ = 0;               // a failure of the last presync, for the next checkpoint
  int objects_fd_ = -1;
  fuse_session* se_ = nullptr;
  std::uint32_t write_flags_ = 0;  // write_flags of the WRITE request being handled
  int ro_lock_fd_ = -1;

  std::thread timer_;
  std::condition_variable timer_cv_;
  bool stopping_ = false;
};

}  // namespace quorv::lindrad
