/*
 * Works on names in the store on behalf of a FUSE caller: reading links, reporting file system
 * figures, and making, linking, renaming or removing nodes. A request passes the caller check and
 * the hidden-area test, and a change to a directory also the rights checks, before the store is
 * touched by it. Changes are made through a parent directory descriptor plus a name. Making a node
 * runs prepare_new_node, the creating call, then give_to_caller, in that order. Records and the
 * names index follow only once the store change has succeeded, and an exception from them does not
 * fail the request.
 */
#include "quorv-fs/src/quorv/ops/inode.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "quorv-fs/src/quorv/ops/dac.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"

#include "quorv-fs/src/quorv/analysis/hooks.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::inner::inode";

// Whether the file at `path` has a classification record (a damaged one counts).
bool has_records(const MetaDb& db, std::string_view path) {
  const std::string_view rel = strip_root(path);
  // At most two lookups: a hit or an exception on the first name answers at once, and only a miss
  // goes on to the second.
  for (std::string_view name : {"naive", "pca"}) {
    try {
      if (db.get_op_metric(rel, name)) return true;
    } catch (const std::exception&) {
      // rename uses this answer to decide whether a replacement is judged, so "no record" for an
      // unreadable one would let the replacement go through unjudged.
      return true;
    }
  }
  return false;
}

}  // namespace

Status detail::remove_name(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
                           int flags, std::string_view target, std::string_view op, struct stat* removed) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  const std::string path = join_path(parent, name);
  if (!inner.paths.allowed(path)) return Status::error(EPERM);
  if (int e = dac::Checks(inner, caller).may_delete(parent, name)) return Status::error(e);
  auto p = inner.store.parent(path);
  if (!p) return Status::error(p.error());
  // Read before unlinkat, because the name leads nowhere afterwards. The count therefore still
  // includes the name being removed: 2 means one other name remains. A failed read does not stop
  // the removal.
  if (removed && ::fstatat(p->fd.get(), p->name.c_str(), removed, AT_SYMLINK_NOFOLLOW) != 0) removed->st_nlink = 0;
  if (::unlinkat(p->fd.get(), p->name.c_str(), flags) != 0) {
    // errno is copied first, since building the message and logging it may overwrite the value.
    int e = errno;
    logger::error(target, std::string(op) + "(" + quote_path(inner.paths.real_path(path)) + "): " + os_error(e));
    return Status::error(e);
  }
  return Status::success();
}

std::string detail::oct(std::uint32_t v) {
  // The longest result is "0o" plus 11 octal digits and the terminator, 14 bytes, so a 32-bit
  // value is never cut.
  char b[32];
  std::snprintf(b, sizeof b, "0o%o", v);
  return b;
}

// Gives a node just created in `p` to the caller (the group of a set-group-ID parent) with the exact
// requested permission bits; removes it again when that fails.
Res<detail::NewNode> detail::prepare_new_node(Inner& inner, const Caller& caller, std::string_view parent,
                                              std::string_view name) {
  // Creates nothing itself, so a refusal at any step leaves nothing to undo. The caller makes the
  // node through the returned `dir` and then passes `dir` and `parent_st` to give_to_caller.
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<NewNode>::err(ctx.error());
  std::string path = join_path(parent, name);
  if (!inner.paths.allowed(path)) return Res<NewNode>::err(EPERM);
  if (int e = dac::Checks(inner, caller).may_create(parent)) return Res<NewNode>::err(e);
  auto parent_st = inner.store.lstat(parent);
  if (!parent_st) return Res<NewNode>::err(parent_st.error());
  auto p = inner.store.parent(path);
  if (!p) return Res<NewNode>::err(p.error());
  // Has to be computed before the return statement moves `path` away.
  auto real = inner.paths.real_path(path);
  return NewNode{std::move(path), *parent_st, std::move(*p), std::move(real)};
}

int detail::give_to_caller(const ParentDir& p, const struct stat& parent_st, const Caller& caller, bool is_dir,
                           std::optional<mode_t> mode) {
  // The set-group-ID rule of directories is applied by hand here, because the chown below sets the
  // group explicitly and would override what the store chose at creation.
  const gid_t group = (parent_st.st_mode & S_ISGID) ? parent_st.st_gid : caller.info.gid;
  int e = 0;
  // Ownership goes first: a chown can clear set-ID bits, so a mode set before it might not last.
  // AT_SYMLINK_NOFOLLOW makes a new symlink change hands itself, not its target.
  if (::fchownat(p.fd.get(), p.name.c_str(), caller.info.uid, group, AT_SYMLINK_NOFOLLOW) != 0) {
    e = errno;
  } else if (mode) {
    // The mode is read back after the chown, so bits lost to it or to the umask show up as a
    // difference. For example, 0666 made under umask 022 is 0644 here and gets a chmod to 0666. A
    // directory requested as 0755 under a set-group-ID parent wants 02755.
    struct stat st {};
    if (::fstatat(p.fd.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e = errno;
    } else if (mode_t want = (*mode & 07777) | (is_dir && (parent_st.st_mode & S_ISGID) ? S_ISGID : 0);
               !S_ISLNK(st.st_mode) && (st.st_mode & 07777) != want) {
      // O_PATH needs no read right and does not open a device or FIFO for I/O, and O_NOFOLLOW
      // keeps a symlink from being followed. fchmod refuses such a descriptor, so the chmod goes
      // through its /proc/self/fd path.
      int fd = ::openat(p.fd.get(), p.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        e = errno;
      } else {
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (::chmod(proc.c_str(), want) != 0) e = errno;
        ::close(fd);
      }
    }
  }
  // The caller gets the first error; the outcome of this removal is ignored. A directory needs
  // AT_REMOVEDIR, as plain unlinkat refuses it.
  if (e) ::unlinkat(p.fd.get(), p.name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  return e;
}

namespace ops {

Res<std::string> readlink(Inner& inner, const Caller& caller, std::string_view path, int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<std::string>::err(ctx.error());
  if (!inner.paths.allowed(path)) return Res<std::string>::err(EPERM);
  // With a held link, the empty name makes readlinkat read the descriptor itself. It gets a
  // duplicate because ParentDir owns its descriptor, while `object` stays with the node table.
  Res<ParentDir> p = object >= 0 ? Res<ParentDir>(ParentDir{UniqueFd(::fcntl(object, F_DUPFD_CLOEXEC, 0)), ""})
                                 : inner.store.parent(path);
  if (!p) return Res<std::string>::err(p.error());
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlinkat(p->fd.get(), p->name.c_str(), buf.data(), buf.size());
    if (n < 0) return Res<std::string>::err(errno);
    // readlinkat cuts a long target silently, so a completely filled buffer may mean a cut one and
    // is retried at double size. A 300-byte target returns 256 of 256 first, then 300 of 512.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Res<StatFs> statfs(Inner& inner, const Caller& caller, std::string_view path) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<StatFs>::err(ctx.error());
  if (!inner.paths.allowed(path)) return Res<StatFs>::err(EPERM);
  struct statfs s {};
  auto fd = inner.store.open(path, O_PATH);
  // The open error is put into errno so that both failures share the log and return path below.
  int rc = fd ? ::fstatfs(fd->get(), &s) : (errno = fd.error(), -1);
  if (rc != 0) {
    int e = errno;
    logger::error(kTarget, "statfs(" + quote_debug(path) + "): " + os_error(e));
    return Res<StatFs>::err(e);
  }
  StatFs out;
  out.blocks = s.f_blocks;
  out.bfree = s.f_bfree;
  out.bavail = s.f_bavail;
  out.files = s.f_files;
  out.ffree = s.f_ffree;
  out.bsize = static_cast<std::uint32_t>(s.f_bsize);
  out.namelen = static_cast<std::uint32_t>(s.f_namelen);
  out.frsize = static_cast<std::uint32_t>(s.f_frsize);
  return out;
}

Res<Entry> mknod(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name, std::uint32_t mode,
                 std::uint32_t rdev) {
  auto node = detail::prepare_new_node(inner, caller, parent, name);
  if (!node) return Res<Entry>::err(node.error());
  QUORV_TRACE(kTarget, "mknod: " + std::string(parent) + "/" + std::string(name) + " (mode=" + detail::oct(mode) +
                           ", rdev=" + std::to_string(rdev) + ")");
  if (::mknodat(node->dir.fd.get(), node->dir.name.c_str(), mode, static_cast<dev_t>(rdev)) != 0) {
    int e = errno;
    logger::error(kTarget, "mknod(" + quote_path(node->real) + ", " + std::to_string(mode) + ", " +
                               std::to_string(rdev) + "): " + os_error(e));
    return Res<Entry>::err(e);
  }
  // `mode` still carries the file type bits here; give_to_caller masks them off, so 0100644 counts
  // as 0644. The attributes are read afterwards so the reply shows the final owner and mode.
  if (int e = detail::give_to_caller(node->dir, node->parent_st, caller, false, mode)) return Res<Entry>::err(e);
  struct stat st {};
  if (::fstatat(node->dir.fd.get(), node->dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Res<Entry>::err(errno);
  return Entry{kTtlSeconds, stat_to_fuse(st)};
}

Status unlink(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name) {
  const std::string path = join_path(parent, name);
  struct stat removed {};
  if (Status s = detail::remove_name(inner, caller, parent, name, 0, kTarget, "unlink", &removed); !s) return s;
  // A file that keeps other names keeps its history: the removed name's records go to one of them.
  // Otherwise they are set aside: a file made later under the name is another file.
  try {
    // Two links before the removal give 2 here, so one name is left to take the records. When
    // unlink_inode_meta answers false, the records are set aside as for a last name.
    const bool linked = S_ISREG(removed.st_mode) && removed.st_nlink > 1;
    if (!(linked && unlink_inode_meta(inner, caller.info, path, removed))) backup_quarantine(inner, caller.info, path);
    forget_inode_meta(inner, caller.info, path, /*indexed=*/linked);
  } catch (const std::exception&) {}
  return Status::success();
}

Res<Entry> symlink(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
                   std::string_view target) {
  auto node = detail::prepare_new_node(inner, caller, parent, name);
  if (!node) return Res<Entry>::err(node.error());
  const std::string t(target);
  // symlinkat stops at the first NUL, so "a\0b" would otherwise create a link to "a" and report
  // success.
  if (t.find('\0') != std::string::npos) return Res<Entry>::err(EINVAL);
  if (::symlinkat(t.c_str(), node->dir.fd.get(), node->dir.name.c_str()) != 0) {
    int e = errno;
    logger::error(kTarget, "symlink(" + quote_path(node->real) + ", " + quote_debug(t) + "): " + os_error(e));
    return Res<Entry>::err(e);
  }
  // No mode is passed, as a symlink has no permission bits of its own to set.
  if (int e = detail::give_to_caller(node->dir, node->parent_st, caller, false, std::nullopt))
    return Res<Entry>::err(e);
  struct stat st {};
  if (::fstatat(node->dir.fd.get(), node->dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    logger::error(kTarget,
                  "lstat after symlink(" + quote_path(node->real) + ", " + quote_debug(t) + "): " + std::to_string(e));
    return Res<Entry>::err(e);
  }
  return Entry{kTtlSeconds, stat_to_fuse(st)};
}

Status rename(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
              std::string_view newparent, std::string_view newname, unsigned flags) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  const std::string old_path = join_path(parent, name);
  const std::string new_path = join_path(newparent, newname);
  if (!inner.paths.allowed(old_path) || !inner.paths.allowed(new_path)) return Status::error(EPERM);
  // Only RENAME_NOREPLACE can be kept (atomically, by the store); the rest would be silently wrong.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return Status::error(EINVAL);
  QUORV_TRACE(kTarget, "rename: " + std::string(parent) + "/" + std::string(name) + " -> " + std::string(newparent) +
                           "/" + std::string(newname));
  if (int e = dac::Checks(inner, caller).may_rename(parent, name, newparent, newname)) return Status::error(e);
  const auto real_old = inner.paths.real_path(old_path);
  const auto real_new = inner.paths.real_path(new_path);
  auto po = inner.store.parent(old_path);
  if (!po) return Status::error(po.error());
  auto pn = inner.store.parent(new_path);
  if (!pn) return Status::error(pn.error());
  // A regular file renamed over another one that has records is a rewrite of that file: it is judged
  // against the replaced file's history, not its own (so encrypting into a new name and renaming it over
  // the original is seen). Another link of the same file: rename(2) changes nothing.
  struct stat from {};
  struct stat to {};
  // `from` is only read when the new name exists; otherwise it stays zeroed, and the tests below
  // stop at `replaces` before using it.
  const bool replaces = ::fstatat(pn->fd.get(), pn->name.c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0;
  const bool same_object = replaces && ::fstatat(po->fd.get(), po->name.c_str(), &from, AT_SYMLINK_NOFOLLOW) == 0 &&
                           from.st_dev == to.st_dev && from.st_ino == to.st_ino;
  // Decided before the store rename, while the records under new_path are still those of the
  // replaced file. The database lookup comes last, so it is skipped unless two different regular
  // files are involved.
  const bool rewrite =
      replaces && !same_object && S_ISREG(to.st_mode) && S_ISREG(from.st_mode) && has_records(inner.meta, new_path);
  // One step for classification tasks: they follow the file to its new name and never record under the
  // old one; the records and the quarantine entry follow the store rename once it has happened.
  Status result = Status::success();
  // The lambda's bool tells only whether the store rename succeeded; the errno leaves through
  // `result`. With RENAME_NOREPLACE and an existing new name, renameat2 fails with EEXIST and no
  // records move.
  const bool renamed = inner.meta.busy().renamed(old_path, new_path, [&] {
    if (::renameat2(po->fd.get(), po->name.c_str(), pn->fd.get(), pn->name.c_str(), flags) != 0) {
      int e = errno;
      logger::error(kTarget, "rename(" + quote_path(real_old) + ", " + quote_path(real_new) + "): " + os_error(e));
      result = Status::error(e);
      return false;
    }
    try {
      // Both names still exist after such a rename, so old_path must keep its records.
      if (same_object) return true;
      if (rewrite) {
        inner.meta.busy().supersede(old_path);
        rename_over_inode_meta(inner, caller.info, old_path, new_path);
      } else {
        (void)rename_inode_meta(inner, caller.info, old_path, new_path);
      }
    } catch (const std::exception&) {}
    return true;
  });
  // Judging waits until the rename step is over and the records are in place. The rename stands
  // whatever happens here, so an exception is only logged.
  if (renamed && rewrite) {
    try {
      judge_renamed(inner, caller.info, new_path);
    } catch (const std::exception& e) {
      QUORV_DEBUG(kTarget, std::string("judge_renamed failed: ") + e.what());
    }
  }
  return result;
}

Res<Entry> link(Inner& inner, const Caller& caller, std::string_view path, std::string_view newparent,
                std::string_view newname) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<Entry>::err(ctx.error());
  const std::string new_path = join_path(newparent, newname);
  if (!inner.paths.allowed(path) || !inner.paths.allowed(new_path)) return Res<Entry>::err(EPERM);
  if (int e = dac::Checks(inner, caller).may_link(path, newparent)) return Res<Entry>::err(e);
  const auto real_src = inner.paths.real_path(path);
  const auto real_new = inner.paths.real_path(new_path);
  auto ps = inner.store.parent(path);
  if (!ps) return Res<Entry>::err(ps.error());
  auto pn = inner.store.parent(new_path);
  if (!pn) return Res<Entry>::err(pn.error());
  // With flags 0 a symlink source is not followed: the new name is another link to the symlink
  // itself.
  if (::linkat(ps->fd.get(), ps->name.c_str(), pn->fd.get(), pn->name.c_str(), 0) != 0) {
    int e = errno;
    logger::error(kTarget, "link(" + quote_path(real_src) + ", " + quote_path(real_new) + "): " + os_error(e));
    return Res<Entry>::err(e);
  }
  struct stat st {};
  // Read after linkat so the reply carries the raised link count, for example 2 for a file that
  // had one name.
  if (::fstatat(ps->fd.get(), ps->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    logger::error(kTarget,
                  "lstat after link(" + quote_path(real_src) + ", " + quote_path(real_new) + "): " + std::to_string(e));
    return Res<Entry>::err(e);
  }
  // Both names go into the names index: a write through either is judged against the file's history,
  // and its records reach every name it has, without a search of the store.
  if (S_ISREG(st.st_mode)) {
    try {
      inner.meta.index_name(st.st_ino, path);
      inner.meta.index_name(st.st_ino, new_path);
    } catch (const std::exception& e) {
      QUORV_DEBUG(kTarget, std::string("index_name failed: ") + e.what());
    }
  }
  return Entry{kTtlSeconds, stat_to_fuse(st)};
}

}  // namespace ops
}  // namespace quorv::fs
