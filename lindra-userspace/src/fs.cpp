#include "lindra-userspace/src/fs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lindra-userspace/src/common.hpp"
#include "lindra-utils/lib/lindra.h"

namespace quorv::lindrad {

namespace {

// Entries and attributes (also of missing names) stay valid in the kernel this long: every change
// of a tree reaches the daemon through this mount, and the kernel keeps its own view in step with the
// changes it sends; a snapshot never changes.
constexpr double kTimeout = 60.0;
// Free space on the host file system that neither file data nor new rows of the tree (names, nodes,
// new versions of them) ever take, so that removing files and taking checkpoints still work when the
// disk is full (see check_room).
constexpr std::uint64_t kStoreReserve = 2ull << 20;
// The directory at the root where the protection layer above keeps its records (quarantine records,
// its bind lock). What is made or written below it may use half of the reserve, so that a full store
// still takes the records of what filled it.
constexpr const char* kRecordsArea = ".__.quorv.";
// Below the records area, where the layer above keeps the extended attributes of its users' files:
// written on the users' behalf, so it gets no share of the reserve.
constexpr const char* kUsersArea[] = {".root", ".meta"};
constexpr std::size_t kMaxNameLen = 255;
// fh of an open answered with direct I/O.
constexpr std::uint64_t kDirectHandle = 1;

// The head of a FUSE WRITE request as the kernel sends it (the FUSE protocol, 7.31 and later).
struct WireInHeader {
  std::uint32_t len;
  std::uint32_t opcode;
  std::uint64_t unique;
  std::uint64_t nodeid;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t pid;
  std::uint16_t total_extlen;
  std::uint16_t padding;
};
struct WireWriteIn {
  std::uint64_t fh;
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t write_flags;
  std::uint64_t lock_owner;
  std::uint32_t flags;
  std::uint32_t padding;
};
static_assert(sizeof(WireInHeader) == 40 && sizeof(WireWriteIn) == 40);
constexpr std::uint32_t kOpWrite = 16;
// Set by the kernel on a direct write by a writer without CAP_FSETID: the file system clears the
// set-user-ID and set-group-ID bits itself (the kernel does not, as it does for cached writes).
constexpr std::uint32_t kWriteKillSuidgid = 1u << 2;

// write_flags of a WRITE request read into memory; 0 for any other request. Requests are read into
// memory as long as the session does not ask for FUSE_CAP_SPLICE_READ (see op_init).
std::uint32_t write_flags_of(const fuse_buf& buf) {
  if ((buf.flags & FUSE_BUF_IS_FD) || buf.mem == nullptr || buf.size < sizeof(WireInHeader) + sizeof(WireWriteIn))
    return 0;
  WireInHeader h{};
  std::memcpy(&h, buf.mem, sizeof h);
  if (h.opcode != kOpWrite) return 0;
  WireWriteIn w{};
  std::memcpy(&w, static_cast<const char*>(buf.mem) + sizeof h, sizeof w);
  return w.write_flags;
}

// Whether the requester is a member of gid (its group or one of its supplementary groups).
bool in_group(fuse_req_t req, gid_t gid) {
  if (fuse_req_ctx(req)->gid == gid) return true;
  std::vector<gid_t> groups(64);
  int n = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
  if (n > static_cast<int>(groups.size())) {
    groups.resize(static_cast<std::size_t>(n));
    n = fuse_req_getgroups(req, n, groups.data());
  }
  if (n <= 0) return false;
  groups.resize(std::min(groups.size(), static_cast<std::size_t>(n)));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// A failed request: the errno to answer.
struct Fail {
  int err;
};

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

struct stat to_stat(const Node& n) {
  struct stat st {};
  st.st_ino = n.ino;
  st.st_mode = n.mode;
  st.st_nlink = n.nlink;
  st.st_uid = n.uid;
  st.st_gid = n.gid;
  st.st_rdev = n.rdev;
  st.st_size = static_cast<off_t>(S_ISLNK(n.mode) ? n.target.size() : n.size);
  st.st_blksize = kBlockSize;
  st.st_blocks = static_cast<blkcnt_t>(blocks_of(n.size) * (kBlockSize / 512));
  st.st_atim = n.atime;
  st.st_mtim = n.mtime;
  st.st_ctim = n.ctime;
  return st;
}

FileSystem* fs_of(fuse_req_t req) { return static_cast<FileSystem*>(fuse_req_userdata(req)); }

// Runs a handler, answering its failure as an errno (nothing throws into libfuse).
template <typename F>
void guarded(fuse_req_t req, F&& f) {
  try {
    f();
  } catch (const Fail& e) {
    fuse_reply_err(req, e.err);
  } catch (const LindraException& e) {
    std::fprintf(stderr, "lindrad: %s\n", e.what());
    fuse_reply_err(req, e.error_number() != 0 ? e.error_number() : EIO);
  } catch (const std::bad_alloc&) {
    fuse_reply_err(req, ENOMEM);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lindrad: %s\n", e.what());
    fuse_reply_err(req, EIO);
  }
}

struct DirHandle {
  struct Item {
    std::string name;
    std::uint64_t ino;
    mode_t mode;
  };
  std::vector<Item> items;
  bool damaged = false;  // readdir answers EIO (opendir succeeds, so that a damaged root still takes ioctls)
};

void check_name(const char* name) {
  std::size_t len = std::strlen(name);
  if (len > kMaxNameLen) throw Fail{ENAMETOOLONG};
  if (len == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) throw Fail{EINVAL};
}

// Copies len bytes between this process and the requester's memory; false on any failure or short copy.
bool copy_from_caller(pid_t pid, void* local, const void* remote, std::size_t len) {
  iovec l{local, len};
  iovec r{const_cast<void*>(remote), len};
  return ::process_vm_readv(pid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(len);
}

bool copy_to_caller(pid_t pid, std::uint64_t remote, const void* local, std::size_t len) {
  if (len == 0) return true;
  iovec l{const_cast<void*>(local), len};
  iovec r{reinterpret_cast<void*>(static_cast<std::uintptr_t>(remote)), len};
  return ::process_vm_writev(pid, &l, 1, &r, 1, 0) == static_cast<ssize_t>(len);
}

// A fault that the tests inject: LINDRAD_FAULTS names a file whose lines read "<point> <errno name>"
// (points: object-create, object-write, checkpoint; checkpoint-crash kills the daemon in the middle of
// a checkpoint). Unset outside the tests: one getenv per daemon.
int injected(const char* point) {
  static const char* file = std::getenv("LINDRAD_FAULTS");
  if (file == nullptr || *file == '\0') return 0;
  std::FILE* f = std::fopen(file, "re");
  if (f == nullptr) return 0;
  char where[64], err[32];
  int found = 0;
  while (found == 0 && std::fscanf(f, "%63s %31s", where, err) == 2) {
    if (std::strcmp(where, point) != 0) continue;
    if (std::strcmp(err, "ENOSPC") == 0)
      found = ENOSPC;
    else if (std::strcmp(err, "EMFILE") == 0)
      found = EMFILE;
    else if (std::strcmp(err, "EIO") == 0)
      found = EIO;
    else if (std::strcmp(err, "ENOMEM") == 0)
      found = ENOMEM;
  }
  std::fclose(f);
  return found;
}

// What one READ answers: ranges of piece objects (through descriptors of its own, so that the reply
// can be sent without the file system's lock) and runs of zeros, in order.
class ReadPlan {
 public:
  ReadPlan() = default;
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;
  ~ReadPlan() {
    for (int fd : fds_) ::close(fd);
  }
  void add_file(int fd, std::uint64_t pos, std::size_t len) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw Fail{errno};
    fds_.push_back(own);
    fuse_buf b{};
    b.size = len;
    b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    b.fd = own;
    b.pos = static_cast<off_t>(pos);
    add(b);
  }
  void add_zeros(std::size_t len) {
    static const std::vector<char> zeros(kChunkSize);
    fuse_buf b{};
    b.size = len;
    b.mem = const_cast<char*>(zeros.data());
    add(b);
  }
  fuse_bufvec* bufs() {
    if (bufs_.empty()) add_zeros(0);
    vec_.resize(sizeof(fuse_bufvec) + bufs_.size() * sizeof(fuse_buf));
    auto* v = reinterpret_cast<fuse_bufvec*>(vec_.data());
    v->count = bufs_.size();
    v->idx = 0;
    v->off = 0;
    std::memcpy(v->buf, bufs_.data(), bufs_.size() * sizeof(fuse_buf));
    return v;
  }

 private:
  void add(const fuse_buf& b) { bufs_.push_back(b); }
  std::vector<int> fds_;
  std::vector<fuse_buf> bufs_;
  std::vector<unsigned char> vec_;  // a fuse_bufvec with bufs_.size() entries
};

// Reports a problem with the stored data on the daemon's standard error and to syslog.
void complain(const std::string& msg) {
  std::fprintf(stderr, "lindrad: %s\n", msg.c_str());
  ::syslog(LOG_ERR, "%s", msg.c_str());
}

}  // namespace

// A transaction of the store around one request: committed by commit(); otherwise undone, together
// with the objects it made, and the tree is read back from the store.
class FileSystem::Txn {
 public:
  explicit Txn(FileSystem& fs, bool durable = false) : fs_(fs) {
    fs_.flush_deferred();
    fs_.store_->begin(durable);
    fs_.in_txn_ = true;
  }
  ~Txn() {
    if (!done_) abort();
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  void commit() {
    fs_.store_->commit();
    done_ = true;
    fs_.in_txn_ = false;
    fs_.created_.clear();
    fs_.purge_objects();
  }

 private:
  void abort() {
    fs_.store_->rollback();
    fs_.in_txn_ = false;
    for (std::uint64_t id : fs_.created_) ::unlink(fs_.dir_.object_path(id).c_str());
    fs_.created_.clear();
    fs_.doomed_.clear();
    fs_.reload_after_failure();
  }

  FileSystem& fs_;
  bool done_ = false;
};

FileSystem::FileSystem(DataDir dir, std::optional<std::uint64_t> cno, Geometry geometry)
    : dir_(std::move(dir)), ro_(cno.has_value()), geometry_(geometry) {
  store_ = std::make_unique<Store>(dir_.path(), ro_);
  TableState table = store_->load_table();
  warnings_ = table.notes;
  table_ = table.records;
  if (ro_) {
    auto damaged = std::find(table.damaged.begin(), table.damaged.end(), *cno);
    if (damaged != table.damaged.end())
      throw LindraException(LindraError::Corrupt, "checkpoint " + std::to_string(*cno) + " is damaged", EIO);
    auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& r) { return r.cno == *cno; });
    if (it == table_.end())
      throw LindraException(LindraError::NotFound, "checkpoint " + std::to_string(*cno) + " does not exist", ENOENT);
    // Hold the snapshot while it is mounted: CHANGE_CPMODE of the live daemon refuses to drop it.
    ro_lock_fd_ = ::open(dir_.ro_lock_path(*cno).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (ro_lock_fd_ < 0) throw_errno("open " + dir_.ro_lock_path(*cno), errno);
    ::flock(ro_lock_fd_, LOCK_SH);
    // Read again under the lock: the mode may have changed meanwhile.
    table_ = store_->load_table().records;
    it = std::find_if(table_.begin(), table_.end(), [&](const auto& r) { return r.cno == *cno; });
    if (it == table_.end() || !it->snapshot)
      throw LindraException(LindraError::Invalid, "checkpoint " + std::to_string(*cno) + " is not a snapshot", EINVAL);
    tree_ = store_->load_tree(*cno);
    report_damage("checkpoint " + std::to_string(*cno));
  } else {
    if (table_.empty()) throw LindraException(LindraError::Corrupt, "no checkpoint left in " + dir_.path(), EIO);
    tree_ = store_->load_tree(std::nullopt);
    report_damage("the live tree");
    // Inodes a crash left without a name (removed while open) go now, with their pieces.
    if (!tree_.loose.empty()) {
      store_->begin(false);
      try {
        for (std::uint64_t ino : tree_.loose) store_->drop_node(ino);
        store_->commit();
      } catch (...) {
        store_->rollback();
        throw;
      }
    }
    // Pieces written since the last checkpoint, and objects that no row names.
    for (auto& [ino, n] : tree_.nodes)
      for (std::size_t k = 0; k < n.chunks.size(); ++k)
        if (n.chunks[k].id != 0 && !n.chunks[k].frozen) {
          n.chunks[k].run_ok = false;
          written_.emplace(ino, k);
        }
    // Block counts follow the checkpoint table: what a crash leaked was never counted.
    dir_.sweep(store_->named_objects());
    stored_blocks_ = table_.back().blocks;
    dirty_ = store_->changed();
  }
  tree_.nodes.at(kRootIno).lookups = 1;
  objects_fd_ = ::open(dir_.objects_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (objects_fd_ < 0) throw_errno("open " + dir_.objects_dir(), errno);
}

FileSystem::~FileSystem() {
  stop_timer();
  for (auto& [ino, n] : tree_.nodes)
    if (n.fd >= 0) ::close(n.fd);
  if (objects_fd_ >= 0) ::close(objects_fd_);
  if (ro_lock_fd_ >= 0) ::close(ro_lock_fd_);
}

// ---- the store ----

void FileSystem::save(const Node& n) {
  dirty_ = true;
  if (n.nlink == 0 && n.ino != kRootIno) return;
  store_->put_node(n);
  deferred_.erase(n.ino);
}

void FileSystem::defer(Node& n) {
  if (n.nlink == 0 && n.ino != kRootIno) return;
  deferred_.insert(n.ino);
  dirty_ = true;
}

void FileSystem::flush_deferred() {
  if (deferred_.empty()) return;
  store_->begin(false);
  try {
    for (std::uint64_t ino : deferred_) {
      auto it = tree_.nodes.find(ino);
      if (it != tree_.nodes.end() && it->second.nlink != 0) store_->put_node(it->second);
    }
    store_->commit();
  } catch (...) {
    store_->rollback();
    throw;
  }
  deferred_.clear();
}

void FileSystem::reload_after_failure() {
  // The store holds what was acknowledged; the kernel's references and open files carry over.
  try {
    Tree fresh = store_->load_tree(std::nullopt);
    for (auto& [ino, old] : tree_.nodes) {
      close_fd(old);
      auto it = fresh.nodes.find(ino);
      if (it == fresh.nodes.end()) {
        if (old.nlink == 0 && (old.lookups != 0 || old.opens != 0)) fresh.nodes.emplace(ino, std::move(old));
        continue;
      }
      Node& n = it->second;
      n.lookups = old.lookups;
      n.opens = old.opens;
      n.direct_opens = old.direct_opens;
      n.cache_stale = old.cache_stale;
      for (std::size_t k = 0; k < n.chunks.size() && k < old.chunks.size(); ++k) {
        if (n.chunks[k].id != old.chunks[k].id) continue;
        n.chunks[k].verified = old.chunks[k].verified;
        n.chunks[k].run_crc = old.chunks[k].run_crc;
        n.chunks[k].run_len = old.chunks[k].run_len;
        n.chunks[k].run_ok = old.chunks[k].run_ok;
      }
    }
    fresh.loose.clear();
    tree_ = std::move(fresh);
    written_.clear();
    for (auto& [ino, n] : tree_.nodes)
      for (std::size_t k = 0; k < n.chunks.size(); ++k)
        if (n.chunks[k].id != 0 && !n.chunks[k].frozen) written_.emplace(ino, k);
    deferred_.clear();
  } catch (const std::exception& e) {
    broken_ = true;
    complain(std::string("cannot read the tree back after a failed change, refusing further requests: ") + e.what());
  }
}

void FileSystem::remove_objects_later(const Node& n, std::size_t from) {
  for (std::size_t k = from; k < n.chunks.size(); ++k) {
    const Chunk& c = n.chunks[k];
    written_.erase({n.ino, k});
    if (c.id != 0 && !c.frozen) doomed_.push_back(c.id);
  }
}

void FileSystem::purge_objects() {
  if (in_txn_) return;
  for (std::uint64_t id : doomed_) {
    ::unlink(dir_.object_path(id).c_str());
    ++objects_gen_;
  }
  doomed_.clear();
}

void FileSystem::report_damage(const std::string& tree) {
  // Each damaged row is named (up to a bound: a path costs a walk of the tree), the first also in the
  // one warning line.
  constexpr std::size_t kNamed = 100;
  const auto& damage = tree_.damage;
  if (damage.empty()) return;
  std::string first;
  for (std::size_t i = 0; i < std::min(damage.size(), kNamed); ++i) {
    std::string line = damage[i].what;
    if (damage[i].ino != 0) line += " (" + path_of(damage[i].ino) + " answers EIO)";
    complain(tree + " is damaged: " + line);
    if (i == 0) first = line;
  }
  if (damage.size() > kNamed)
    complain(tree + " is damaged: " + std::to_string(damage.size() - kNamed) + " more damaged rows");
  if (damage.size() > 1) first += "; " + std::to_string(damage.size() - 1) + " more damaged rows, see lindrad.log";
  warnings_.push_back(tree + " is damaged: " + first);
}

std::string FileSystem::path_of(std::uint64_t ino) const {
  std::string path;
  for (int depth = 0; ino != kRootIno && depth < 4096; ++depth) {
    const Node* parent = nullptr;
    std::string name;
    for (const auto& [pino, p] : tree_.nodes) {
      if (!p.is_dir()) continue;
      for (const auto& [n, c] : p.entries)
        if (c == ino) {
          name = n;
          parent = &p;
          break;
        }
      if (parent != nullptr) break;
    }
    if (parent == nullptr) return path.empty() ? "inode " + std::to_string(ino) : "?" + path;
    path = "/" + name + path;
    ino = parent->ino;
  }
  return path.empty() ? "/" : path;
}

// ---- checkpoints ----

void FileSystem::sync_objects(const std::vector<std::uint64_t>& ids, bool with_dir, std::set<std::uint64_t>* skipped) {
  // The syncs run side by side: a host file system with a journal commits them together, so a
  // checkpoint of many files waits for a few commits instead of one per file.
  constexpr std::size_t kThreads = 8;
  const std::size_t total = ids.size() + (with_dir ? 1 : 0);
  std::atomic<std::size_t> at{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  int open_err = 0;
  std::string what;
  auto work = [&] {
    for (std::size_t i; (i = at.fetch_add(1)) < total;) {
      if (i == ids.size()) {
        if (::fsync(objects_fd_) != 0) failed.store(errno);
        continue;
      }
      int fd = ::openat(objects_fd_, dir_.object_path(ids[i]).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        const int err = errno;
        std::lock_guard lock(mu);
        if (skipped != nullptr) {
          skipped->insert(ids[i]);  // the checkpoint opens it again itself
        } else if (open_err == 0) {
          open_err = err;
          what = "open object " + std::to_string(ids[i]);
        }
        continue;
      }
      if (::fdatasync(fd) != 0) failed.store(errno);
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < std::min(kThreads, total); ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (open_err != 0) throw_errno(what, open_err);
  if (failed.load() != 0) throw_errno("sync " + dir_.objects_dir(), failed.load());
}

std::uint64_t FileSystem::checkpoint_locked() {
  if (ro_ || !dirty_) return table_.back().cno;
  if (broken_) throw Fail{EIO};
  // The pieces written since the last checkpoint: on disk, with their checksums.
  struct Frozen {
    std::uint64_t ino;
    std::size_t k;
    std::uint32_t crc;
    std::uint64_t length;
  };
  std::vector<Frozen> frozen;
  std::vector<std::uint64_t> to_sync;
  std::uint64_t inc = 0;
  std::vector<char> buf;
  for (const auto& [ino, k] : written_) {
    auto it = tree_.nodes.find(ino);
    if (it == tree_.nodes.end() || it->second.nlink == 0 || k >= it->second.chunks.size()) continue;
    Node& n = it->second;
    Chunk& c = n.chunks[k];
    if (c.id == 0 || c.frozen) continue;
    int fd = chunk_fd(n, k);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("stat object of " + path_of(ino), errno);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint32_t crc = c.run_crc;
    if (!c.run_ok || c.run_len != length) {
      crc = crc32_of(0, nullptr, 0);
      buf.resize(kChunkSize);
      for (std::uint64_t pos = 0; pos < length;) {
        ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw_errno("read object of " + path_of(ino), errno);
        if (r == 0) break;
        crc = crc32_of(crc, buf.data(), static_cast<std::size_t>(r));
        pos += static_cast<std::uint64_t>(r);
      }
    }
    frozen.push_back({ino, k, crc, length});
    if (!c.synced) to_sync.push_back(c.id);
    inc += blocks_of(length);
    if (n.opens == 0) close_fd(n);
  }
  if (presync_err_ != 0) {
    // Data the early pass could not write is lost for this checkpoint: said once, as fsync does.
    const int err = presync_err_;
    presync_err_ = 0;
    throw_errno("sync " + dir_.objects_dir(), err);
  }
  const std::uint64_t objects_gen = objects_gen_;
  sync_objects(to_sync, objects_gen != objects_synced_, nullptr);
  objects_synced_ = objects_gen;
  std::uint64_t inodes = 0;
  for (const auto& [ino, n] : tree_.nodes)
    if (n.nlink != 0 || ino == kRootIno) ++inodes;
  CheckpointRecord r;
  r.cno = store_->live();
  r.create = static_cast<std::uint64_t>(now().tv_sec);
  r.nblk_inc = inc + 1;
  r.inodes = inodes;
  r.blocks = stored_blocks_ + r.nblk_inc;
  {
    Txn t(*this, true);
    for (const Frozen& f : frozen) {
      Chunk c = tree_.nodes.at(f.ino).chunks[f.k];
      c.frozen = true;
      c.crc = f.crc;
      c.length = f.length;
      store_->freeze_piece(f.ino, f.k, c);
    }
    if (int err = injected("checkpoint")) throw_errno("checkpoint " + std::to_string(r.cno) + " (injected)", err);
    if (injected("checkpoint-crash") != 0) ::raise(SIGKILL);
    store_->add_checkpoint(r);
    t.commit();
  }
  for (const Frozen& f : frozen) {
    Node& n = tree_.nodes.at(f.ino);
    Chunk& c = n.chunks[f.k];
    c.frozen = true;
    c.crc = f.crc;
    c.length = f.length;
    c.verified = true;
    if (n.fd_writable) close_fd(n);
  }
  written_.clear();
  table_.push_back(r);
  stored_blocks_ = r.blocks;
  dirty_ = false;
  return r.cno;
}

void FileSystem::presync() {
  // Most of a checkpoint's time is the host writing what was written since the last one. This pass
  // does that without the lock, so requests go on meanwhile; the checkpoint then syncs only the
  // pieces changed after it began.
  struct Piece {
    std::uint64_t ino;
    std::size_t k;
    std::uint64_t id;
  };
  std::vector<Piece> pieces;
  std::vector<std::uint64_t> ids;
  std::uint64_t gen = 0, objects_gen = 0;
  {
    std::lock_guard lock(mu_);
    if (ro_ || !dirty_ || broken_) return;
    for (const auto& [ino, k] : written_) {
      auto it = tree_.nodes.find(ino);
      if (it == tree_.nodes.end() || k >= it->second.chunks.size()) continue;
      const Chunk& c = it->second.chunks[k];
      if (c.id == 0 || c.frozen || c.synced) continue;
      pieces.push_back({ino, k, c.id});
      ids.push_back(c.id);
    }
    gen = write_gen_;
    objects_gen = objects_gen_;
  }
  std::set<std::uint64_t> skipped;
  try {
    sync_objects(ids, objects_gen != objects_synced_, &skipped);
  } catch (const LindraException& e) {
    std::lock_guard lock(mu_);
    if (presync_err_ == 0) presync_err_ = e.error_number() != 0 ? e.error_number() : EIO;
    return;
  }
  std::lock_guard lock(mu_);
  for (const Piece& p : pieces) {
    auto it = tree_.nodes.find(p.ino);
    if (it == tree_.nodes.end() || p.k >= it->second.chunks.size()) continue;
    Chunk& c = it->second.chunks[p.k];
    // Changed again after the snapshot above: the checkpoint syncs it once more.
    if (c.id == p.id && !c.frozen && c.changed <= gen && skipped.count(p.id) == 0) c.synced = true;
  }
  objects_synced_ = std::max(objects_synced_, objects_gen);
}

std::uint64_t FileSystem::sync() {
  presync();
  std::lock_guard lock(mu_);
  return checkpoint_locked();
}

int FileSystem::serve(fuse_session* se) {
  // libfuse's own loop, which also hands the handler of a WRITE the request's write_flags.
  se_ = se;
  fuse_buf buf{};
  int res = 0;
  while (!fuse_session_exited(se)) {
    res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR) continue;
    if (res <= 0) break;
    write_flags_ = write_flags_of(buf);
    fuse_session_process_buf(se, &buf);
    write_flags_ = 0;
  }
  std::free(buf.mem);
  fuse_session_reset(se);
  se_ = nullptr;
  return res < 0 ? -res : 0;
}

void FileSystem::start_timer(double interval) {
  if (ro_ || interval <= 0) return;
  timer_ = std::thread([this, interval] {
    auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
    std::unique_lock lock(mu_);
    while (!stopping_) {
      timer_cv_.wait_for(lock, period);
      if (stopping_) break;
      lock.unlock();
      try {
        presync();
      } catch (const std::exception& e) {
        complain(std::string("checkpoint failed: ") + e.what());
      } catch (const Fail&) {}
      lock.lock();
      if (stopping_) break;
      try {
        checkpoint_locked();
      } catch (const std::exception& e) {
        complain(std::string("checkpoint failed: ") + e.what());
      } catch (const Fail&) {}
    }
  });
}

void FileSystem::stop_timer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

std::vector<CheckpointRecord> FileSystem::table_for_query() {
  // A read-only daemon sees the table as the live daemon last wrote it.
  if (ro_) return store_->load_table().records;
  return table_;
}

void FileSystem::change_cpmode(std::uint64_t cno, std::uint32_t mode) {
  if (ro_) throw Fail{EROFS};
  if (mode != LINDRA_CHECKPOINT && mode != LINDRA_SNAPSHOT) throw Fail{EINVAL};
  auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& r) { return r.cno == cno; });
  if (it == table_.end()) throw Fail{ENOENT};
  bool want = mode == LINDRA_SNAPSHOT;
  if (it->snapshot == want) return;
  int lock_fd = -1;
  if (!want) {
    // A snapshot mounted read-only stays a snapshot.
    lock_fd = ::open(dir_.ro_lock_path(cno).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      throw Fail{EBUSY};
    }
  }
  CheckpointRecord r = *it;
  r.snapshot = want;
  try {
    Txn t(*this);
    store_->set_snapshot(r);
    t.commit();
  } catch (...) {
    if (lock_fd >= 0) ::close(lock_fd);
    throw;
  }
  it->snapshot = want;
  if (lock_fd >= 0) ::close(lock_fd);
}

void FileSystem::delete_checkpoint(std::uint64_t cno) {
  if (ro_) throw Fail{EROFS};
  auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& r) { return r.cno == cno; });
  if (it == table_.end()) throw Fail{ENOENT};
  if (it->snapshot || std::next(it) == table_.end()) throw Fail{EBUSY};
  const std::uint64_t prev = it == table_.begin() ? 0 : std::prev(it)->cno;
  const std::uint64_t next = std::next(it)->cno;
  std::uint64_t freed = 0;
  {
    Txn t(*this);
    for (std::uint64_t id : store_->delete_checkpoint(cno, prev, next)) {
      struct stat st {};
      if (::stat(dir_.object_path(id).c_str(), &st) == 0) freed += blocks_of(static_cast<std::uint64_t>(st.st_size));
      doomed_.push_back(id);
    }
    t.commit();
  }
  table_.erase(std::find_if(table_.begin(), table_.end(), [&](const auto& r) { return r.cno == cno; }));
  stored_blocks_ -= std::min(stored_blocks_, freed);
}

// ---- helpers ----

Node& FileSystem::node(fuse_ino_t ino) {
  if (broken_) throw Fail{EIO};
  auto it = tree_.nodes.find(ino);
  if (it == tree_.nodes.end()) throw Fail{ESTALE};
  return it->second;
}

Node& FileSystem::dir_node(fuse_ino_t ino) {
  Node& n = node(ino);
  if (!n.is_dir()) throw Fail{ENOTDIR};
  if (n.damaged) throw Fail{EIO};
  return n;
}

Node* FileSystem::child(const Node& dir, const char* name) {
  auto it = dir.entries.find(name);
  if (it == dir.entries.end()) return nullptr;
  Node& c = node(it->second);
  if (c.damaged) throw Fail{EIO};
  return &c;
}

void FileSystem::reply_entry(fuse_req_t req, Node& n) {
  fuse_entry_param e{};
  e.ino = n.ino;
  e.attr = to_stat(n);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  if (fuse_reply_entry(req, &e) == 0) n.lookups++;
}

void FileSystem::check_writable() const {
  if (ro_) throw Fail{EROFS};
  if (broken_) throw Fail{EIO};
}

void FileSystem::touch_dir(Node& dir) {
  dir.mtime = dir.ctime = now();
  save(dir);
}

void FileSystem::check_new_name(fuse_ino_t parent, const char* name) {
  check_writable();
  check_name(name);
  Node& dir = dir_node(parent);
  if (dir.nlink == 0) throw Fail{ENOENT};
  if (dir.entries.count(name) != 0) throw Fail{EEXIST};
  // The records area itself counts as part of it.
  check_room(in_records_area(dir) || (dir.ino == kRootIno && std::strcmp(name, kRecordsArea) == 0));
}

Node& FileSystem::make_node(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  // The caller has run check_new_name.
  Node& dir = dir_node(parent);
  const fuse_ctx* ctx = fuse_req_ctx(req);
  Node n;
  n.ino = store_->take_ino();
  n.mode = mode;
  n.uid = ctx->uid;
  // A set-group-ID directory hands its group down, and its flag to subdirectories.
  n.gid = (dir.mode & S_ISGID) ? dir.gid : ctx->gid;
  if (S_ISDIR(mode) && (dir.mode & S_ISGID)) n.mode |= S_ISGID;
  n.atime = n.mtime = n.ctime = now();
  if (S_ISDIR(mode)) {
    n.nlink = 2;
    n.parent = dir.ino;
    dir.nlink++;
  } else {
    n.nlink = 1;
  }
  std::uint64_t ino = n.ino;
  if (S_ISREG(mode) && in_records_area(dir)) records_files_.insert(ino);
  dir.entries.emplace(name, ino);
  store_->put_entry(dir.ino, name, ino);
  touch_dir(dir);
  Node& made = tree_.nodes.emplace(ino, std::move(n)).first->second;
  save(made);
  return made;
}

void FileSystem::drop_entry(Node& dir, const std::string& name) {
  dir.entries.erase(name);
  store_->drop_entry(dir.ino, name);
}

void FileSystem::unlinked(Node& n) {
  // No entry names it any more: its rows end now; what is open of it lives on in memory only.
  store_->drop_node(n.ino);
  deferred_.erase(n.ino);
}

void FileSystem::maybe_drop(std::uint64_t ino) {
  auto it = tree_.nodes.find(ino);
  if (it == tree_.nodes.end() || ino == kRootIno) return;
  Node& n = it->second;
  if (n.nlink != 0 || n.lookups != 0 || n.opens != 0) return;
  close_fd(n);
  // Objects that no checkpoint names go with their inode.
  remove_objects_later(n, 0);
  tree_.nodes.erase(it);
  purge_objects();
}

void FileSystem::close_fd(Node& n) {
  if (n.fd >= 0) ::close(n.fd);
  n.fd = -1;
  n.fd_writable = false;
}

int FileSystem::chunk_fd(Node& n, std::size_t k) {
  const Chunk& c = n.chunks.at(k);
  if (n.fd >= 0 && n.fd_chunk == k) return n.fd;
  close_fd(n);
  int fd =
      ::openat(objects_fd_, dir_.object_path(c.id).c_str(), (c.frozen ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      complain("the data of " + path_of(n.ino) + " is missing (object " + std::to_string(c.id) + ")");
      throw Fail{EIO};
    }
    throw Fail{err};
  }
  n.fd = fd;
  n.fd_chunk = k;
  n.fd_writable = !c.frozen;
  return fd;
}

void FileSystem::verify_chunk(Node& n, std::size_t k, int fd) {
  Chunk& c = n.chunks[k];
  if (!c.frozen || c.verified) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Fail{errno};
  if (static_cast<std::uint64_t>(st.st_size) != c.length) {
    complain("the data of " + path_of(n.ino) + " is damaged: object " + std::to_string(c.id) + " holds " +
             std::to_string(st.st_size) + " bytes instead of " + std::to_string(c.length));
    throw Fail{EIO};
  }
  std::vector<char> buf(std::min<std::uint64_t>(c.length, kChunkSize) + 1);
  std::uint32_t crc = crc32_of(0, nullptr, 0);
  std::uint64_t pos = 0;
  while (pos < c.length) {
    ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Fail{errno};
    if (r == 0) break;
    crc = crc32_of(crc, buf.data(), static_cast<std::size_t>(r));
    pos += static_cast<std::uint64_t>(r);
  }
  if (pos != c.length || crc != c.crc) {
    complain("the data of " + path_of(n.ino) + " is damaged: object " + std::to_string(c.id) + " fails its checksum");
    throw Fail{EIO};
  }
  c.verified = true;
}

int FileSystem::writable_chunk(Node& n, std::size_t k, bool keep_content) {
  if (k >= pieces_for(kMaxFileSize)) throw Fail{EFBIG};
  const std::size_t old_count = n.chunks.size();
  if (k >= n.chunks.size()) n.chunks.resize(k + 1);
  Chunk& c = n.chunks[k];
  if (c.id != 0 && !c.frozen) {
    if (n.fd >= 0 && n.fd_chunk == k && !n.fd_writable) close_fd(n);
    int fd = chunk_fd(n, k);
    c.changed = ++write_gen_;
    c.synced = false;
    return fd;
  }
  // Copy on write: the checkpointed piece stays as it is, the file continues in a new one.
  auto undo = [&] {
    if (n.chunks.size() > old_count) n.chunks.resize(old_count);
  };
  int src = -1;
  if (keep_content && c.id != 0) {
    try {
      src = chunk_fd(n, k);
      verify_chunk(n, k, src);
    } catch (...) {
      undo();
      throw;
    }
  }
  const std::uint64_t id = store_->take_object();
  const std::string path = dir_.object_path(id);
  int fd = -1;
  if (int err = injected("object-create")) {
    errno = err;
  } else {
    fd = ::openat(objects_fd_, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    int err = errno;
    undo();
    throw Fail{err};
  }
  try {
    if (src >= 0) clone_file(src, fd);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    undo();
    throw;
  }
  ++objects_gen_;
  if (in_txn_) created_.push_back(id);
  close_fd(n);
  Chunk fresh;
  fresh.id = id;
  fresh.frozen = false;
  fresh.run_ok = src < 0;
  fresh.changed = ++write_gen_;
  c = fresh;
  n.fd = fd;
  n.fd_chunk = k;
  n.fd_writable = true;
  // An open file without a name keeps its pieces in memory only; they go when it is closed.
  if (n.nlink != 0) {
    if (!in_txn_) throw LindraException(LindraError::Invalid, "BUG: a new piece outside a transaction");
    store_->put_piece(n.ino, k, c);
    written_.emplace(n.ino, k);
  }
  dirty_ = true;
  return fd;
}

void FileSystem::set_size(Node& n, std::uint64_t size) {
  if (size == n.size) return;
  if (size < n.size) {
    const std::size_t keep = static_cast<std::size_t>((size + kChunkSize - 1) / kChunkSize);
    if (n.chunks.size() > keep) {
      if (n.fd >= 0 && n.fd_chunk >= keep) close_fd(n);
      remove_objects_later(n, keep);
      if (n.nlink != 0)
        for (std::size_t k = keep; k < n.chunks.size(); ++k)
          if (n.chunks[k].id != 0) store_->drop_piece(n.ino, k);
      n.chunks.resize(keep);
    }
    // The tail of the last piece reads as zeros if the file grows again.
    const std::uint64_t tail = size % kChunkSize;
    if (tail != 0 && keep == n.chunks.size() && keep > 0 && n.chunks[keep - 1].id != 0) {
      Chunk& last = n.chunks[keep - 1];
      struct stat st {};
      bool longer = true;
      if (last.frozen)
        longer = last.length > tail;
      else if (::fstat(chunk_fd(n, keep - 1), &st) == 0)
        longer = static_cast<std::uint64_t>(st.st_size) > tail;
      if (longer) {
        // A checkpointed piece is copied first.
        if (last.frozen) check_room(in_records_area(n.ino, n), last.length);
        int fd = writable_chunk(n, keep - 1, true);
        if (::ftruncate(fd, static_cast<off_t>(tail)) != 0) throw Fail{errno};
        n.chunks[keep - 1].run_ok = false;
      }
    }
  }
  n.size = size;
  dirty_ = true;
}

bool FileSystem::is_ancestor(std::uint64_t ancestor, std::uint64_t ino) const {
  for (;;) {
    if (ino == ancestor) return true;
    if (ino == kRootIno) return false;
    auto it = tree_.nodes.find(ino);
    if (it == tree_.nodes.end()) return false;
    ino = it->second.parent;
  }
}

bool FileSystem::in_records_area(const Node& dir) const {
  const auto root = tree_.nodes.find(kRootIno);
  if (root == tree_.nodes.end()) return false;
  const auto area = root->second.entries.find(kRecordsArea);
  if (area == root->second.entries.end() || !is_ancestor(area->second, dir.ino)) return false;
  std::uint64_t users = area->second;
  for (const char* name : kUsersArea) {
    const auto it = tree_.nodes.find(users);
    if (it == tree_.nodes.end()) return true;
    const auto entry = it->second.entries.find(name);
    if (entry == it->second.entries.end()) return true;
    users = entry->second;
  }
  return !is_ancestor(users, dir.ino);
}

bool FileSystem::in_records_area(fuse_ino_t ino, const Node& n) const {
  if (n.is_dir()) return in_records_area(n);
  return records_files_.count(ino) != 0;
}

void FileSystem::check_room(bool records, std::uint64_t bytes) const {
  // The room the store's log has still to take before it is reused counts as taken: removals and
  // checkpoints then need next to nothing of the reserve (a few pages of the database).
  const std::uint64_t reserve = records ? kStoreReserve / 2 : kStoreReserve;
  struct statvfs sv {};
  if (::fstatvfs(objects_fd_, &sv) == 0 &&
      static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize < reserve + bytes + store_->log_room())
    throw Fail{ENOSPC};
}

// ---- handlers ----

void FileSystem::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    if (std::strlen(name) > kMaxNameLen) throw Fail{ENAMETOOLONG};
    const Node& dir = dir_node(parent);
    Node* c = child(dir, name);
    if (c != nullptr && S_ISREG(c->mode) && in_records_area(dir)) records_files_.insert(c->ino);
    if (c == nullptr) {
      fuse_entry_param e{};  // ino 0: the kernel remembers that the name is missing
      e.entry_timeout = kTimeout;
      fuse_reply_entry(req, &e);
      return;
    }
    reply_entry(req, *c);
  });
}

void FileSystem::forget(fuse_ino_t ino, std::uint64_t count) {
  std::lock_guard lock(mu_);
  auto it = tree_.nodes.find(ino);
  if (it == tree_.nodes.end()) return;
  it->second.lookups -= std::min(it->second.lookups, count);
  maybe_drop(ino);
}

void FileSystem::getattr(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    struct stat st = to_stat(node(ino));
    fuse_reply_attr(req, &st, kTimeout);
  });
}

void FileSystem::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_writable();
    if (node(ino).damaged) throw Fail{EIO};
    // A new version of the inode.
    check_room(in_records_area(ino, node(ino)));
    Txn t(*this);
    Node& n = node(ino);
    timespec now_t = now();
    if (to_set & FUSE_SET_ATTR_SIZE) {
      if (n.is_dir()) throw Fail{EISDIR};
      if (!S_ISREG(n.mode)) throw Fail{EINVAL};
      if (attr->st_size < 0) throw Fail{EINVAL};
      if (static_cast<std::uint64_t>(attr->st_size) > kMaxFileSize) throw Fail{EFBIG};
      set_size(n, static_cast<std::uint64_t>(attr->st_size));
      n.mtime = now_t;
    }
    if (to_set & FUSE_SET_ATTR_MODE) n.mode = (n.mode & S_IFMT) | (attr->st_mode & 07777);
    if (to_set & FUSE_SET_ATTR_UID) n.uid = attr->st_uid;
    if (to_set & FUSE_SET_ATTR_GID) n.gid = attr->st_gid;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW)
      n.atime = now_t;
    else if (to_set & FUSE_SET_ATTR_ATIME)
      n.atime = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
      n.mtime = now_t;
    else if (to_set & FUSE_SET_ATTR_MTIME)
      n.mtime = attr->st_mtim;
    n.ctime = (to_set & FUSE_SET_ATTR_CTIME) ? attr->st_ctim : now_t;
    save(n);
    t.commit();
    struct stat st = to_stat(n);
    fuse_reply_attr(req, &st, kTimeout);
  });
}

void FileSystem::readlink(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    Node& n = node(ino);
    if (!S_ISLNK(n.mode)) throw Fail{EINVAL};
    fuse_reply_readlink(req, n.target.c_str());
  });
}

void FileSystem::mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    mode_t type = mode & S_IFMT;
    if (type == 0)
      mode |= S_IFREG;
    else if (type != S_IFREG && type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK)
      throw Fail{EINVAL};
    check_new_name(parent, name);
    Txn t(*this);
    Node& n = make_node(req, parent, name, mode);
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
      n.rdev = rdev;
      save(n);
    }
    t.commit();
    reply_entry(req, n);
  });
}

void FileSystem::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_new_name(parent, name);
    Txn t(*this);
    Node& n = make_node(req, parent, name, S_IFDIR | (mode & 07777));
    t.commit();
    reply_entry(req, n);
  });
}

void FileSystem::symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    std::size_t len = std::strlen(target);
    if (len == 0) throw Fail{ENOENT};
    if (len >= 4096) throw Fail{ENAMETOOLONG};
    check_new_name(parent, name);
    Txn t(*this);
    Node& n = make_node(req, parent, name, S_IFLNK | 0777);
    n.target = target;
    save(n);
    t.commit();
    reply_entry(req, n);
  });
}

void FileSystem::unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_writable();
    Node* c = child(dir_node(parent), name);
    if (c == nullptr) throw Fail{ENOENT};
    if (c->is_dir()) throw Fail{EISDIR};
    Txn t(*this);
    Node& dir = dir_node(parent);
    c = child(dir, name);
    drop_entry(dir, name);
    c->nlink--;
    c->ctime = now();
    if (c->nlink == 0)
      unlinked(*c);
    else
      save(*c);
    touch_dir(dir);
    const std::uint64_t ino = c->ino;
    t.commit();
    maybe_drop(ino);
    fuse_reply_err(req, 0);
  });
}

void FileSystem::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_writable();
    if (std::strcmp(name, ".") == 0) throw Fail{EINVAL};
    if (std::strcmp(name, "..") == 0) throw Fail{ENOTEMPTY};
    Node* c = child(dir_node(parent), name);
    if (c == nullptr) throw Fail{ENOENT};
    if (!c->is_dir()) throw Fail{ENOTDIR};
    if (!c->entries.empty()) throw Fail{ENOTEMPTY};
    Txn t(*this);
    Node& dir = dir_node(parent);
    c = child(dir, name);
    drop_entry(dir, name);
    dir.nlink--;
    c->nlink = 0;
    c->ctime = now();
    unlinked(*c);
    touch_dir(dir);
    const std::uint64_t ino = c->ino;
    t.commit();
    maybe_drop(ino);
    fuse_reply_err(req, 0);
  });
}

void FileSystem::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                        unsigned flags) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_writable();
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE | RENAME_EXCHANGE)) throw Fail{EINVAL};
    if ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE)) throw Fail{EINVAL};
    check_name(newname);
    {
      // Every check before the transaction: a refused rename changes nothing.
      Node& from = dir_node(parent);
      Node& to = dir_node(newparent);
      if (to.nlink == 0) throw Fail{ENOENT};  // a removed directory takes no entries
      Node* src = child(from, name);
      if (src == nullptr) throw Fail{ENOENT};
      Node* dst = child(to, newname);
      if (flags & RENAME_EXCHANGE) {
        if (dst == nullptr) throw Fail{ENOENT};
        if (src->is_dir() && is_ancestor(src->ino, to.ino)) throw Fail{EINVAL};
        if (dst->is_dir() && is_ancestor(dst->ino, from.ino)) throw Fail{EINVAL};
      } else {
        if (dst != nullptr && (flags & RENAME_NOREPLACE)) throw Fail{EEXIST};
        if (dst == src) {  // two names of one inode: nothing to do
          fuse_reply_err(req, 0);
          return;
        }
        if (src->is_dir() && is_ancestor(src->ino, to.ino)) throw Fail{EINVAL};
        if (dst != nullptr) {
          if (src->is_dir() && !dst->is_dir()) throw Fail{ENOTDIR};
          if (!src->is_dir() && dst->is_dir()) throw Fail{EISDIR};
          if (dst->is_dir() && !dst->entries.empty()) throw Fail{ENOTEMPTY};
        }
      }
      // A new name, or two new versions of names, needs room; a rename over a name removes one.
      if (flags & RENAME_EXCHANGE)
        check_room(in_records_area(from) && in_records_area(to));
      else if (dst == nullptr)
        check_room(in_records_area(to));
    }
    Txn t(*this);
    Node& from = dir_node(parent);
    Node& to = dir_node(newparent);
    Node* src = child(from, name);
    Node* dst = child(to, newname);
    timespec now_t = now();
    if (flags & RENAME_EXCHANGE) {
      from.entries[name] = dst->ino;
      to.entries[newname] = src->ino;
      store_->put_entry(from.ino, name, dst->ino);
      store_->put_entry(to.ino, newname, src->ino);
      if (from.ino != to.ino) {
        if (src->is_dir()) {
          src->parent = to.ino;
          from.nlink--;
          to.nlink++;
        }
        if (dst->is_dir()) {
          dst->parent = from.ino;
          to.nlink--;
          from.nlink++;
        }
      }
      src->ctime = dst->ctime = now_t;
      save(*src);
      save(*dst);
      touch_dir(from);
      touch_dir(to);
      t.commit();
      fuse_reply_err(req, 0);
      return;
    }
    std::uint64_t src_ino = src->ino;
    std::uint64_t dst_ino = 0;
    if (dst != nullptr) {
      dst_ino = dst->ino;
      to.entries.erase(newname);
      if (dst->is_dir()) {
        dst->nlink = 0;
        to.nlink--;
      } else {
        dst->nlink--;
      }
      dst->ctime = now_t;
      if (dst->nlink == 0)
        unlinked(*dst);
      else
        save(*dst);
    }
    drop_entry(from, name);
    to.entries[newname] = src_ino;
    store_->put_entry(to.ino, newname, src_ino);
    if (src->is_dir() && from.ino != to.ino) {
      src->parent = to.ino;
      from.nlink--;
      to.nlink++;
    }
    src->ctime = now_t;
    save(*src);
    touch_dir(from);
    touch_dir(to);
    t.commit();
    if (dst_ino != 0) maybe_drop(dst_ino);
    fuse_reply_err(req, 0);
  });
}

void FileSystem::link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_writable();
    check_name(newname);
    {
      Node& n = node(ino);
      if (n.is_dir()) throw Fail{EPERM};
      Node& dir = dir_node(newparent);
      if (dir.nlink == 0) throw Fail{ENOENT};
      if (dir.entries.count(newname) != 0) throw Fail{EEXIST};
      if (n.nlink == 0) throw Fail{ENOENT};
      check_room(in_records_area(dir));
    }
    Txn t(*this);
    Node& n = node(ino);
    Node& dir = dir_node(newparent);
    dir.entries.emplace(newname, n.ino);
    store_->put_entry(dir.ino, newname, n.ino);
    n.nlink++;
    n.ctime = now();
    save(n);
    touch_dir(dir);
    t.commit();
    reply_entry(req, n);
  });
}

void FileSystem::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    Node& n = node(ino);
    if (n.is_dir()) throw Fail{EISDIR};
    if (ro_ && (fi->flags & O_ACCMODE) != O_RDONLY) throw Fail{EROFS};
    if (ro_ && (fi->flags & O_TRUNC)) throw Fail{EROFS};
    if (S_ISREG(n.mode) && (fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
      check_writable();
      check_room(in_records_area(ino, n));
      Txn t(*this);
      Node& m = node(ino);
      set_size(m, 0);
      m.mtime = m.ctime = now();
      save(m);
      t.commit();
    }
    Node& m = node(ino);
    set_open_mode(m, fi);
    if (fuse_reply_open(req, fi) == 0) opened(m, fi);
  });
}

// A write-only open bypasses the page cache (direct I/O): the data reaches the daemon without being
// copied into cached pages that nobody reads, and a write-only descriptor cannot be mapped shared,
// which direct I/O refuses. The kernel drops the cached pages a direct write covers before it sends
// the write; so that a reader cannot fill them from the old content in between, the opens of a file
// are all cached or all direct: a write-only open while cached opens exist is cached, and every open
// while direct opens exist is direct. The first cached open after direct ones drops what the kernel
// still caches (no keep_cache); other cached opens keep it, the daemon being its only writer.
void FileSystem::set_open_mode(Node& n, fuse_file_info* fi) {
  const bool write_only = (fi->flags & O_ACCMODE) == O_WRONLY;
  const bool cached_opens = n.opens > n.direct_opens;
  if (!ro_ && S_ISREG(n.mode) && (n.direct_opens > 0 || (write_only && !cached_opens))) {
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = kDirectHandle;
  } else {
    fi->direct_io = 0;
    fi->keep_cache = n.cache_stale ? 0 : 1;
    fi->fh = 0;
  }
  // Closing a read-only descriptor has nothing to commit.
  if ((fi->flags & O_ACCMODE) == O_RDONLY) fi->noflush = 1;
}

void FileSystem::opened(Node& n, const fuse_file_info* fi) {
  n.opens++;
  if (fi->fh == kDirectHandle) {
    n.direct_opens++;
    n.cache_stale = true;
  } else {
    n.cache_stale = false;
  }
}

void FileSystem::read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off) {
  guarded(req, [&] {
    // Copies of the pieces' descriptors are taken under the lock; the bytes go to the kernel without
    // it (spliced where the kernel allows), so other requests do not wait for them.
    ReadPlan plan;
    {
      std::lock_guard lock(mu_);
      Node& n = node(ino);
      if (off < 0) throw Fail{EINVAL};
      if (static_cast<std::uint64_t>(off) >= n.size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
      }
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, n.size - static_cast<std::uint64_t>(off)));
      std::size_t done = 0;
      while (done < size) {
        const std::uint64_t pos = static_cast<std::uint64_t>(off) + done;
        const std::size_t k = static_cast<std::size_t>(pos / kChunkSize);
        const std::uint64_t in = pos % kChunkSize;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunkSize - in));
        std::size_t have = 0;
        if (k < n.chunks.size() && n.chunks[k].id != 0) {
          const Chunk& c = n.chunks[k];
          int fd = chunk_fd(n, k);
          // Stored data is checked once before it is served.
          verify_chunk(n, k, fd);
          std::uint64_t length = c.length;
          if (!c.frozen) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) throw Fail{errno};
            length = static_cast<std::uint64_t>(st.st_size);
          }
          // Past the object's end the piece was never written: zeros.
          if (length > in) have = static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - in));
          if (have > 0) plan.add_file(fd, in, have);
        }
        if (piece > have) plan.add_zeros(piece - have);
        done += piece;
      }
    }
    fuse_reply_data(req, plan.bufs(), FUSE_BUF_SPLICE_MOVE);
  });
}

void FileSystem::write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t off) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_writable();
    Node* np = &node(ino);
    if (!S_ISREG(np->mode)) throw Fail{EINVAL};
    if (off < 0) throw Fail{EINVAL};
    if (static_cast<std::uint64_t>(off) >= kMaxFileSize) throw Fail{EFBIG};
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxFileSize - static_cast<std::uint64_t>(off)));
    // A write that needs a new piece (past the end, into a hole or a checkpointed piece) records it
    // in a transaction; one that stays in pieces written since the last checkpoint needs none. An
    // open file without a name makes its new pieces all the same, in memory only.
    bool fresh_piece = false;
    if (size > 0) {
      const std::size_t k0 = static_cast<std::size_t>(static_cast<std::uint64_t>(off) / kChunkSize);
      const std::size_t k1 = static_cast<std::size_t>((static_cast<std::uint64_t>(off) + size - 1) / kChunkSize);
      for (std::size_t k = k0; k <= k1 && !fresh_piece; ++k)
        fresh_piece = k >= np->chunks.size() || np->chunks[k].id == 0 || np->chunks[k].frozen;
    }
    const bool new_piece = fresh_piece && np->nlink != 0;
    if (fresh_piece || static_cast<std::uint64_t>(off) + size > np->size)
      check_room(records_files_.count(ino) != 0, size);
    std::optional<Txn> t;
    if (new_piece) {
      t.emplace(*this);
      np = &node(ino);
    }
    Node& n = *np;
    const std::size_t old_count = n.chunks.size();
    std::size_t done = 0;
    int err = 0;
    while (done < size && err == 0) {
      const std::uint64_t pos = static_cast<std::uint64_t>(off) + done;
      const std::size_t k = static_cast<std::size_t>(pos / kChunkSize);
      const std::uint64_t in = pos % kChunkSize;
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunkSize - in));
      // A piece wholly overwritten needs no copy of its old content.
      const bool whole = in == 0 && (piece == kChunkSize || pos + piece >= n.size);
      int fd = -1;
      try {
        fd = writable_chunk(n, k, !whole);
      } catch (const Fail& f) {
        err = f.err;
        break;
      } catch (const LindraException& e) {
        err = e.error_number() != 0 ? e.error_number() : EIO;
        break;
      }
      Chunk& c = n.chunks[k];
      std::size_t put = 0;
      while (put < piece) {
        ssize_t w;
        if (int e = injected("object-write")) {
          errno = e;
          w = -1;
        } else {
          w = ::pwrite(fd, data + done + put, piece - put, static_cast<off_t>(in + put));
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = errno;
          break;
        }
        put += static_cast<std::size_t>(w);
      }
      if (c.run_ok && in == c.run_len) {
        c.run_crc = crc32_of(c.run_crc, data + done, put);
        c.run_len += put;
      } else if (put > 0) {
        c.run_ok = false;
      }
      done += put;
    }
    const std::uint64_t end = static_cast<std::uint64_t>(off) + done;
    // Pieces made for bytes that were never written are dropped again.
    const std::size_t need = static_cast<std::size_t>((std::max(n.size, end) + kChunkSize - 1) / kChunkSize);
    if (n.chunks.size() > std::max(old_count, need)) {
      const std::size_t keep = std::max(old_count, need);
      if (n.fd >= 0 && n.fd_chunk >= keep) close_fd(n);
      if (n.nlink != 0)
        for (std::size_t k = keep; k < n.chunks.size(); ++k)
          if (n.chunks[k].id != 0) store_->drop_piece(n.ino, k);
      remove_objects_later(n, keep);
      n.chunks.resize(keep);
      purge_objects();
    }
    if (done == 0 && err != 0) throw Fail{err};
    n.size = std::max(n.size, end);
    n.mtime = n.ctime = now();
    const bool killed = kill_suid_sgid(req, n);
    if (t) {
      save(n);
      t->commit();
    } else {
      defer(n);
    }
    fuse_reply_write(req, done);
    // The kernel's copy of the mode is out of date now (attributes only: no page is touched, so this
    // cannot wait for a request that this thread has still to answer).
    if (killed && se_ != nullptr) fuse_lowlevel_notify_inval_inode(se_, ino, -1, 0);
  });
}

bool FileSystem::kill_suid_sgid(fuse_req_t req, Node& n) {
  if ((write_flags_ & kWriteKillSuidgid) == 0 || (n.mode & (S_ISUID | S_ISGID)) == 0) return false;
  std::uint32_t kill = n.mode & S_ISUID;
  // Set-group-ID without group execute is kept for a member of the file's group.
  if ((n.mode & S_ISGID) && ((n.mode & S_IXGRP) || !in_group(req, n.gid))) kill |= S_ISGID;
  if (kill == 0) return false;
  n.mode &= ~kill;
  return true;
}

void FileSystem::flush(fuse_req_t req) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    // What was written through this handle is in the store once close returns.
    if (!ro_ && !broken_) flush_deferred();
    fuse_reply_err(req, 0);
  });
}

void FileSystem::release(fuse_req_t req, fuse_ino_t ino, const fuse_file_info* fi) {
  {
    std::lock_guard lock(mu_);
    auto it = tree_.nodes.find(ino);
    if (it != tree_.nodes.end()) {
      Node& n = it->second;
      if (n.opens > 0) n.opens--;
      if (fi->fh == kDirectHandle && n.direct_opens > 0) n.direct_opens--;
      if (n.opens == 0) close_fd(n);
      maybe_drop(ino);
    }
  }
  fuse_reply_err(req, 0);
}

void FileSystem::fsync(fuse_req_t req) {
  guarded(req, [&] {
    if (!ro_) sync();
    fuse_reply_err(req, 0);
  });
}

void FileSystem::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    Node& dir = node(ino);
    if (!dir.is_dir()) throw Fail{ENOTDIR};
    auto h = std::make_unique<DirHandle>();
    h->damaged = dir.damaged;
    h->items.push_back({".", dir.ino, S_IFDIR});
    h->items.push_back({"..", dir.parent, S_IFDIR});
    if (!dir.damaged)
      for (const auto& [name, c] : dir.entries) h->items.push_back({name, c, node(c).mode});
    fi->fh = reinterpret_cast<std::uint64_t>(h.get());
    if (fuse_reply_open(req, fi) == 0) h.release();
  });
}

void FileSystem::readdir(fuse_req_t req, std::size_t size, off_t off, fuse_file_info* fi) {
  guarded(req, [&] {
    auto* h = reinterpret_cast<DirHandle*>(fi->fh);
    if (h->damaged) throw Fail{EIO};
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < h->items.size(); ++i) {
      struct stat st {};
      st.st_ino = h->items[i].ino;
      st.st_mode = h->items[i].mode;
      std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, h->items[i].name.c_str(), &st,
                                           static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
  });
}

void FileSystem::releasedir(fuse_req_t req, fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void FileSystem::statfs(fuse_req_t req) {
  guarded(req, [&] {
    struct statvfs sv {};
    if (::statvfs(dir_.path().c_str(), &sv) != 0) throw Fail{errno};
    sv.f_namemax = kMaxNameLen;
    fuse_reply_statfs(req, &sv);
  });
}

void FileSystem::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  guarded(req, [&] {
    std::lock_guard lock(mu_);
    check_new_name(parent, name);
    Txn t(*this);
    Node& n = make_node(req, parent, name, S_IFREG | (mode & 07777));
    t.commit();
    fuse_entry_param e{};
    e.ino = n.ino;
    e.attr = to_stat(n);
    e.attr_timeout = kTimeout;
    e.entry_timeout = kTimeout;
    set_open_mode(n, fi);
    if (fuse_reply_create(req, &e, fi) == 0) {
      n.lookups++;
      opened(n, fi);
    }
  });
}

// ---- ioctl ----

void FileSystem::ioctl_cpinfo(fuse_req_t req, void* arg) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  if (ctx->pid <= 0) throw Fail{EIO};  // a caller in another pid namespace
  lindra_argv argv{};
  if (!copy_from_caller(ctx->pid, &argv, arg, sizeof argv)) throw Fail{EFAULT};
  if (argv.v_size != sizeof(lindra_cpinfo)) throw Fail{EINVAL};
  if (argv.v_flags != LINDRA_CHECKPOINT && argv.v_flags != LINDRA_SNAPSHOT) throw Fail{EINVAL};
  std::uint32_t want = std::min(argv.v_nmembs, kMaxRecords);
  std::vector<CheckpointRecord> table;
  {
    std::lock_guard lock(mu_);
    table = table_for_query();
  }
  std::vector<lindra_cpinfo> out;
  auto to_info = [](const CheckpointRecord& r) {
    lindra_cpinfo ci{};
    ci.ci_flags = r.snapshot ? LINDRA_CPINFO_SNAPSHOT : 0;
    ci.ci_cno = r.cno;
    ci.ci_create = r.create;
    ci.ci_nblk_inc = r.nblk_inc;
    ci.ci_inodes_count = r.inodes;
    ci.ci_blocks_count = r.blocks;
    return ci;
  };
  if (argv.v_flags == LINDRA_CHECKPOINT) {
    for (const auto& r : table) {
      if (out.size() >= want) break;
      if (r.cno >= argv.v_index) out.push_back(to_info(r));
    }
  } else {
    std::vector<const CheckpointRecord*> snaps;
    for (const auto& r : table)
      if (r.snapshot) snaps.push_back(&r);
    for (std::size_t i = 0; i < snaps.size() && out.size() < want; ++i) {
      if (snaps[i]->cno < argv.v_index) continue;
      lindra_cpinfo ci = to_info(*snaps[i]);
      ci.ci_next = i + 1 < snaps.size() ? snaps[i + 1]->cno : 0;
      out.push_back(ci);
    }
  }
  if (!copy_to_caller(ctx->pid, argv.v_base, out.data(), out.size() * sizeof(lindra_cpinfo))) throw Fail{EFAULT};
  argv.v_nmembs = static_cast<std::uint32_t>(out.size());
  fuse_reply_ioctl(req, 0, &argv, sizeof argv);
}

void FileSystem::ioctl(fuse_req_t req, unsigned int cmd, void* arg, unsigned flags, const void* in_buf,
                       std::size_t in_bufsz, std::size_t out_bufsz) {
  guarded(req, [&] {
    if (flags & FUSE_IOCTL_COMPAT) throw Fail{ENOSYS};
    switch (cmd) {
      case LINDRA_IOCTL_GET_CPSTAT: {
        if (out_bufsz < sizeof(lindra_cpstat)) throw Fail{EINVAL};
        lindra_cpstat st{};
        {
          std::lock_guard lock(mu_);
          auto table = table_for_query();
          st.cs_cno = table.back().cno + 1;
          st.cs_ncps = table.size();
          st.cs_nsss = static_cast<std::uint64_t>(
              std::count_if(table.begin(), table.end(), [](const auto& r) { return r.snapshot; }));
        }
        fuse_reply_ioctl(req, 0, &st, sizeof st);
        return;
      }
      case LINDRA_IOCTL_GET_CPINFO:
        if (out_bufsz < sizeof(lindra_argv)) throw Fail{EINVAL};
        ioctl_cpinfo(req, arg);
        return;
      case LINDRA_IOCTL_GET_SUSTAT: {
        if (out_bufsz < sizeof(lindra_sustat)) throw Fail{EINVAL};
        lindra_sustat ss{};
        {
          std::lock_guard lock(mu_);
          auto table = table_for_query();
          std::uint64_t blocks = ro_ ? table.back().blocks : stored_blocks_;
          std::uint64_t per = std::max<std::uint32_t>(geometry_.blocks_per_segment, 1);
          ss.ss_nsegs = geometry_.nsegments;
          ss.ss_ndirtysegs = std::min(geometry_.nsegments, (blocks + per - 1) / per);
          ss.ss_ncleansegs = ss.ss_nsegs - ss.ss_ndirtysegs;
          ss.ss_ctime = table.back().create;
          ss.ss_nongc_ctime = table.back().create;
          ss.ss_prot_seq = table.back().cno;
        }
        fuse_reply_ioctl(req, 0, &ss, sizeof ss);
        return;
      }
      case LINDRA_IOCTL_SYNC: {
        if (out_bufsz < sizeof(std::uint64_t)) throw Fail{EINVAL};
        if (ro_) throw Fail{EROFS};
        std::uint64_t cno = sync();
        fuse_reply_ioctl(req, 0, &cno, sizeof cno);
        return;
      }
      case LINDRA_IOCTL_CHANGE_CPMODE: {
        if (in_bufsz < sizeof(lindra_cpmode)) throw Fail{EINVAL};
        lindra_cpmode cm{};
        std::memcpy(&cm, in_buf, sizeof cm);
        std::lock_guard lock(mu_);
        change_cpmode(cm.cm_cno, cm.cm_mode);
        fuse_reply_ioctl(req, 0, nullptr, 0);
        return;
      }
      case LINDRA_IOCTL_DELETE_CHECKPOINT: {
        if (in_bufsz < sizeof(std::uint64_t)) throw Fail{EINVAL};
        std::uint64_t cno = 0;
        std::memcpy(&cno, in_buf, sizeof cno);
        std::lock_guard lock(mu_);
        delete_checkpoint(cno);
        fuse_reply_ioctl(req, 0, nullptr, 0);
        return;
      }
      default: throw Fail{ENOTTY};
    }
  });
}

// ---- operation table ----

namespace {

void op_init(void*, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_IOCTL_DIR) conn->want |= FUSE_CAP_IOCTL_DIR;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  // Not SPLICE_READ: serve() reads the write_flags of a WRITE from the request in memory.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  // Locks stay with the kernel: flock and fcntl locks of a single mount need no daemon.
  conn->want &= ~(FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS | FUSE_CAP_WRITEBACK_CACHE);
  // Requests of up to one piece: a sequential write or read costs one round trip per MiB.
  conn->max_write = kChunkSize;
  conn->max_readahead = kChunkSize;
}

void op_lookup(fuse_req_t r, fuse_ino_t p, const char* n) { fs_of(r)->lookup(r, p, n); }
void op_forget(fuse_req_t r, fuse_ino_t i, uint64_t n) {
  fs_of(r)->forget(i, n);
  fuse_reply_none(r);
}
void op_forget_multi(fuse_req_t r, size_t count, fuse_forget_data* f) {
  for (size_t i = 0; i < count; ++i) fs_of(r)->forget(f[i].ino, f[i].nlookup);
  fuse_reply_none(r);
}
void op_getattr(fuse_req_t r, fuse_ino_t i, fuse_file_info*) { fs_of(r)->getattr(r, i); }
void op_setattr(fuse_req_t r, fuse_ino_t i, struct stat* a, int s, fuse_file_info*) { fs_of(r)->setattr(r, i, a, s); }
void op_readlink(fuse_req_t r, fuse_ino_t i) { fs_of(r)->readlink(r, i); }
void op_mknod(fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, dev_t d) { fs_of(r)->mknod(r, p, n, m, d); }
void op_mkdir(fuse_req_t r, fuse_ino_t p, const char* n, mode_t m) { fs_of(r)->mkdir(r, p, n, m); }
void op_unlink(fuse_req_t r, fuse_ino_t p, const char* n) { fs_of(r)->unlink(r, p, n); }
void op_rmdir(fuse_req_t r, fuse_ino_t p, const char* n) { fs_of(r)->rmdir(r, p, n); }
void op_symlink(fuse_req_t r, const char* l, fuse_ino_t p, const char* n) { fs_of(r)->symlink(r, l, p, n); }
void op_rename(fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn, unsigned f) {
  fs_of(r)->rename(r, p, n, np, nn, f);
}
void op_link(fuse_req_t r, fuse_ino_t i, fuse_ino_t np, const char* nn) { fs_of(r)->link(r, i, np, nn); }
void op_open(fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { fs_of(r)->open(r, i, fi); }
void op_read(fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info*) { fs_of(r)->read(r, i, s, o); }
void op_write(fuse_req_t r, fuse_ino_t i, const char* b, size_t s, off_t o, fuse_file_info*) {
  fs_of(r)->write(r, i, b, s, o);
}
void op_flush(fuse_req_t r, fuse_ino_t, fuse_file_info*) { fs_of(r)->flush(r); }
void op_release(fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { fs_of(r)->release(r, i, fi); }
void op_fsync(fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fs_of(r)->fsync(r); }
void op_opendir(fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { fs_of(r)->opendir(r, i, fi); }
void op_readdir(fuse_req_t r, fuse_ino_t, size_t s, off_t o, fuse_file_info* fi) { fs_of(r)->readdir(r, s, o, fi); }
void op_releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { fs_of(r)->releasedir(r, fi); }
void op_fsyncdir(fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fs_of(r)->fsync(r); }
void op_statfs(fuse_req_t r, fuse_ino_t) { fs_of(r)->statfs(r); }
void op_create(fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, fuse_file_info* fi) {
  fs_of(r)->create(r, p, n, m, fi);
}
void op_ioctl(fuse_req_t r, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info*, unsigned flags, const void* in,
              size_t in_sz, size_t out_sz) {
  fs_of(r)->ioctl(r, cmd, arg, flags, in, in_sz, out_sz);
}

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.create = op_create;
  ops.ioctl = op_ioctl;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& FileSystem::operations() {
  static const fuse_lowlevel_ops ops = make_ops();
  return ops;
}

}  // namespace quorv::lindrad
