#include "quorv-fs/src/quorv/ops/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "quorv-fs/src/quorv/ops/dac.hpp"
#include "quorv-fs/src/quorv/ops/xattr.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-logger/src/event.hpp"

#include "quorv-fs/src/quorv/analysis/hooks.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::inner::file";
constexpr std::string_view kTrace = "filesystem";

std::string hex(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
  return v == 0 ? std::string("0x0") : std::string(b);
}

// A request on an open handle that the kernel makes itself (pid 0: page write-back, readahead): the
// handle's opener was checked at open.
bool kernel_request(const Caller& caller) { return caller.info.pid == 0; }

std::string octal(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llo", static_cast<unsigned long long>(v));
  return b;
}

constexpr std::string_view kCapabilityXattr = "security.capability";

// What the kernel takes from a file before a write or truncation where it leaves that to the file system
// (handles with direct I/O, a truncation that comes with the open): the set-ID bits of a writer without
// CAP_FSETID, and the file capability of any writer. Whether the mode changed, or an errno.
Res<bool> strip_for_write(Inner& inner, const Caller& caller, std::string_view path, int fd) {
  auto changed = dac::kill_setid(fd, caller);
  if (!changed) return changed;
  const std::string p(path);
  if (xattr::getxattr_at(inner.paths.metadir, p, kCapabilityXattr, 0)) {
    auto s = xattr::removexattr_at(inner.paths.metadir, inner.paths.real_path(path), p, kCapabilityXattr);
    if (!s && s.err != ENODATA) return Res<bool>::err(s.err);
  }
  return changed;
}

}  // namespace

FileAttr stat_to_fuse(const struct stat& st) {
  FileAttr a;
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.blocks = static_cast<std::uint64_t>(st.st_blocks);
  a.atime = st.st_atim;
  a.mtime = st.st_mtim;
  a.ctime = st.st_ctim;
  a.crtime = {0, 0};
  a.kind = kind_of_mode(st.st_mode);
  a.perm = static_cast<std::uint16_t>(st.st_mode & 07777);
  a.nlink = static_cast<std::uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.rdev = static_cast<std::uint32_t>(st.st_rdev);
  a.flags = 0;
  return a;
}

mode_t kind_mode(FileKind kind) {
  switch (kind) {
    case FileKind::NamedPipe: return S_IFIFO;
    case FileKind::CharDevice: return S_IFCHR;
    case FileKind::Directory: return S_IFDIR;
    case FileKind::BlockDevice: return S_IFBLK;
    case FileKind::RegularFile: return S_IFREG;
    case FileKind::Symlink: return S_IFLNK;
    case FileKind::Socket: return S_IFSOCK;
  }
  return S_IFREG;
}

FileKind kind_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return FileKind::NamedPipe;
    case S_IFCHR: return FileKind::CharDevice;
    case S_IFDIR: return FileKind::Directory;
    case S_IFBLK: return FileKind::BlockDevice;
    case S_IFREG: return FileKind::RegularFile;
    case S_IFLNK: return FileKind::Symlink;
    default: return FileKind::Socket;
  }
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Res<UniqueFd> open_object(int object, int flags) {
  // The magic link of the descriptor is followed on purpose: it leads to the object itself.
  int fd = ::open(fd_path(object).c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return Res<UniqueFd>::err(errno);
  return UniqueFd(fd);
}

std::string join_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace ops {

Res<Opened> open(Inner& inner, const Caller& caller, std::string_view path, int flags, int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<Opened>::err(ctx.error());
  if (!inner.paths.allowed(path)) return Res<Opened>::err(EPERM);
  const auto real = inner.paths.real_path(path);
  if (!inner.paths.allowed(real.native())) return Res<Opened>::err(EPERM);
  if (int e = dac::Checks(inner, caller).may_open(path, flags, object)) return Res<Opened>::err(e);
  // The store file is not opened with O_DIRECT (the kernel's buffers for us are not aligned); the
  // kernel is told to send the caller's I/O straight through instead.
  const int store_flags = flags & ~(O_CREAT | O_EXCL | O_DIRECT | dac::kOpenExec);
  // With a node: its own object, whatever its name leads to now.
  auto fd = object >= 0 ? open_object(object, store_flags) : inner.store.open(path, store_flags);
  if (!fd) return Res<Opened>::err(fd.error());
  // The kernel leaves this to the file system when the truncation comes with the open.
  if (flags & O_TRUNC) {
    if (auto s = strip_for_write(inner, caller, path, fd->get()); !s) return Res<Opened>::err(s.error());
  }
  const auto fh = static_cast<std::uint64_t>(fd->release());
  inner.register_req_fh(fh, caller.info);
  return Opened{fh, direct_io(flags) ? kOpenDirectIo : 0u};
}

Res<Created> create(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name, mode_t mode,
                    int flags) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<Created>::err(ctx.error());
  const std::string path = join_path(parent, name);
  if (!inner.paths.allowed(path)) return Res<Created>::err(EPERM);
  const auto real_parent = inner.paths.real_path(parent);
  if (!inner.paths.allowed(real_parent.native())) return Res<Created>::err(EPERM);
  if (int e = dac::Checks(inner, caller).may_create(parent)) return Res<Created>::err(e);
  auto parent_st = inner.store.lstat(parent);
  if (!parent_st) return Res<Created>::err(parent_st.error());

  auto opened = inner.store.open(path, (flags & ~O_DIRECT) | O_CREAT | O_EXCL, mode & 07777);
  if (!opened) return Res<Created>::err(opened.error());
  UniqueFd fd = std::move(*opened);
  auto undo = [&](int e) {
    fd = UniqueFd();
    if (auto p = inner.store.parent(path)) ::unlinkat(p->fd.get(), p->name.c_str(), 0);
    return Res<Created>::err(e);
  };
  const gid_t group = (parent_st->st_mode & S_ISGID) ? parent_st->st_gid : caller.info.gid;
  if (::fchown(fd.get(), caller.info.uid, group) != 0) return undo(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return undo(errno);
  if ((st.st_mode & 07777) != (mode & 07777)) {
    // The daemon's own umask is not applied twice: the kernel already masked the mode.
    if (::fchmod(fd.get(), mode & 07777) != 0 || ::fstat(fd.get(), &st) != 0) return undo(errno);
  }
  const auto fh = static_cast<std::uint64_t>(fd.release());
  inner.register_req_fh(fh, caller.info);
  return Created{kTtlSeconds, stat_to_fuse(st), fh, direct_io(flags) ? kOpenDirectIo : 0u};
}

Res<int> read_source(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh) {
  if (!kernel_request(caller)) {
    auto ctx = SecurityContext::new_(inner, caller);
    if (!ctx) return Res<int>::err(ctx.error());
  }
  if (!inner.paths.allowed(path)) return Res<int>::err(EACCES);
  return UnmanagedFile(fh).fd();
}

Res<int> write_target(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, bool* mode_changed) {
  if (mode_changed) *mode_changed = false;
  if (!kernel_request(caller)) {
    auto ctx = SecurityContext::new_(inner, caller);
    if (!ctx) return Res<int>::err(ctx.error());
  }
  if (!inner.paths.allowed(path)) return Res<int>::err(EPERM);
  const int fd = UnmanagedFile(fh).fd();
  // A direct handle's writes come as they are; before a cached one the kernel has stripped the file.
  if (!kernel_request(caller)) {
    auto changed = strip_for_write(inner, caller, path, fd);
    if (!changed) return Res<int>::err(changed.error());
    if (mode_changed) *mode_changed = *changed;
  }
  return fd;
}

void log_write_failure(std::string_view path, std::size_t size, std::int64_t offset, int error) {
  logger::error(kTarget, "write " + quote_debug(path) + ", " + hex(size) + " @ " +
                             hex(static_cast<std::uint64_t>(offset)) + ": " + os_error(error));
  // Once per process: what an administrator must know to make room again.
  static std::atomic<bool> full_warned{false};
  if (error == ENOSPC && !full_warned.exchange(true)) {
    logger::warn(kTarget,
                 "The store is full: removing files frees no space while checkpoints hold them; give the "
                 "store's data directory more room, or move the files to a new store");
  }
}

Res<std::size_t> read(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, std::int64_t offset,
                      char* buf, std::size_t size) {
  auto fd = read_source(inner, caller, path, fh);
  if (!fd) return Res<std::size_t>::err(fd.error());
  UnmanagedFile file(static_cast<std::uint64_t>(*fd));
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(file.fd(), buf + done, size - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;
      return Res<std::size_t>::err(errno ? errno : EIO);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Res<std::size_t> write(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, std::int64_t offset,
                       const char* data, std::size_t size, int /*flags*/) {
  auto fd = write_target(inner, caller, path, fh);
  if (!fd) return Res<std::size_t>::err(fd.error());
  QUORV_TRACE(kTrace,
              "write: " + quote_debug(path) + " " + hex(size) + " @ " + hex(static_cast<std::uint64_t>(offset)));
  UnmanagedFile file(static_cast<std::uint64_t>(*fd));
  ssize_t n;
  do {
    n = ::pwrite(file.fd(), data, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    log_write_failure(path, size, offset, e);
    return Res<std::size_t>::err(e);
  }
  return static_cast<std::size_t>(n);
}

Status fsync(Inner&, const Caller&, std::string_view path, std::uint64_t fh, bool datasync) {
  UnmanagedFile file(fh);
  int rc = datasync ? ::fdatasync(file.fd()) : ::fsync(file.fd());
  if (rc != 0) {
    int e = errno;
    QUORV_TRACE(kTrace, "fsync(" + quote_debug(path) + ", " + (datasync ? "true" : "false") + "): " + os_error(e));
    return Status::error(e);
  }
  return Status::success();
}

Status truncate(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
                std::int64_t size, int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  if (!inner.paths.allowed(path)) return Status::error(EPERM);
  int rc;
  if (fh) {
    rc = ::ftruncate(UnmanagedFile(*fh).fd(), size);
  } else {
    if (int e = dac::Checks(inner, caller).may(path, MAY_WRITE, std::nullopt, object)) return Status::error(e);
    auto fd = object >= 0 ? open_object(object, O_WRONLY | O_NONBLOCK) : inner.store.open(path, O_WRONLY | O_NONBLOCK);
    if (!fd) {
      errno = fd.error();
      rc = -1;
    } else {
      rc = ::ftruncate(fd->get(), size);
    }
  }
  if (rc != 0) {
    int e = errno;
    QUORV_TRACE(kTrace, "truncate(" + quote_debug(path) + ", " + std::to_string(size) + "): " + os_error(e));
    return Status::error(e);
  }
  // A classification of the file that is under way may have read it before: the file is classified
  // again as it now is.
  if (!fh && inner.meta.is_pinned(path)) update_inode_meta(inner, caller.info, std::string(path), std::nullopt);
  return Status::success();
}

Status release(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, int flags) {
  QUORV_TRACE(kTrace, [&] {
    auto ctx = SecurityContext::new_(inner, caller);
    return "release: " + quote_debug(path) + ", _flags: " + octal(static_cast<unsigned>(flags)) +
           ", req: " + caller.info.debug() +
           ", sec: " + (ctx ? "Ok(" + ctx->debug() + ")" : "Err(" + std::to_string(ctx.error()) + ")");
  }());
  const int fd = UnmanagedFile(fh).fd();
  // The analysis reads what this handle wrote through its own open file, whatever names it has by then
  // (the handle itself is closed here, so the close answers as it would).
  UniqueFd written;
  if (opens_for_writing(flags)) written = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  int close_err = 0;
  if (::close(fd) != 0 && errno != EINTR) close_err = errno;
  if (opens_for_writing(flags)) {
    QUORV_TRACE(kTrace, "requesting metadata update for " + std::string(path));
    try {
      update_inode_meta(inner, caller.info, std::string(path), ReleasedHandle{fh, true}, std::move(written));
    } catch (const std::exception& e) {
      QUORV_TRACE(kTrace, std::string("metadata update failed: ") + e.what());
      inner.take_req_fh(fh);
    }
  } else {
    inner.take_req_fh(fh);
  }
  return close_err ? Status::error(close_err) : Status::success();
}

}  // namespace ops
}  // namespace quorv::fs
