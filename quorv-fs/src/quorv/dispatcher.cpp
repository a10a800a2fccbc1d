#define FUSE_USE_VERSION 312
#include "quorv-fs/src/quorv/dispatcher.hpp"

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/ops/attr.hpp"
#include "quorv-fs/src/quorv/ops/dac.hpp"
#include "quorv-fs/src/quorv/ops/dir.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/ops/inode.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/node_table.hpp"
#include "quorv-logger/src/event.hpp"

#include "quorv-fs/src/quorv/ops/xattr.hpp"
#include "quorv-fs/src/quorv/ops/ioctl.hpp"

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

// What the store file looked like when the kernel last cached its pages through this node.
struct StoreVersion {
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime{};
  bool operator==(const StoreVersion& o) const {
    return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<StoreVersion> store_version(std::uint64_t fh) {
  struct stat st{};
  if (::fstat(static_cast<int>(fh & 0xffffffffu), &st) != 0) return std::nullopt;
  return StoreVersion{st.st_ino, st.st_size, st.st_mtim};
}

struct DirHandle {
  std::string path;
  std::unique_ptr<DirStream> stream;
  std::vector<DirEntry> entries;
  bool filled = false;
};

}  // namespace

struct Dispatcher::Impl {
  std::shared_ptr<Inner> inner;
  std::size_t workers;
  std::atomic<std::uint64_t> unique{0};

  // One node per store object; each holds its object open (O_PATH). Thread-safe by itself.
  NodeTable nodes;

  // Guards the directory handles and the store versions below: requests run on several session threads.
  mutable std::mutex mu;
  // The store file as of the last open or written release of a node (for keep_cache).
  std::unordered_map<fuse_ino_t, StoreVersion> cached;

  // A handle's entry stays where it is until its releasedir; readdir uses it without `mu`.
  std::unordered_map<std::uint64_t, DirHandle> dirs;
  std::uint64_t next_dir = 1;

  Impl(std::shared_ptr<Inner> in, std::size_t w)
      : inner(std::move(in)), workers(w), nodes(UniqueFd(::openat(inner->store.root_fd(), ".", O_PATH | O_CLOEXEC))) {}

  static Impl* of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

  Caller caller(fuse_req_t req) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    Caller c;
    c.info.unique = ++unique;
    c.info.uid = ctx->uid;
    c.info.gid = ctx->gid;
    c.info.pid = static_cast<std::int32_t>(ctx->pid);
    c.req = req;  // the supplementary groups are read from it when a decision needs them
    return c;
  }

  std::optional<NodeTable::Ref> node(fuse_ino_t ino) const { return nodes.get(ino); }

  // The object `name` in the directory node `parent`, opened O_PATH beneath it (component by component,
  // so no path length limit applies) with its attributes.
  Res<std::pair<UniqueFd, struct stat>> object_at(const NodeTable::Ref& parent, const std::string& name) const {
    UniqueFd fd(::openat(parent.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Res<std::pair<UniqueFd, struct stat>>::err(errno);
    struct stat st{};
    if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return Res<std::pair<UniqueFd, struct stat>>::err(errno);
    }
    return std::make_pair(std::move(fd), st);
  }

  // Whether the kernel's pages of `ino` still show the store file (it did not change since it was last
  // opened or written through the mount); records `now` as the file's current version.
  bool cache_still_valid(fuse_ino_t ino, const std::optional<StoreVersion>& now) {
    std::lock_guard lk(mu);
    auto it = cached.find(ino);
    bool same = now && it != cached.end() && it->second == *now;
    if (now) {
      cached[ino] = *now;
    } else if (it != cached.end()) {
      cached.erase(it);
    }
    return same;
  }
  void written(fuse_ino_t ino, const std::optional<StoreVersion>& now) {
    std::lock_guard lk(mu);
    if (now) {
      cached[ino] = *now;
    } else {
      cached.erase(ino);
    }
  }
  void forget(fuse_ino_t ino, std::uint64_t n) {
    nodes.forget(ino, n);
    if (!nodes.get(ino)) {
      std::lock_guard lk(mu);
      cached.erase(ino);
    }
  }

  // `ino` is the store object's inode number: the same for every name of the file.
  static struct stat to_stat(const FileAttr& a, ino_t ino) {
    struct stat st{};
    st.st_ino = ino;
    st.st_mode = kind_mode(a.kind) | a.perm;
    st.st_nlink = a.nlink;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_rdev = a.rdev;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>(a.blocks);
    st.st_blksize = 4096;
    st.st_atim = a.atime;
    st.st_mtim = a.mtime;
    st.st_ctim = a.ctime;
    return st;
  }

  // Without "default_permissions" the kernel must look every name up again (each lookup checks search
  // permission in the caller's name), so entries are not kept.
  double entry_ttl(double ttl) const { return inner->kernel_checks ? ttl : 0.0; }

  // Answers the entry of `name` in `parent` (FUSE path `path`) after an operation answered `e`: the
  // object's node and its attributes as they are now. With `fi`, a create reply with that handle.
  void reply_entry(fuse_req_t req, const NodeTable::Ref& parent, const std::string& name, const std::string& path,
                   const Entry& e, fuse_file_info* fi = nullptr) {
    auto obj = object_at(parent, name);
    if (!obj) {
      if (fi) (void)ops::release(*inner, caller(req), path, fi->fh, fi->flags, 0, false);
      fuse_reply_err(req, obj.error());
      return;
    }
    struct stat st = obj->second;
    fuse_entry_param p{};
    p.ino = nodes.remember(path, std::move(obj->first), st);
    p.generation = 1;
    p.attr = to_stat(stat_to_fuse(st), st.st_ino);
    p.attr_timeout = e.ttl;
    p.entry_timeout = entry_ttl(e.ttl);
    if (fi) {
      if (fuse_reply_create(req, &p, fi) == -ENOENT) {
        nodes.forget(p.ino, 1);
        (void)ops::release(*inner, caller(req), path, fi->fh, fi->flags, 0, false);
      }
    } else if (fuse_reply_entry(req, &p) == -ENOENT) {
      nodes.forget(p.ino, 1);
    }
  }

  // Directory handles.
  std::uint64_t add_dir(DirHandle h) {
    std::lock_guard lk(mu);
    std::uint64_t id = next_dir++;
    dirs.emplace(id, std::move(h));
    return id;
  }
  DirHandle* dir(std::uint64_t id) {
    std::lock_guard lk(mu);
    auto it = dirs.find(id);
    return it == dirs.end() ? nullptr : &it->second;
  }
  std::optional<DirHandle> take_dir(std::uint64_t id) {
    std::lock_guard lk(mu);
    auto it = dirs.find(id);
    if (it == dirs.end()) return std::nullopt;
    DirHandle h = std::move(it->second);
    dirs.erase(it);
    return h;
  }
};

namespace {

using Impl = Dispatcher::Impl;

// `var`: the path of node `ino`; `var##_node`: the node. An unknown node answers EINVAL.
#define QUORV_PATH_OR_EINVAL(var, self, ino)     \
  auto var##_opt = (self)->node(ino);            \
  if (!var##_opt) {                              \
    fuse_reply_err(req, EINVAL);                 \
    return;                                      \
  }                                              \
  const NodeTable::Ref& var##_node = *var##_opt; \
  const std::string& var = var##_node.path;

void reply_status(fuse_req_t req, Status s) { fuse_reply_err(req, s.err); }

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
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  const std::string path = join_path(ppath, name);
  auto c = d->caller(req);
  if (int e = dac::Checks(*d->inner, c).search(ppath, ppath_node.fd())) return (void)fuse_reply_err(req, e);
  auto r = ops::getattr(*d->inner, c, path, std::nullopt);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  d->reply_entry(req, ppath_node, name, path, *r);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Impl::of(req)->forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Impl* d = Impl::of(req);
  for (size_t i = 0; i < count; ++i) d->forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto r = ops::getattr(*d->inner, c, path, fi ? std::optional<std::uint64_t>(fi->fh) : std::nullopt, path_node.fd());
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  struct stat st = d->to_stat(r->attr, path_node.ino);
  fuse_reply_attr(req, &st, r->ttl);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto& inner = *d->inner;
  std::optional<std::uint64_t> fh = fi ? std::optional<std::uint64_t>(fi->fh) : std::nullopt;
  const int obj = path_node.fd();
  // Owner first: the store's chown clears set-ID bits that a mode given in the same request may set.
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    std::optional<std::uint32_t> uid, gid;
    if (to_set & FUSE_SET_ATTR_UID) uid = attr->st_uid;
    if (to_set & FUSE_SET_ATTR_GID) gid = attr->st_gid;
    if (auto s = ops::chown(inner, c, path, fh, uid, gid, obj); !s) return reply_status(req, s);
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (auto s = ops::truncate(inner, c, path, fh, attr->st_size, obj); !s) return reply_status(req, s);
  }
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (auto s = ops::chmod(inner, c, path, fh, attr->st_mode, obj); !s) return reply_status(req, s);
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
    std::optional<struct timespec> at, mt;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
      at = timespec{0, UTIME_NOW};
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
      at = attr->st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
      mt = timespec{0, UTIME_NOW};
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
      mt = attr->st_mtim;
    }
    if (auto s = ops::utimens(inner, c, path, fh, at, mt, obj); !s) return reply_status(req, s);
  }
  auto r = ops::getattr(inner, c, path, fh, obj);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  struct stat st = d->to_stat(r->attr, path_node.ino);
  fuse_reply_attr(req, &st, r->ttl);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto r = ops::readlink(*d->inner, c, path, path_node.fd());
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  fuse_reply_readlink(req, r->c_str());
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  auto c = d->caller(req);
  auto r = ops::mknod(*d->inner, c, ppath, name, mode, static_cast<std::uint32_t>(rdev));
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  d->reply_entry(req, ppath_node, name, join_path(ppath, name), *r);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  auto c = d->caller(req);
  auto r = ops::mkdir(*d->inner, c, ppath, name, mode);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  d->reply_entry(req, ppath_node, name, join_path(ppath, name), *r);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  auto c = d->caller(req);
  auto s = ops::unlink(*d->inner, c, ppath, name);
  if (s) d->nodes.unlinked(join_path(ppath, name));
  reply_status(req, s);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  auto c = d->caller(req);
  auto s = ops::rmdir(*d->inner, c, ppath, name);
  if (s) d->nodes.unlinked(join_path(ppath, name));
  reply_status(req, s);
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  auto c = d->caller(req);
  auto r = ops::symlink(*d->inner, c, ppath, name, target);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  d->reply_entry(req, ppath_node, name, join_path(ppath, name), *r);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  QUORV_PATH_OR_EINVAL(npath, d, newparent);
  auto c = d->caller(req);
  auto s = ops::rename(*d->inner, c, ppath, name, npath, newname, flags);
  if (s) d->nodes.renamed(join_path(ppath, name), join_path(npath, newname));
  reply_status(req, s);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  QUORV_PATH_OR_EINVAL(npath, d, newparent);
  auto c = d->caller(req);
  auto r = ops::link(*d->inner, c, path, npath, newname);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  d->reply_entry(req, npath_node, newname, join_path(npath, newname), *r);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto r = ops::open(*d->inner, c, path, fi->flags, path_node.fd());
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  fi->fh = r->fh;
  fi->direct_io = (r->open_flags & ops::kOpenDirectIo) ? 1 : 0;
  // The kernel keeps its cached pages when the store file did not change behind them; a handle that
  // writes starts from a fresh cache.
  const bool read_only = (fi->flags & O_ACCMODE) == O_RDONLY && !(fi->flags & O_TRUNC);
  fi->keep_cache = d->cache_still_valid(ino, store_version(r->fh)) && read_only;
  if (fuse_reply_open(req, fi) == -ENOENT) {
    (void)ops::release(*d->inner, c, path, r->fh, fi->flags, 0, false);
  }
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(ppath, d, parent);
  auto c = d->caller(req);
  auto r = ops::create(*d->inner, c, ppath, name, mode, fi->flags);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  fi->fh = r->fh;
  fi->direct_io = (r->open_flags & ops::kOpenDirectIo) ? 1 : 0;
  fi->keep_cache = 0;
  d->reply_entry(req, ppath_node, name, join_path(ppath, name), Entry{r->ttl, r->attr}, fi);
}

// Read, write, flush, fsync and ioctl run where their request was read: on one of the session's threads.

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  run_data_hook();
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto fd = ops::read_source(*d->inner, c, path, fi->fh);
  if (!fd) {
    fuse_reply_err(req, fd.error());
    return;
  }
  // libfuse moves the bytes from the store descriptor to the kernel (spliced where it can).
  fuse_bufvec data = FUSE_BUFVEC_INIT(size);
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = *fd;
  data.buf[0].pos = off;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void op_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  run_data_hook();
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto fd = ops::write_target(*d->inner, c, path, fi->fh);
  if (!fd) {
    fuse_reply_err(req, fd.error());
    return;
  }
  const std::size_t size = fuse_buf_size(in);
  fuse_bufvec out = FUSE_BUFVEC_INIT(size);
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = *fd;
  out.buf[0].pos = off;
  ssize_t n;
  do {
    n = fuse_buf_copy(&out, in, FUSE_BUF_SPLICE_MOVE);
  } while (n == -EINTR);
  if (n < 0) {
    ops::log_write_failure(path, size, off, static_cast<int>(-n));
    fuse_reply_err(req, static_cast<int>(-n));
  } else {
    fuse_reply_write(req, static_cast<std::size_t>(n));
  }
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  run_data_hook();
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  reply_status(req, ops::flush(*d->inner, c, path, fi->fh, fi->lock_owner));
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  run_data_hook();
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  reply_status(req, ops::fsync(*d->inner, c, path, fi->fh, datasync != 0));
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  if ((fi->flags & O_ACCMODE) != O_RDONLY) d->written(ino, store_version(fi->fh));
  reply_status(req, ops::release(*d->inner, c, path, fi->fh, fi->flags, fi->lock_owner, fi->flush != 0));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto r = ops::opendir(*d->inner, c, path, fi->flags);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  std::uint64_t id = d->add_dir(DirHandle{path, std::move(*r), {}, false});
  fi->fh = id;
  if (fuse_reply_open(req, fi) == -ENOENT) d->take_dir(id);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  DirHandle* handle = d->dir(fi->fh);
  if (!handle) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  DirHandle& h = *handle;
  // Offset 0 starts a listing (rewinddir included): it is read afresh.
  if (!h.filled || off == 0) {
    auto c = d->caller(req);
    auto r = ops::readdir(*d->inner, c, path, h.stream.get());
    if (!r) {
      fuse_reply_err(req, r.error());
      return;
    }
    h.entries = std::move(*r);
    h.filled = true;
  }
  std::vector<char> buf(size);
  std::size_t pos = 0;
  for (std::size_t i = off < 0 ? 0 : static_cast<std::size_t>(off); i < h.entries.size(); ++i) {
    const auto& e = h.entries[i];
    struct stat st{};
    st.st_mode = kind_mode(e.kind);
    st.st_ino = e.name == "." ? path_node.ino : e.ino;
    std::size_t need = fuse_add_direntry(req, buf.data() + pos, size - pos, e.name.c_str(), &st,
                                         static_cast<off_t>(i + 1));
    if (need > size - pos) break;
    pos += need;
  }
  fuse_reply_buf(req, buf.data(), pos);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  auto h = d->take_dir(fi->fh);
  if (!h) {
    fuse_reply_err(req, 0);
    return;
  }
  reply_status(req, ops::releasedir(std::move(h->stream)));
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  DirHandle* h = d->dir(fi->fh);
  auto c = d->caller(req);
  reply_status(req, ops::fsyncdir(*d->inner, c, path, h ? h->stream.get() : nullptr, datasync != 0));
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  auto r = ops::statfs(*d->inner, c, path);
  if (!r) {
    fuse_reply_err(req, r.error());
    return;
  }
  struct statvfs v{};
  v.f_bsize = r->bsize;
  v.f_frsize = r->frsize;
  v.f_blocks = r->blocks;
  v.f_bfree = r->bfree;
  v.f_bavail = r->bavail;
  v.f_files = r->files;
  v.f_ffree = r->ffree;
  v.f_favail = r->ffree;
  v.f_namemax = r->namelen;
  fuse_reply_statfs(req, &v);
}

void reply_xattr_answer(fuse_req_t req, const xattr::XattrAnswer& a) {
  if (a.error) {
    fuse_reply_err(req, a.error);
  } else if (a.size_only) {
    fuse_reply_xattr(req, a.size);
  } else {
    fuse_reply_buf(req, a.data.data(), a.data.size());
  }
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  if (int e = dac::Checks(*d->inner, c).may_xattr(path, name, MAY_WRITE, path_node.fd())) return (void)fuse_reply_err(req, e);
  fuse_reply_err(req, xattr::setxattr(*d->inner, c.info, path, name, std::string_view(value, size),
                                      static_cast<std::uint32_t>(flags), 0));
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  if (int e = dac::Checks(*d->inner, c).may_xattr(path, name, MAY_READ, path_node.fd())) return (void)fuse_reply_err(req, e);
  reply_xattr_answer(req, xattr::getxattr(*d->inner, c.info, path, name, static_cast<std::uint32_t>(size)));
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  reply_xattr_answer(req, xattr::listxattr(*d->inner, c.info, path, static_cast<std::uint32_t>(size)));
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  if (int e = dac::Checks(*d->inner, c).may_xattr(path, name, MAY_WRITE, path_node.fd())) return (void)fuse_reply_err(req, e);
  fuse_reply_err(req, xattr::removexattr(*d->inner, c.info, path, name));
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  reply_status(req, ops::access(*d->inner, c, path, mask, path_node.fd()));
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info* fi, unsigned flags,
              const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  Impl* d = Impl::of(req);
  QUORV_PATH_OR_EINVAL(path, d, ino);
  auto c = d->caller(req);
  std::string in(static_cast<const char*>(in_buf), in_buf ? in_bufsz : 0);
  std::uint64_t fh = fi ? fi->fh : 0;
  run_data_hook();
  auto a = handle_ioctl(*d->inner, c.info, path, fh, flags, cmd, in, static_cast<std::uint32_t>(out_bufsz));
  if (a.error) {
    fuse_reply_err(req, a.error);
    return;
  }
  // Exactly min(answer, caller's output size) bytes.
  std::size_t n = std::min(a.data.size(), out_bufsz);
  fuse_reply_ioctl(req, 0, n ? a.data.data() : nullptr, n);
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
  o.flush = &Guarded<op_flush>::call;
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

}  // namespace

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
  // Every node the kernel holds keeps its store object open.
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const fuse_lowlevel_ops ops = make_ops();
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, impl_.get());
  if (!se) throw QuorvFSException(QuorvFSError::Mount, os_error(EINVAL));
  errno = 0;
  if (fuse_session_mount(se, mount_point.c_str()) != 0) {
    int e = errno ? errno : EIO;
    fuse_session_destroy(se);
    throw QuorvFSException(QuorvFSError::Mount, os_error(e));
  }
  QUORV_DEBUG(kTarget, "mounted at " + quote_debug(mount_point));
  int rc;
  if (impl_->workers == 0) {
    rc = fuse_session_loop(se);
  } else {
    // libfuse's own threads, each reading its requests from a descriptor of its own.
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(impl_->workers) + kExtraSessionThreads);
    fuse_loop_cfg_set_idle_threads(config, static_cast<unsigned>(impl_->workers));
    rc = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
  }
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  if (rc < 0) throw QuorvFSException(QuorvFSError::Mount, os_error(-rc));
}

}  // namespace quorv::fs
