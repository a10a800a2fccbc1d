/*
 * Opens files below a root directory and holds flock locks on them for as long as a FileLock
 * lives. Filesystem::open cleans the path, opens it relative to the root, creates missing parents
 * for exclusive use and then waits for the lock. The resulting FileLock is the sole owner of the
 * descriptor, and its state decides whether release unlocks before closing. Failures surface as
 * LindraError, either as Io with the system cause or as LockFailed with the path.
 */
#include "quorv-ll/lindra/src/file_lock.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::ll {

namespace {

constexpr long kNfsSuperMagic = 0x6969;

// Call it directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

using Fd = quorv::UniqueFd;

// Append implies writing, so read with append gives O_RDWR and O_APPEND. With neither read nor
// write the file is opened read-only, and create_new takes precedence over create.
int open_flags(const OpenOptions& o) {
  bool write = o.write || o.append;
  int flags = O_CLOEXEC;
  if (o.read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (o.append) flags |= O_APPEND;
  if (o.truncate) flags |= O_TRUNC;
  if (o.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (o.create) {
    flags |= O_CREAT;
  }
  return flags;
}

// The path below the root: a leading "/" is dropped, "." skipped and ".." refused.
std::filesystem::path relative_below_root(const std::filesystem::path& path) {
  std::filesystem::path rel;
  for (const auto& part : path.relative_path()) {
    // Refused even where it would stay below the root, as in "a/../b".
    if (part == "..") {
      throw_io(std::make_error_code(std::errc::invalid_argument));
    }
    // A trailing "/" yields an empty part; "/a/./b/" becomes "a/b".
    if (part.empty() || part == ".") continue;
    rel /= part;
  }
  // Paths such as "/" or "." name the root itself, which is no file to open.
  if (rel.empty()) {
    throw_io(std::make_error_code(std::errc::invalid_argument));
  }
  return rel;
}

// Opens rel beneath dirfd without following symbolic links; -1 with errno.
int open_beneath(int dirfd, const std::filesystem::path& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  // openat2 rejects a nonzero mode with EINVAL when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
  return static_cast<int>(fd);
}

// mkdir -p of dir with mode 0700; the part below the root is created without following links.
std::error_code create_parents(const std::filesystem::path& root, const std::filesystem::path& rel_dir) {
  std::filesystem::path prefix;
  for (const auto& part : root) {
    prefix /= part;
    // EEXIST is fine, also when another process made the directory meanwhile. If the name is not a
    // directory, the open below fails.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  // Walks down one descriptor at a time, so each part is made and opened relative to the directory
  // just reached. O_NOFOLLOW with O_DIRECTORY makes a link in the chain an error.
  for (const auto& part : rel_dir) {
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    Fd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return last_error();
    dir.reset(next.release());
  }
  return {};
}

// Opens root/rel; -1 with errno.
int open_in_root(const std::filesystem::path& root, const std::filesystem::path& rel, int flags, mode_t mode) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  return open_beneath(dir.get(), rel, flags, mode);
}

// Returns normally on NFS and where flock is unsupported, without holding a lock; open then still
// records the requested state.
void acquire_lock(int fd, const std::filesystem::path& path, LockState state) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) == 0 && sfs.f_type == kNfsSuperMagic) {
    return;
  }
  int op = state == LockState::Shared ? LOCK_SH : LOCK_EX;
  // The non-blocking attempt separates a lock held elsewhere, which is worth waiting for, from
  // errors that waiting cannot cure.
  if (::flock(fd, op | LOCK_NB) == 0) return;
  int err = errno;
  if (err == EWOULDBLOCK) {
    int rc;
    // A signal can interrupt the wait, so it starts again.
    do {
      rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw_io(last_error());
    return;
  }
  if (err == ENOSYS || err == EOPNOTSUPP) return;
  throw LindraError::lock_failed("failed to lock file: " + path.string());
}

}  // namespace

FileLock::FileLock(std::filesystem::path path, int fd, LockState state) noexcept
    : path_(std::move(path)), fd_(fd), state_(state) {}

// The source is left with fd -1, which turns its release into a no-op and prevents a double close.
FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), state_(other.state_) {
  other.fd_ = -1;
  other.state_ = LockState::Unlocked;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check, self-assignment would close the very file it is about to keep.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    state_ = other.state_;
    other.fd_ = -1;
    other.state_ = LockState::Unlocked;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// May run more than once: the first call sets fd_ to -1 and later ones return at once.
void FileLock::release() noexcept {
  if (fd_ < 0) return;
  if (state_ != LockState::Unlocked) {
    (void)::flock(fd_, LOCK_UN);
  }
  ::close(fd_);
  fd_ = -1;
  state_ = LockState::Unlocked;
}

// Retries after a signal. The count may be less than len, and 0 means end of file.
std::size_t FileLock::read(void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_io(last_error());
  }
}

std::size_t FileLock::write(const void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::write(fd_, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_io(last_error());
  }
}

// Continues after short writes: if 4 of 10 bytes are taken, the next call gets the remaining 6. On
// an exception, part of the data may already be written.
void FileLock::write_all(const void* buf, std::size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    std::size_t n = write(p, len);
    p += n;
    len -= n;
  }
}

off_t FileLock::seek(off_t offset, int whence) {
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) throw_io(last_error());
  return pos;
}

Filesystem::Filesystem(std::filesystem::path root) : root_(std::move(root)) {}

FileLock Filesystem::open(const std::filesystem::path& path, const OpenOptions& options, LockState state) const {
  std::filesystem::path rel = relative_below_root(path);
  std::filesystem::path full = root_ / rel;
  int flags = open_flags(options);

  int fd = open_in_root(root_, rel, flags, options.mode);
  // Only exclusive opens create directories. The retry also runs when the file is missing but
  // creation was not requested; it then fails with ENOENT and is reported as Io rather than
  // LockFailed.
  if (fd < 0 && errno == ENOENT && state == LockState::Exclusive) {
    std::error_code ec = create_parents(root_, rel.parent_path());
    if (ec) throw_io(ec);
    fd = open_in_root(root_, rel, flags, options.mode);
    if (fd < 0) throw_io(last_error());
  }
  if (fd < 0) {
    throw LindraError::lock_failed("unable to open: " + full.string());
  }

  FileLock lock(full, fd, LockState::Unlocked);
  if (state == LockState::Unlocked) return lock;
  acquire_lock(fd, full, state);  // on failure the unlocked FileLock closes the file
  // Set only after acquire_lock returns, so an exception there leaves nothing to unlock.
  lock.state_ = state;
  return lock;
}

}  // namespace quorv::ll
