#define FUSE_USE_VERSION 312
#include "quorv-fs/src/quorv/dispatcher.hpp"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/mount_state.hpp"
#include "quorv-fs/src/quorv/ops/attr.hpp"
#include "quorv-fs/src/quorv/ops/dac.hpp"
#include "quorv-fs/src/quorv/ops/dir.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/ops/inode.hpp"
#include "quorv-fs/src/quorv/ops/ioctl.hpp"
#include "quorv-fs/src/quorv/ops/xattr.hpp"
#include "quorv-fs/src/quorv/replies.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/mount_field.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::dispatcher";

std::mutex g_hook_mutex;
std::function<void()> g_data_hook;

void run_data_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_hook_mutex);
    hook = g_data_hook;
  }
  if (hook) hook();
}

// The most session threads of a multi-threaded session beyond its worker count: room for metadata
// requests while every worker's worth of data requests is in progress.
constexpr unsigned kExtraSessionThreads = 4;

constexpr unsigned kMaxTransfer = 1u << 20;

// Reads of at least this size are served beside the next request, as reads that may wait are.
constexpr std::uint32_t kLargeRead = 128u << 10;

// The kernel caps the readahead of a new FUSE mount at its backing device's default (128 KiB), whatever
// the init reply asks; the mount's own device gets the 1 MiB window, so that sequential reads come in
// 1 MiB requests. Best effort: where /sys cannot be written the default stays. The mounted directory is
// not touched (the session does not serve yet): `resolved` is its canonical path taken before the
// mount, and its device number comes from the mount table.
void widen_readahead(const std::string& mount_point, const std::string& resolved) {
  if (resolved.empty()) return;
  std::ifstream table("/proc/self/mountinfo");
  std::string line, device;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, mp;
    if (!(f >> id >> parent >> devno >> root >> mp)) continue;
    if (text::unescape_mount_field(mp) == resolved) device = devno;  // the last one is on top
  }
  if (device.empty()) return;
  std::ofstream knob("/sys/class/bdi/" + device + "/read_ahead_kb");
  knob << (kMaxTransfer >> 10) << '\n';
  knob.flush();
  if (!knob) QUORV_DEBUG(kTarget, "readahead of " + quote_debug(mount_point) + " left at its default");
}

// Open handles are the callers' (each holds a store descriptor): the limit is raised as far as the
// system allows, the hard one too where the daemon may (as root, up to fs.nr_open).
void raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t most = lim.rlim_max;
  std::ifstream nr_open("/proc/sys/fs/nr_open");
  if (rlim_t n = 0; nr_open >> n && n > most) {
    struct rlimit raised {
      n, n
    };
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (lim.rlim_cur < most) {
    lim.rlim_cur = most;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void op_init(void*, fuse_conn_info* conn) {
  // The kernel clears set-user-ID and set-group-ID bits on writes itself.
  conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
  // Read replies are spliced from the store file; write data stays in the kernel's pipe up to the store.
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ);
  // Requests of up to 1 MiB each way.
  conn->max_write = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  auto c = m.caller(req);
  if (int e = dac::Checks(m.inner(), c).search(dir->path, dir->fd())) return reply_status(req, Status::error(e));
  m.reply_entry(req, *dir, name, ops::getattr(m.inner(), c, join_path(dir->path, name), std::nullopt));
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  MountState::of(req).forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  MountState& m = MountState::of(req);
  for (size_t i = 0; i < count; ++i) m.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

std::optional<std::uint64_t> handle_of(const fuse_file_info* fi) {
  return fi ? std::optional<std::uint64_t>(fi->fh) : std::nullopt;
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_attr(req, ops::getattr(m.inner(), m.caller(req), n->path, handle_of(fi), n->fd()), n->ino);
}

// One request may change owner, size, mode and times: each is its own operation, in that order, and the
// reply carries the attributes after the last.
Status set_attributes(Inner& inner, const Caller& c, const NodeTable::Ref& n, std::optional<std::uint64_t> fh,
                      const struct stat& attr, int to_set) {
  const int obj = n.fd();
  // Owner first: the store's chown clears set-ID bits that a mode given in the same request may set.
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    std::optional<std::uint32_t> uid, gid;
    if (to_set & FUSE_SET_ATTR_UID) uid = attr.st_uid;
    if (to_set & FUSE_SET_ATTR_GID) gid = attr.st_gid;
    if (auto s = ops::chown(inner, c, n.path, fh, uid, gid, obj); !s) return s;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (auto s = ops::truncate(inner, c, n.path, fh, attr.st_size, obj); !s) return s;
  }
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (auto s = ops::chmod(inner, c, n.path, fh, attr.st_mode, obj); !s) return s;
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
    std::optional<struct timespec> at, mt;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
      at = timespec{0, UTIME_NOW};
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
      at = attr.st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
      mt = timespec{0, UTIME_NOW};
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
      mt = attr.st_mtim;
    }
    if (auto s = ops::utimens(inner, c, n.path, fh, at, mt, obj); !s) return s;
  }
  return Status::success();
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  auto c = m.caller(req);
  if (auto s = set_attributes(m.inner(), c, *n, handle_of(fi), *attr, to_set); !s) return reply_status(req, s);
  reply_attr(req, ops::getattr(m.inner(), c, n->path, handle_of(fi), n->fd()), n->ino);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_readlink(req, ops::readlink(m.inner(), m.caller(req), n->path, n->fd()));
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  m.reply_entry(req, *dir, name,
                ops::mknod(m.inner(), m.caller(req), dir->path, name, mode, static_cast<std::uint32_t>(rdev)));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  m.reply_entry(req, *dir, name, ops::mkdir(m.inner(), m.caller(req), dir->path, name, mode));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  auto s = ops::unlink(m.inner(), m.caller(req), dir->path, name);
  if (s) m.nodes.unlinked(join_path(dir->path, name));
  reply_status(req, s);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  auto s = ops::rmdir(m.inner(), m.caller(req), dir->path, name);
  if (s) m.nodes.unlinked(join_path(dir->path, name));
  reply_status(req, s);
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  m.reply_entry(req, *dir, name, ops::symlink(m.inner(), m.caller(req), dir->path, name, target));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  auto newdir = m.node_or_reply(req, newparent);
  if (!newdir) return;
  auto s = ops::rename(m.inner(), m.caller(req), dir->path, name, newdir->path, newname, flags);
  if (s) m.nodes.renamed(join_path(dir->path, name), join_path(newdir->path, newname));
  reply_status(req, s);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  auto newdir = m.node_or_reply(req, newparent);
  if (!newdir) return;
  m.reply_entry(req, *newdir, newname, ops::link(m.inner(), m.caller(req), n->path, newdir->path, newname));
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  auto c = m.caller(req);
  auto r = ops::open(m.inner(), c, n->path, fi->flags, n->fd());
  if (reply_failure(req, r)) return;
  fi->fh = r->fh;
  fi->direct_io = (r->open_flags & ops::kOpenDirectIo) ? 1 : 0;
  // The kernel keeps its cached pages when the store file did not change behind them; a handle that
  // writes starts from a fresh cache.
  const bool read_only = access_mode(fi->flags) == O_RDONLY && !(fi->flags & O_TRUNC);
  fi->keep_cache = m.cache_still_valid(ino, r->fh) && read_only;
  if (fuse_reply_open(req, fi) == -ENOENT) (void)ops::release(m.inner(), c, n->path, r->fh, fi->flags);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto dir = m.node_or_reply(req, parent);
  if (!dir) return;
  m.reply_create(req, *dir, name, ops::create(m.inner(), m.caller(req), dir->path, name, mode, fi->flags), fi);
}

// Read, write, fsync and ioctl run where their request was read: on one of the session's threads.

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  run_data_hook();
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_read(req, ops::read_source(m.inner(), m.caller(req), n->path, fi->fh), size, off);
}

void op_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  run_data_hook();
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  bool mode_changed = false;
  auto target = ops::write_target(m.inner(), m.caller(req), n->path, fi->fh, &mode_changed);
  if (mode_changed) m.attributes_changed(ino);
  reply_write(req, target, in, off, n->path);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  run_data_hook();
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_status(req, ops::fsync(m.inner(), m.caller(req), n->path, fi->fh, datasync != 0));
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  auto c = m.caller(req);
  if (access_mode(fi->flags) != O_RDONLY) m.written(ino, fi->fh);
  reply_status(req, ops::release(m.inner(), c, n->path, fi->fh, fi->flags));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  auto r = ops::opendir(m.inner(), m.caller(req), n->path, fi->flags);
  if (reply_failure(req, r)) return;
  fi->fh = m.add_dir(DirHandle{n->path, std::move(*r), {}, false});
  if (fuse_reply_open(req, fi) == -ENOENT) m.take_dir(fi->fh);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  DirHandle* h = m.dir(fi->fh);
  if (!h) return reply_status(req, Status::error(EINVAL));
  // Offset 0 starts a listing (rewinddir included): it is read afresh.
  if (!h->filled || off == 0) {
    auto r = ops::readdir(m.inner(), m.caller(req), n->path, h->stream.get());
    if (reply_failure(req, r)) return;
    h->entries = std::move(*r);
    h->filled = true;
  }
  reply_listing(req, h->entries, n->ino, size, off);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto h = MountState::of(req).take_dir(fi->fh);
  if (!h) return reply_status(req, Status::success());
  reply_status(req, ops::releasedir(std::move(h->stream)));
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  DirHandle* h = m.dir(fi->fh);
  reply_status(req, ops::fsyncdir(m.inner(), m.caller(req), n->path, h ? h->stream.get() : nullptr, datasync != 0));
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_statfs(req, ops::statfs(m.inner(), m.caller(req), n->path));
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_status(req, ops::setxattr(m.inner(), m.caller(req), n->path, name, std::string_view(value, size),
                                  static_cast<std::uint32_t>(flags), n->fd()));
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_xattr(req, ops::getxattr(m.inner(), m.caller(req), n->path, name, static_cast<std::uint32_t>(size), n->fd()));
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_xattr(req, ops::listxattr(m.inner(), m.caller(req), n->path, static_cast<std::uint32_t>(size)));
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_status(req, ops::removexattr(m.inner(), m.caller(req), n->path, name, n->fd()));
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  reply_status(req, ops::access(m.inner(), m.caller(req), n->path, mask, n->fd()));
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info* fi, unsigned flags,
              const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  MountState& m = MountState::of(req);
  auto n = m.node_or_reply(req, ino);
  if (!n) return;
  auto c = m.caller(req);
  std::string_view in(static_cast<const char*>(in_buf), in_buf ? in_bufsz : 0);
  run_data_hook();
  const std::uint64_t fh = fi ? fi->fh : 0;
  reply_ioctl(req, ops::ioctl(m.inner(), c, n->path, fh, flags, cmd, in, static_cast<std::uint32_t>(out_bufsz)),
              out_bufsz);
}

// Handlers: nothing throws into libfuse; a failure before the reply answers EIO.
template <auto F>
struct Guarded;
template <class... A, void (*F)(fuse_req_t, A...)>
struct Guarded<F> {
  static void call(fuse_req_t req, A... args) {
    try {
      F(req, args...);
    } catch (const std::exception& e) {
      logger::error(kTarget, std::string("request failed: ") + e.what());
      fuse_reply_err(req, EIO);
    } catch (...) {
      fuse_reply_err(req, EIO);
    }
  }
};

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops o{};
  o.init = op_init;
  o.lookup = &Guarded<op_lookup>::call;
  o.forget = op_forget;
  o.forget_multi = op_forget_multi;
  o.getattr = &Guarded<op_getattr>::call;
  o.setattr = &Guarded<op_setattr>::call;
  o.readlink = &Guarded<op_readlink>::call;
  o.mknod = &Guarded<op_mknod>::call;
  o.mkdir = &Guarded<op_mkdir>::call;
  o.unlink = &Guarded<op_unlink>::call;
  o.rmdir = &Guarded<op_rmdir>::call;
  o.symlink = &Guarded<op_symlink>::call;
  o.rename = &Guarded<op_rename>::call;
  o.link = &Guarded<op_link>::call;
  o.open = &Guarded<op_open>::call;
  o.read = &Guarded<op_read>::call;
  o.write_buf = &Guarded<op_write_buf>::call;
  // No flush: libfuse answers ENOSYS once and the kernel stops asking, which saves a round trip on every
  // close. Nothing is lost: writes reach the store before they are answered, locks are the kernel's.
  o.release = &Guarded<op_release>::call;
  o.fsync = &Guarded<op_fsync>::call;
  o.opendir = &Guarded<op_opendir>::call;
  o.readdir = &Guarded<op_readdir>::call;
  o.releasedir = &Guarded<op_releasedir>::call;
  o.fsyncdir = &Guarded<op_fsyncdir>::call;
  o.statfs = &Guarded<op_statfs>::call;
  o.create = &Guarded<op_create>::call;
  o.setxattr = &Guarded<op_setxattr>::call;
  o.getxattr = &Guarded<op_getxattr>::call;
  o.listxattr = &Guarded<op_listxattr>::call;
  o.removexattr = &Guarded<op_removexattr>::call;
  o.ioctl = &Guarded<op_ioctl>::call;
  o.access = &Guarded<op_access>::call;
  return o;
}

// Serves a session on up to `max_threads` threads. One thread at a time reads requests while they
// cannot wait long: it answers each itself and reads on, so a run of lookups, creates, releases and
// short reads from the page cache stays on one warm thread instead of waking another for every request.
// A request that may wait for the disk (a write, fsync or ioctl, a read of pages not in the cache) or a
// large read is answered by the thread that read it; when no other thread is reading then, an idle one is woken (or
// started, within the bound) to read on. A thread done with such a request reads on while fewer than
// two do, so a stream of them finds a thread already reading; a thread done with any other request
// leaves the reading to the one that reads already.
class SessionLoop {
 public:
  SessionLoop(fuse_session* se, unsigned max_threads) : se_(se), max_threads_(std::max(1u, max_threads)) {}

  // Serves until the session ends; answers 0 or a negative errno, as fuse_session_loop.
  int run() {
    {
      std::lock_guard lk(mu_);
      threads_ = 1;
    }
    serve();
    std::vector<std::thread> started;
    {
      std::lock_guard lk(mu_);
      started.swap(started_);
    }
    for (auto& t : started) t.join();
    fuse_session_reset(se_);
    return error_;
  }

 private:
  // Whether the request is served beside the next one: a write, fsync or ioctl, a read of a range that is
  // not all in the page cache (these may wait for the store's device), or a large read.
  static bool may_wait(const fuse_buf& buf) {
    // A request left in a pipe (spliced) is not looked into: it is taken for one.
    if ((buf.flags & FUSE_BUF_IS_FD) || buf.mem == nullptr || buf.size < sizeof(fuse_in_header)) return true;
    fuse_in_header in;
    std::memcpy(&in, buf.mem, sizeof in);
    if (in.opcode == FUSE_READ) {
      fuse_read_in r;
      if (buf.size < sizeof in + sizeof r) return true;
      std::memcpy(&r, static_cast<const char*>(buf.mem) + sizeof in, sizeof r);
      // A large read (the kernel's readahead) is handed on even when cached: the kernel fills its page
      // cache faster when the next one is served beside it. The handle is the store file's descriptor.
      if (r.size >= kLargeRead) return true;
      return !cached(static_cast<int>(r.fh), r.offset, r.size);
    }
    return in.opcode == FUSE_WRITE || in.opcode == FUSE_FSYNC || in.opcode == FUSE_IOCTL;
  }

  // Whether every page of the file `fd` from `offset` for `size` bytes (up to its end) is in the page
  // cache. False where the kernel cannot tell (no cachestat).
  static bool cached(int fd, std::uint64_t offset, std::uint32_t size) {
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto end = std::min<std::uint64_t>(offset + size, static_cast<std::uint64_t>(st.st_size));
    if (end <= offset) return true;  // at or past the end: nothing to read
    struct {
      std::uint64_t off, len;
    } range{offset, end - offset};
    struct {
      std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } cs{};
    constexpr long kCachestat = 451;
    if (::syscall(kCachestat, fd, &range, &cs, 0) != 0) {
      if (errno == ENOSYS) unsupported = true;
      return false;
    }
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return cs.nr_cache >= (end + page - 1) / page - offset / page;
  }

  void serve() {
    fuse_buf buf{};
    bool after_data = false;
    std::unique_lock lk(mu_);
    for (;;) {
      if (readers_ >= (after_data ? 2u : 1u)) {
        ++idle_;
        cv_.wait(lk, [&] { return stopping_ || readers_ == 0; });
        --idle_;
      }
      if (stopping_) break;
      ++readers_;
      lk.unlock();
      int res;
      do {
        res = fuse_session_exited(se_) ? 0 : fuse_session_receive_buf(se_, &buf);
      } while (res == -EINTR);
      lk.lock();
      --readers_;
      if (res <= 0) {
        // Unmounted (0) or failed: the session is over for every thread.
        if (res < 0 && error_ == 0) error_ = res;
        stopping_ = true;
        fuse_session_exit(se_);
        cv_.notify_all();
        break;
      }
      after_data = may_wait(buf);
      if (after_data && readers_ == 0) {
        if (idle_ > 0) {
          cv_.notify_one();
        } else if (threads_ < max_threads_) {
          start_thread();
        }
      }
      lk.unlock();
      fuse_session_process_buf(se_, &buf);
      lk.lock();
    }
    lk.unlock();
    std::free(buf.mem);
  }

  // Under mu_. None once the session ended: run() may be joining the threads already.
  void start_thread() {
    if (stopping_) return;
    try {
      started_.emplace_back([this] { serve(); });
      ++threads_;
    } catch (const std::system_error& e) {
      // The threads there are read on when they are done.
      logger::error(kTarget, std::string("cannot start a session thread: ") + e.what());
    }
  }

  fuse_session* se_;
  const unsigned max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned readers_ = 0;   // threads reading or about to
  bool stopping_ = false;  // the session ended
  unsigned threads_ = 0;
  unsigned idle_ = 0;  // threads waiting to read
  int error_ = 0;
  std::vector<std::thread> started_;
};

}  // namespace

struct Dispatcher::Impl {
  Impl(std::shared_ptr<Inner> inner, std::size_t w) : state(std::move(inner)), workers(w) {}
  MountState state;
  std::size_t workers;
};

Dispatcher::Dispatcher(std::shared_ptr<Inner> inner, std::size_t workers)
    : impl_(std::make_unique<Impl>(std::move(inner), workers)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::set_data_request_hook(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mutex);
  g_data_hook = std::move(hook);
}

void Dispatcher::run(const std::string& mount_point, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s;
  argv_s.emplace_back("quorv-fs");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  raise_descriptor_limit();
  const fuse_lowlevel_ops ops = make_ops();
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, &impl_->state);
  if (!se) throw QuorvFSException(QuorvFSError::Mount, os_error(EINVAL));
  impl_->state.session = se;
  std::string resolved;
  if (char* r = ::realpath(mount_point.c_str(), nullptr)) {
    resolved = r;
    std::free(r);
  }
  errno = 0;
  if (fuse_session_mount(se, mount_point.c_str()) != 0) {
    int e = errno ? errno : EIO;
    fuse_session_destroy(se);
    throw QuorvFSException(QuorvFSError::Mount, os_error(e));
  }
  QUORV_DEBUG(kTarget, "mounted at " + quote_debug(mount_point));
  widen_readahead(mount_point, resolved);
  int rc;
  if (impl_->workers == 0) {
    rc = fuse_session_loop(se);
  } else {
    rc = SessionLoop(se, static_cast<unsigned>(impl_->workers) + kExtraSessionThreads).run();
  }
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  if (rc < 0) throw QuorvFSException(QuorvFSError::Mount, os_error(-rc));
}

}  // namespace quorv::fs
