/*
 * Serves directory requests against the store and reports failures as errno values. Opening and
 * listing first set up the caller's security context and test the path against the filter before
 * they touch the store. An open directory lives in a DirStream that the caller owns between
 * requests: `opendir` creates it, `readdir` and `fsyncdir` borrow it, and `releasedir` takes it
 * back and closes it. Creation and removal rely on helpers in `detail` for their preparation, and
 * removal also drops what was recorded for the path.
 */
#include "quorv-fs/src/quorv/ops/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quorv-fs/src/quorv/ops/dac.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/ops/inode.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-logger/src/event.hpp"

#include "quorv-fs/src/quorv/analysis/hooks.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::inner::dir";

}  // namespace

// An error from closing is lost here; a caller that needs it calls `close` first.
DirStream::~DirStream() { close(); }

// The pointer is cleared even when closedir fails, so a stream is closed at most once and a second
// call, or the destructor, does nothing.
int DirStream::close() {
  if (!dir_) return 0;
  int rc = ::closedir(dir_);
  dir_ = nullptr;
  return rc == 0 ? 0 : errno;
}

namespace ops {

Res<std::unique_ptr<DirStream>> opendir(Inner& inner, const Caller& caller, std::string_view path, int) {
  using R = Res<std::unique_ptr<DirStream>>;
  QUORV_TRACE(kTarget, "inside opendir()");
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return R::err(ctx.error());
  if (!inner.paths.allowed(path)) return R::err(EPERM);
  // Only read permission is asked for, because listing needs no search permission on the
  // directory.
  if (int e = dac::Checks(inner, caller).may(path, MAY_READ)) return R::err(e);
  auto fd = inner.store.open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return R::err(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return R::err(errno);
  // On success the DIR owns the descriptor, so the guard must let go or it would be closed twice.
  // If fdopendir fails, the guard still owns it and closes it on return.
  fd->release();
  return std::make_unique<DirStream>(d);
}

// Collects the whole directory into one vector. An error part way discards the entries gathered so
// far instead of returning a short list.
Res<std::vector<DirEntry>> readdir(Inner& inner, const Caller& caller, std::string_view path, DirStream* stream) {
  using R = Res<std::vector<DirEntry>>;
  QUORV_TRACE(kTarget, "inside readdir()");
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return R::err(ctx.error());
  if (!inner.paths.allowed(path)) return R::err(EPERM);
  if (!stream || !stream->get()) return R::err(EINVAL);
  DIR* d = stream->get();
  // Every listing is a fresh one (rewinddir included).
  ::rewinddir(d);
  std::vector<DirEntry> out;
  while (true) {
    // Null means both end and failure, and only errno tells them apart, so it is cleared before
    // each call.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return R::err(errno);
      break;
    }
    DirEntry e;
    // Copied because the next ::readdir may overwrite `ent`.
    e.name = ent->d_name;
    e.ino = ent->d_ino;
    switch (ent->d_type) {
      case DT_FIFO: e.kind = FileKind::NamedPipe; break;
      case DT_CHR: e.kind = FileKind::CharDevice; break;
      case DT_DIR: e.kind = FileKind::Directory; break;
      case DT_BLK: e.kind = FileKind::BlockDevice; break;
      case DT_REG: e.kind = FileKind::RegularFile; break;
      case DT_LNK: e.kind = FileKind::Symlink; break;
      case DT_SOCK: e.kind = FileKind::Socket; break;
      default: {
        struct stat st {};
        // Reached when the store's file system gives no usable type. The name is resolved from the
        // stream's own descriptor, so renaming the directory does no harm, and a symlink is
        // reported as itself and not as its target.
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          // An entry removed since it was listed is left out.
          if (err == ENOENT) continue;
          logger::warn(kTarget, "lstat failed after readdir_r gave no file type for " +
                                    quote_debug(join_path(path, e.name)) + ": " + os_error(err));
          return R::err(err);
        }
        e.kind = kind_of_mode(st.st_mode);
      }
    }
    // The filter sees the full path: "/a" with "b" gives "/a/b", and "/" with "b" gives "/b". A
    // rejected entry is left out without an error.
    if (!inner.paths.allowed(join_path(path, e.name))) {
      QUORV_DEBUG("readdir", "skipping hidden file " + quote_debug(e.name));
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

Res<Entry> mkdir(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
                 std::uint32_t mode) {
  QUORV_TRACE(kTarget, "mkdir " + std::string(parent) + "/" + std::string(name) + " (mode=" + detail::oct(mode) + ")");
  auto node = detail::prepare_new_node(inner, caller, parent, name);
  if (!node) return Res<Entry>::err(node.error());
  // Works from the parent's descriptor and the last name, as the stat below does, so both act in
  // the same parent even if its path changes meanwhile.
  if (::mkdirat(node->dir.fd.get(), node->dir.name.c_str(), mode & 07777) != 0) {
    int e = errno;
    logger::error(kTarget, "mkdir(" + quote_path(node->real) + ", " + detail::oct(mode) + "): " + os_error(e));
    return Res<Entry>::err(e);
  }
  // The daemon's process made the directory, so ownership is settled before the stat below; the
  // attributes returned then show the final state.
  if (int e = detail::give_to_caller(node->dir, node->parent_st, caller, true, static_cast<mode_t>(mode))) {
    logger::error("quorv_fs::quorv::inner::attr", "chown(" + quote_debug(node->path) + ", " +
                                                      std::to_string(caller.info.uid) + ", " +
                                                      std::to_string(caller.info.gid) + "): " + os_error(e));
    return Res<Entry>::err(e);
  }
  struct stat st {};
  if (::fstatat(node->dir.fd.get(), node->dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    logger::error(kTarget,
                  "lstat after mkdir(" + quote_path(node->real) + ", " + detail::oct(mode) + "): " + std::to_string(e));
    return Res<Entry>::err(e);
  }
  return Entry{kTtlSeconds, stat_to_fuse(st)};
}

Status rmdir(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name) {
  const std::string path = join_path(parent, name);
  // A failed removal returns here, before any record of the directory is touched.
  if (Status s = detail::remove_name(inner, caller, parent, name, AT_REMOVEDIR, kTarget, "rmdir"); !s) return s;
  // The quarantine entry is set aside only once the directory is gone.
  try {
    rmdir_quarantine(inner, caller.info, path);
    forget_inode_meta(inner, caller.info, path);
  } catch (const std::exception&) {}
  // An exception from the bookkeeping does not change the answer: the directory is already gone,
  // and an error would tell the caller otherwise.
  return Status::success();
}

Status fsyncdir(Inner&, const Caller&, std::string_view path, DirStream* stream, bool datasync) {
  QUORV_TRACE(kTarget, "fsyncdir: " + quote_debug(path) + " (datasync = " + (datasync ? "true" : "false") + ")");
  if (!stream || !stream->get()) return Status::error(EINVAL);
  // A full fsync is made whatever `datasync` says; it covers all that a data-only sync would.
  if (::fsync(::dirfd(stream->get())) != 0) {
    int e = errno;
    logger::error(kTarget, "fsyncdir(" + quote_debug(path) + "): " + os_error(e));
    return Status::error(e);
  }
  return Status::success();
}

// Closes explicitly to get the errno that the destructor would drop. The stream is spent either
// way, and a null one counts as already closed.
Status releasedir(std::unique_ptr<DirStream> stream) {
  if (!stream) return Status::success();
  int e = stream->close();
  return e ? Status::error(e) : Status::success();
}

}  // namespace ops
}  // namespace quorv::fs
