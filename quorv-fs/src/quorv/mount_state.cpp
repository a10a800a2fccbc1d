/*
 * Turns store results into FUSE replies and remembers, per inode, the store file version that the
 * kernel's pages came from. A successful lookup or create goes through entry_param, which opens
 * the name beneath its parent, stats what it opened and registers it in the node table; the node
 * id then travels in the reply. cache_still_valid and written both record versions under mu_, the
 * former comparing with the earlier record first. The same mutex guards the map of directory
 * handles, while the node table does its own locking.
 */
#include "quorv-fs/src/quorv/mount_state.hpp"

#include <fcntl.h>

#include <cerrno>

#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/replies.hpp"

namespace quorv::fs {

// nodes is declared before inner_ and so is initialised first: inner is still intact when its
// store is read, and is moved from only afterwards.
MountState::MountState(std::shared_ptr<Inner> inner)
    : nodes(UniqueFd(::openat(inner->store.root_fd(), ".", O_PATH | O_CLOEXEC))), inner_(std::move(inner)) {}

Caller MountState::caller(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  Caller c;
  c.info.unique = ++unique_;
  c.info.uid = ctx->uid;
  c.info.gid = ctx->gid;
  c.info.pid = static_cast<std::int32_t>(ctx->pid);
  c.req = req;  // the supplementary groups are read from it when a decision needs them
  return c;
}

std::optional<NodeTable::Ref> MountState::node_or_reply(fuse_req_t req, fuse_ino_t ino) {
  auto n = nodes.get(ino);
  if (!n) fuse_reply_err(req, EINVAL);
  return n;
}

void MountState::forget(fuse_ino_t ino, std::uint64_t n) {
  nodes.forget(ino, n);
  // get also answers nothing for a live node whose object cannot be reopened. Losing the record
  // then only makes the next cache_still_valid answer false.
  if (!nodes.get(ino)) {
    std::lock_guard lk(mu_);
    cached_.erase(ino);
  }
}

double MountState::entry_ttl(double ttl) const { return inner_->kernel_checks ? ttl : 0.0; }

int MountState::entry_param(const NodeTable::Ref& parent, std::string_view name, const Entry& e, fuse_entry_param& p) {
  // Opened O_PATH beneath the parent's object, component by component, so no path length limit applies.
  const std::string n(name);
  UniqueFd fd(::openat(parent.fd(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat st {};
  // Stats the descriptor, not the name, so the attributes belong to the object just opened even if
  // the name is changed meanwhile.
  if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  p = fuse_entry_param{};
  // Counts one lookup on the node, matching the one the kernel counts when it receives the entry.
  p.ino = nodes.remember(join_path(parent.path, name), std::move(fd), st);
  p.generation = 1;
  // The store object's inode number: the same for every name of the file.
  p.attr = to_stat(stat_to_fuse(st), st.st_ino);
  p.attr_timeout = e.ttl;
  p.entry_timeout = entry_ttl(e.ttl);
  return 0;
}

void MountState::reply_entry(fuse_req_t req, const NodeTable::Ref& parent, std::string_view name, const Res<Entry>& r) {
  if (reply_failure(req, r)) return;
  fuse_entry_param p;
  if (int e = entry_param(parent, name, *r, p)) return (void)fuse_reply_err(req, e);
  // -ENOENT means the request was interrupted and the kernel never took the entry. It will send no
  // forget for it, so the lookup is given back here.
  if (fuse_reply_entry(req, &p) == -ENOENT) nodes.forget(p.ino, 1);
}

void MountState::reply_create(fuse_req_t req, const NodeTable::Ref& parent, std::string_view name,
                              const Res<ops::Created>& r, fuse_file_info* fi) {
  if (reply_failure(req, r)) return;
  fi->fh = r->fh;
  fi->direct_io = (r->open_flags & ops::kOpenDirectIo) ? 1 : 0;
  fi->keep_cache = 0;
  const std::string path = join_path(parent.path, name);
  fuse_entry_param p;
  if (int e = entry_param(parent, name, Entry{r->ttl, r->attr}, p)) {
    (void)ops::release(*inner_, caller(req), path, fi->fh, fi->flags);
    fuse_reply_err(req, e);
    return;
  }
  if (fuse_reply_create(req, &p, fi) == -ENOENT) {
    nodes.forget(p.ino, 1);
    (void)ops::release(*inner_, caller(req), path, fi->fh, fi->flags);
  }
}

bool MountState::StoreVersion::operator==(const StoreVersion& o) const {
  return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

std::optional<MountState::StoreVersion> MountState::store_version(std::uint64_t fh) {
  struct stat st {};
  if (::fstat(UnmanagedFile(fh).fd(), &st) != 0) return std::nullopt;
  return StoreVersion{st.st_ino, st.st_size, st.st_mtim};
}

bool MountState::cache_still_valid(fuse_ino_t ino, std::uint64_t fh) {
  const auto now = store_version(fh);
  std::lock_guard lk(mu_);
  auto it = cached_.find(ino);
  // Compared before the record is overwritten below. A first open finds no record and answers
  // false; a second one with the file unchanged answers true.
  bool same = now && it != cached_.end() && it->second == *now;
  if (now) {
    cached_[ino] = *now;
  } else if (it != cached_.end()) {
    cached_.erase(it);
  }
  return same;
}

void MountState::attributes_changed(fuse_ino_t ino) {
  // Attributes only (offset < 0): nothing here waits for the inode's pages or its lock.
  if (session) fuse_lowlevel_notify_inval_inode(session, ino, -1, 0);
}

void MountState::written(fuse_ino_t ino, std::uint64_t fh) {
  const auto now = store_version(fh);
  std::lock_guard lk(mu_);
  if (now) {
    cached_[ino] = *now;
  } else {
    cached_.erase(ino);
  }
}

std::uint64_t MountState::add_dir(DirHandle h) {
  std::lock_guard lk(mu_);
  std::uint64_t id = next_dir_++;
  dirs_.emplace(id, std::move(h));
  return id;
}

DirHandle* MountState::dir(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = dirs_.find(id);
  // The pointer outlives the lock because an unordered_map keeps its elements in place when other
  // handles are added or a rehash happens.
  return it == dirs_.end() ? nullptr : &it->second;
}

std::optional<DirHandle> MountState::take_dir(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = dirs_.find(id);
  if (it == dirs_.end()) return std::nullopt;
  // Moved out under the lock, so of two callers with the same id only one gets the handle, and its
  // stream is closed outside the lock.
  DirHandle h = std::move(it->second);
  dirs_.erase(it);
  return h;
}

}  // namespace quorv::fs
