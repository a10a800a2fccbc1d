/*
 * Reads and writes small files so that a name never shows half-written content. Data goes to an
 * unnamed or temporary file in the target directory, is synced, and only then gets its final name:
 * by a link when existing files must stay, by a rename when they are to be replaced. The directory
 * is synced afterwards so that the new name lasts too. Callers usually get the directory
 * descriptor from the tree walk, which opens one component at a time and follows no symbolic links
 * below the root.
 */
#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-logger/src/utf8.hpp"

namespace quorv::fs {
namespace {

// Together with the process id this keeps temporary names apart between threads and between
// processes.
std::atomic<unsigned long> g_temp_counter{0};

[[noreturn]] void throw_io(int err, const std::string& what) {
  try {
    // Thrown and caught at once, so that throw_nested runs while this error, with its errno and
    // text, is the current exception.
    throw std::system_error(err, std::generic_category(), what);
  } catch (...) {
    throw_nested(QuorvFSError::Io);
  }
}

// A write may take only part of the data: if 6 of 10 bytes go out, `p` moves on by 6 and the loop
// continues with 4. Answers 0 or errno.
int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Begins with "~." and ends in ".tmp": a name no user entry has in the record and side-file trees.
std::string temp_name(const std::string& name) {
  return "~." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
}

// A named temporary file in `dirfd` holding `data`, fsynced. Answers 0 or errno.
int write_temp_at(int dirfd, const std::string& tmp, const void* data, std::size_t size) {
  // O_EXCL refuses a name that is already taken. The early return then skips the cleanup below,
  // which would delete a file this call did not create.
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  // The umask can take bits away from the mode given to openat; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = errno;
  if (!err) err = write_all(fd, data, size);
  if (!err && ::fsync(fd) != 0) err = errno;
  // close can report a late write error, which counts only if nothing failed earlier, so the first
  // cause is kept.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlinkat(dirfd, tmp.c_str(), 0);
  return err;
}

}  // namespace

// On success *error is 0; on failure the descriptor is invalid and *error holds the errno.
// Directories created before a failure stay.
UniqueFd try_open_dir_tree(const std::filesystem::path& root, const std::filesystem::path& rel, bool create,
                           int* error) {
  *error = 0;
  if (create) {
    // The root and its parents, 0700 (the hidden area normally exists already).
    std::filesystem::path acc;
    for (const auto& comp : root) {
      acc /= comp;
      if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return UniqueFd();
      }
    }
  }
  // Only the root may be reached through a symbolic link; the components below are opened with
  // O_NOFOLLOW.
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) {
    *error = errno;
    return UniqueFd();
  }
  for (const auto& comp : rel) {
    const std::string c = comp.string();
    if (c.empty() || c == "/") continue;
    // ".." would climb out of the root, so it is refused and not resolved.
    if (c == "." || c == "..") {
      *error = EINVAL;
      return UniqueFd();
    }
    if (create && ::mkdirat(cur.get(), c.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errno;
      return UniqueFd();
    }
    // Opening relative to the parent's descriptor keeps the walk in the directory already reached,
    // even if a path above it is renamed meanwhile. This also catches an EEXIST from mkdirat that
    // was not a directory.
    UniqueFd next(::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      *error = errno;
      return UniqueFd();
    }
    cur = std::move(next);
  }
  return cur;
}

UniqueFd open_dir_tree(const std::filesystem::path& root, const std::filesystem::path& rel, bool create) {
  int err = 0;
  UniqueFd fd = try_open_dir_tree(root, rel, create, &err);
  if (!fd.valid()) throw_io(err, "open " + (root / rel).string());
  return fd;
}

bool surely_absent(const std::filesystem::path& path) {
  struct stat st;
  // Other errors, such as EACCES, answer false, so the caller goes on to the real open and reports
  // the actual error.
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

WriteNew write_new_file_at(int dirfd, const std::string& name, const void* data, std::size_t size) {
  struct stat st;
  // Only a shortcut that saves the writing. A name that appears later is caught by linkat, which
  // fails with EEXIST and does not overwrite.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return WriteNew::Exists;

  // An unnamed file first: a crash leaves nothing behind.
  int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno;
    if (!err) err = write_all(fd, data, size);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (!err) {
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file itself. The
      // name appears only here, after the data has been synced.
      if (::linkat(AT_FDCWD, proc, dirfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) err = errno;
    }
    ::close(fd);
    if (err == EEXIST) return WriteNew::Exists;
    if (err == 0) {
      ::fsync(dirfd);
      return WriteNew::Written;
    }
    if (err != ENOENT && err != EPERM && err != EXDEV) throw_io(err, "write " + name);
    // /proc missing or linking refused: fall back to a named temporary file.
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw_io(errno, "create " + name);
  }

  const std::string tmp = temp_name(name);
  if (int err = write_temp_at(dirfd, tmp, data, size)) throw_io(err, "write " + name);
  int err = 0;
  // A link and not a rename, because a rename would silently replace an existing file. The
  // temporary name is removed whether or not this succeeds.
  if (::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0) != 0) err = errno;
  ::unlinkat(dirfd, tmp.c_str(), 0);
  if (err == EEXIST) return WriteNew::Exists;
  if (err) throw_io(err, "link " + name);
  ::fsync(dirfd);
  return WriteNew::Written;
}

int replace_file_at(int dirfd, const std::string& name, const void* data, std::size_t size) {
  const std::string tmp = temp_name(name);
  if (int err = write_temp_at(dirfd, tmp, data, size)) return err;
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    // Saved first, because the unlink that follows can change errno.
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return err;
  }
  ::fsync(dirfd);
  return 0;
}

namespace {
int read_fd(int fd, std::string* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // Directories, pipes and devices are refused before any read.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->append(buf, static_cast<std::size_t>(n));
  }
}
}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang before read_fd could refuse
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::string out;
  int err = read_fd(fd, &out);
  ::close(fd);
  if (err) throw std::system_error(err, std::generic_category(), "read " + path.string());
  return out;
}

// Returns errno and does not throw, so callers can tell a missing file (ENOENT) from an unreadable
// one.
int read_file_at(int dirfd, const std::string& name, std::string* out) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int err = read_fd(fd, out);
  ::close(fd);
  return err;
}

std::string io_error_debug(int errno_value) {
  return "Os { code: " + std::to_string(errno_value) + ", message: " + debug_quoted(std::strerror(errno_value)) + " }";
}

std::string debug_quoted(std::string_view text) {
  return quorv::text::debug_quote(text, quorv::text::Quote::ControlBytes);
}

}  // namespace quorv::fs
