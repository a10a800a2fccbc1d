/*
 * Carries out the attribute requests: reading attributes, changing owner, mode and times, and
 * checking access. Each operation builds a security context, asks whether the path is allowed and,
 * except for getattr, puts the request to dac::Checks before it touches the store; the first
 * refusal ends it. The changes then act on the most direct reference at hand: the open handle,
 * else the node's O_PATH descriptor, else the path. A failed change is logged with its arguments
 * and returned as an errno value.
 */
#include "quorv-fs/src/quorv/ops/attr.hpp"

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

constexpr std::string_view kTarget = "quorv_fs::quorv::inner::attr";

std::string time_debug(const std::optional<struct timespec>& t) {
  if (!t) return "None";
  // UTIME_NOW is a marker in tv_nsec, and tv_sec means nothing beside it, so no number is printed.
  if (t->tv_nsec == UTIME_NOW) return "Some(Now)";
  return "Some(SystemTime { tv_sec: " + std::to_string(t->tv_sec) + ", tv_nsec: " + std::to_string(t->tv_nsec) + " })";
}

// Runs `on_fd` on the open handle `fh` when there is one, else `on_object` on the node's O_PATH
// descriptor, else `at` on the parent directory and name of `path`. Answers the call's result; -1 with
// errno on failure.
template <class OnFd, class OnObject, class At>
int on_handle_or_path(Inner& inner, std::string_view path, std::optional<std::uint64_t> fh, int object, OnFd on_fd,
                      OnObject on_object, At at) {
  if (fh) return on_fd(UnmanagedFile(*fh).fd());
  if (object >= 0) return on_object(object);
  auto p = inner.store.parent(path);
  if (!p) {
    // Puts the lookup error where a failed system call would leave it, so callers read errno the
    // same way for all three routes.
    errno = p.error();
    return -1;
  }
  return at(p->fd.get(), p->name.c_str());
}

}  // namespace

struct timespec to_timespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long sec = ns / 1000000000;
  long long rem = ns % 1000000000;
  // Division truncates toward zero, but tv_nsec must lie between 0 and 999999999. For a time 1.5 s
  // before the epoch, sec is -1 and rem -500000000; the correction gives -2 and 500000000, the
  // same instant.
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

namespace ops {

Res<Entry> getattr(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
                   int object) {
  // The kernel itself (pid 0) asks about open handles during write-back; their openers were checked.
  if (!(fh && caller.info.pid == 0)) {
    auto ctx = SecurityContext::new_(inner, caller);
    if (!ctx) return Res<Entry>::err(ctx.error());
  }
  if (!inner.paths.allowed(path)) return Res<Entry>::err(EPERM);
  auto st = inner.stat_real(path, fh, object);
  if (!st) return Res<Entry>::err(st.error());
  return Entry{kTtlSeconds, stat_to_fuse(*st)};
}

Status chown(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
             std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid, int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  if (!inner.paths.allowed(path)) return Status::error(EPERM);
  if (int e = dac::Checks(inner, caller).may_chown(path, fh, uid, gid, object)) return Status::error(e);
  // All bits set is chown's value for "leave this id as it is". A request with only uid 1000
  // passes 1000 and 0xffffffff, and the group stays.
  const std::uint32_t owner = uid.value_or(0xffffffffu);
  const std::uint32_t group = gid.value_or(0xffffffffu);
  const int rc = on_handle_or_path(
      inner, path, fh, object, [&](int fd) { return ::fchown(fd, owner, group); },
      [&](int obj) { return ::fchownat(obj, "", owner, group, AT_EMPTY_PATH); },
      [&](int dirfd, const char* name) { return ::fchownat(dirfd, name, owner, group, AT_SYMLINK_NOFOLLOW); });
  if (rc != 0) {
    // Saved at once, because building and writing the log message may change errno.
    int e = errno;
    logger::error(kTarget, "chown(" + quote_debug(path) + ", " + std::to_string(owner) + ", " + std::to_string(group) +
                               "): " + os_error(e));
    return Status::error(e);
  }
  return Status::success();
}

Status chmod(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh, mode_t mode,
             int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  if (!inner.paths.allowed(path)) return Status::error(EPERM);
  if (int e = dac::Checks(inner, caller).may_chmod(path, fh, mode, object)) return Status::error(e);
  int rc;
  if (fh) {
    rc = ::fchmod(UnmanagedFile(*fh).fd(), mode);
  } else {
    // The object itself, never the target of a symbolic link (which answers EOPNOTSUPP, as the kernel does).
    auto st = object >= 0 ? inner.stat_real(path, std::nullopt, object) : Res<struct stat>::err(EBADF);
    // Without a node object the path is opened instead. Otherwise a failed stat passes its error
    // on, a symbolic link becomes ELOOP, and anything else is duplicated, so that fd owns its
    // descriptor and closing it leaves the node's open. The EBADF above is only a filler, since
    // object < 0 is tested first.
    auto fd = object < 0             ? inner.store.open(path, O_PATH)
              : !st                  ? Res<UniqueFd>::err(st.error())
              : S_ISLNK(st->st_mode) ? Res<UniqueFd>::err(ELOOP)
                                     : Res<UniqueFd>(UniqueFd(::fcntl(object, F_DUPFD_CLOEXEC, 0)));
    if (!fd) {
      errno = fd.error() == ELOOP ? EOPNOTSUPP : fd.error();
      rc = -1;
    } else {
      // fchmod refuses an O_PATH descriptor. chmod on its /proc/self/fd entry follows the link to
      // the very object, so fd has to stay open across the call.
      std::string proc = "/proc/self/fd/" + std::to_string(fd->get());
      rc = ::chmod(proc.c_str(), mode);
    }
  }
  if (rc != 0) {
    int e = errno;
    logger::error(kTarget, "chmod(" + quote_debug(path) + ", " + detail::oct(mode) + "): " + os_error(e));
    return Status::error(e);
  }
  return Status::success();
}

Status utimens(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
               std::optional<struct timespec> atime, std::optional<struct timespec> mtime, int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  if (!inner.paths.allowed(path)) return Status::error(EPERM);
  // The two flags are kept apart because setting both times to now traditionally needs only write
  // permission, while explicit times need ownership. An atime of now with no mtime sets neither
  // flag; an explicit atime with an mtime of now sets only `given`.
  const bool both_now = atime && mtime && atime->tv_nsec == UTIME_NOW && mtime->tv_nsec == UTIME_NOW;
  const bool given = (atime && atime->tv_nsec != UTIME_NOW) || (mtime && mtime->tv_nsec != UTIME_NOW);
  if (int e = dac::Checks(inner, caller).may_utimes(path, fh, given, both_now, object)) return Status::error(e);
  struct timespec ts[2];
  // A time that was not requested is sent as UTIME_OMIT, which leaves the stored one unchanged.
  ts[0] = atime ? *atime : timespec{0, UTIME_OMIT};
  ts[1] = mtime ? *mtime : timespec{0, UTIME_OMIT};
  const int rc = on_handle_or_path(
      inner, path, fh, object, [&](int fd) { return ::futimens(fd, ts); },
      [&](int obj) {
        // A symbolic link keeps going by its name: its descriptor's magic link would lead elsewhere.
        auto st = inner.stat_real(path, std::nullopt, obj);
        if (st && S_ISLNK(st->st_mode)) {
          auto p = inner.store.parent(path);
          // The comma expression sets errno and yields -1, so this failure reaches the common
          // error branch below.
          if (!p) return errno = p.error(), -1;
          return ::utimensat(p->fd.get(), p->name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
        }
        // Flags are 0 so that the descriptor's magic link is followed to the object; with
        // AT_SYMLINK_NOFOLLOW the call would address the link itself.
        return ::utimensat(AT_FDCWD, fd_path(obj).c_str(), ts, 0);
      },
      [&](int dirfd, const char* name) { return ::utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW); });
  if (rc != 0) {
    int e = errno;
    logger::error(kTarget, "utimens(" + quote_debug(path) + ", " + time_debug(atime) + ", " + time_debug(mtime) +
                               "): " + os_error(e));
    return Status::error(e);
  }
  return Status::success();
}

// The answer is the outcome of the checks alone. Nothing in the store is changed, and a refusal is
// returned without a log line from here.
Status access(Inner& inner, const Caller& caller, std::string_view path, int mask, int object) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Status::error(ctx.error());
  if (!inner.paths.allowed(path)) return Status::error(EPERM);
  if (int e = dac::Checks(inner, caller).may(path, mask, std::nullopt, object)) return Status::error(e);
  return Status::success();
}

}  // namespace ops
}  // namespace quorv::fs
