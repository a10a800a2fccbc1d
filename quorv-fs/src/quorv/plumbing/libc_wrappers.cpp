/*
 * Resolves store paths with openat2 beneath one held root descriptor and turns errno values into
 * text. Paths lose their leading slashes and an empty rest becomes ".", so what reaches
 * open_beneath is relative. Opening resolves the whole path, while lstat first opens the parent
 * directory and then asks about the last name in it. Lookup failures come back as an errno inside
 * Res; the constructor that opens the root throws instead.
 */
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/utf8.hpp"

namespace quorv::fs {
namespace {

long openat2_call(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// openat2 beneath `dirfd` with kResolve for a relative path of any length: a path longer than one
// system call takes is walked in pieces of whole components, each piece beneath the directory before.
long open_beneath(int dirfd, const std::string& rel, std::uint64_t flags, std::uint64_t mode) {
  constexpr std::size_t kPiece = 3072;
  if (rel.size() < kPiece) return openat2_call(dirfd, rel.c_str(), flags, mode, kResolve);
  // With 5000 bytes and the last usable slash at 3070, the first piece has 3070 bytes and the
  // remaining 1929 go to the recursive call.
  std::size_t cut = rel.rfind('/', kPiece);
  // No usable slash means that a single component is longer than a piece, and a component cannot
  // be split.
  if (cut == std::string::npos || cut == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  long dir = openat2_call(dirfd, rel.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, kResolve);
  if (dir < 0) return -1;
  long fd = open_beneath(static_cast<int>(dir), rel.substr(cut + 1), flags, mode);
  // close may change errno, which callers read after a -1.
  int e = errno;
  ::close(static_cast<int>(dir));
  errno = e;
  return fd;
}

}  // namespace

std::string os_error(int e) {
  char buf[256];
  // The GNU variant may return a static string and leave buf untouched.
  const char* text = ::strerror_r(e, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(e) + ")";
}

std::string quote_debug(std::string_view text) {
  return quorv::text::debug_quote(text, quorv::text::Quote::DebugUpperHex);
}

StoreFs::StoreFs(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw QuorvFSException(QuorvFSError::Io, os_error(errno));
  root_ = UniqueFd(fd);
}

Res<ParentDir> StoreFs::parent(std::string_view path) const {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // c_str() would end at an embedded NUL and name a different object.
  if (rel.find('\0') != std::string_view::npos) return Res<ParentDir>::err(EINVAL);
  ParentDir out;
  std::string dir = ".";
  if (rel.empty()) {
    out.name = ".";
  } else {
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) {
      out.name = std::string(rel);
    } else {
      dir = std::string(rel.substr(0, slash));
      out.name = std::string(rel.substr(slash + 1));
    }
    // The name later goes to plain *at calls, where RESOLVE_BENEATH does not apply, so ".." would
    // climb out of the parent.
    if (out.name == "..") return Res<ParentDir>::err(EINVAL);
  }
  long fd = open_beneath(root_.get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return Res<ParentDir>::err(errno);
  out.fd = UniqueFd(static_cast<int>(fd));
  return out;
}

Res<UniqueFd> StoreFs::open(std::string_view path, int flags, mode_t mode) const {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string r = rel.empty() ? std::string(".") : std::string(rel);
  if (r.find('\0') != std::string::npos) return Res<UniqueFd>::err(EINVAL);
  // openat2 answers EINVAL for a non-zero mode without creation. O_TMPFILE includes the
  // O_DIRECTORY bit, so the whole mask is compared.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  long fd =
      open_beneath(root_.get(), r, static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC), creates ? mode : 0);
  if (fd < 0) return Res<UniqueFd>::err(errno);
  return UniqueFd(static_cast<int>(fd));
}

Res<struct stat> StoreFs::lstat(std::string_view path) const {
  auto p = parent(path);
  if (!p) return Res<struct stat>::err(p.error());
  struct stat st {};
  if (::fstatat(p->fd.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Res<struct stat>::err(errno);
  return st;
}

}  // namespace quorv::fs
