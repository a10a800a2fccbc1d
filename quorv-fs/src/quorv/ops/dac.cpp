// Answers, in user space, whether a caller may do what a request asks, using the errno the kernel
// would give. The free functions judge attributes already in hand, while the Checks methods fetch
// those attributes from the store by path, handle or object and pass them on. Most rules end in
// `permission`, which asks for the caller's supplementary groups only when they can change the
// answer. Those groups are read once and kept in the Caller, so the checks of one request share a
// single read and a single outcome.
#define FUSE_USE_VERSION 35
#include "quorv-fs/src/quorv/ops/dac.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/inner.hpp"

namespace quorv::fs {

// Keeps the error as well as the list: `groups_known` is set before the read, so a failed read is
// not tried again and later calls give the same errno. Without a FUSE request the list stays empty
// and only `info.gid` counts.
int Caller::load_groups() const {
  if (groups_known) return groups_error;
  groups_known = true;
  if (!req) return 0;
  gid_t list[64];
  int n = fuse_req_getgroups(req, 64, list);
  // The call answers the full number of groups even when the buffer is smaller. With 100 groups
  // the first call returns 100 with 64 stored, and the second reads all of them into a vector of
  // 100.
  if (n > 64) {
    std::vector<gid_t> big(static_cast<std::size_t>(n));
    n = fuse_req_getgroups(req, n, big.data());
    // The number may have grown between the two calls, so no more than the buffer holds is copied.
    if (n >= 0) groups.assign(big.begin(), big.begin() + std::min<std::size_t>(big.size(), n));
  } else if (n >= 0) {
    groups.assign(list, list + n);
  }
  // A process that has gone by now cannot prove membership and is refused with EPERM; other read
  // failures are reported as EIO.
  if (n < 0) groups_error = (n == -ENOENT || n == -ESRCH) ? EPERM : EIO;
  return groups_error;
}

// The primary group is compared first, so a match there needs no read and cannot fail.
Res<bool> Caller::in_group(gid_t g) const {
  if (g == info.gid) return true;
  if (int e = load_groups()) return Res<bool>::err(e);
  return std::find(groups.begin(), groups.end(), g) != groups.end();
}

namespace dac {
namespace {

constexpr mode_t kAnyExec = S_IXUSR | S_IXGRP | S_IXOTH;

bool owner_or_privileged(const struct stat& st, const Caller& caller) {
  return st.st_uid == caller.info.uid || privileged(caller);
}

// Read once per process and kept, so a later change of the setting has no effect on a running
// daemon. Only a readable "0" turns the rule off; a missing or empty file counts as on.
bool sysctl_protected_hardlinks() {
  static const bool on = [] {
    int fd = ::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char c = '1';
    const bool read_one = ::read(fd, &c, 1) == 1;
    ::close(fd);
    return !read_one || c != '0';
  }();
  return on;
}

}  // namespace

bool privileged(const Caller& caller) { return caller.info.uid == 0; }

int permission(const struct stat& st, const Caller& caller, int mask) {
  mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
  if (privileged(caller)) {
    // Execute on a non-directory needs at least one execute bit, whoever it is for: mode 0644
    // gives EACCES even to user 0, 0601 passes.
    if (S_ISDIR(st.st_mode) || !(mask & MAY_EXEC) || (st.st_mode & kAnyExec)) return 0;
    return EACCES;
  }
  // The deciding class is shifted into the low three bits, where the mask is compared. For a read
  // of a 0640 file by a non-owner, the group bits (6) and other bits (0) differ in the read bit,
  // so membership is asked for: a member is judged by 6 and passes, anyone else by 0 and gets
  // EACCES.
  unsigned mode = st.st_mode;
  if (st.st_uid == caller.info.uid) {
    // The owner is judged by the owner bits alone: with mode 0077 the owner is refused although
    // everyone else is let in.
    mode >>= 6;
  } else if (static_cast<unsigned>(mask) & (mode ^ (mode >> 3)) & 7) {
    // Group and other bits differ where it matters: the group decides.
    auto member = caller.in_group(st.st_gid);
    if (!member) return member.error();
    if (*member) mode >>= 3;
  }
  return (static_cast<unsigned>(mask) & ~mode & 7) ? EACCES : 0;
}

int open_mask(int flags) {
  // Tested before the access mode, so a program with execute but no read permission can still be
  // run.
  if (flags & kOpenExec) return MAY_EXEC;
  int mask = 0;
  switch (access_mode(flags)) {
    case O_RDONLY: mask = MAY_READ; break;
    case O_WRONLY: mask = MAY_WRITE; break;
    default: mask = MAY_READ | MAY_WRITE; break;
  }
  // O_RDONLY with O_TRUNC therefore asks for both read and write.
  if (flags & O_TRUNC) mask |= MAY_WRITE;
  return mask;
}

Res<mode_t> setid_bits_killed(const struct stat& st, const Caller& caller) {
  if (!S_ISREG(st.st_mode)) return mode_t{0};
  mode_t kill = st.st_mode & S_ISUID;
  if (st.st_mode & S_ISGID) {
    // Mode 02755 loses the bit for any writer, while 02644 loses it only when the writer is
    // outside the group.
    if (st.st_mode & S_IXGRP) {
      kill |= S_ISGID;
    } else {
      auto member = caller.in_group(st.st_gid);
      if (!member) return Res<mode_t>::err(member.error());
      if (!*member) kill |= S_ISGID;
    }
  }
  return kill;
}

Res<bool> kill_setid(int fd, const Caller& caller) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Res<bool>::err(errno);
  if (!(st.st_mode & (S_ISUID | S_ISGID))) return false;
  auto kill = setid_bits_killed(st, caller);
  if (!kill) return Res<bool>::err(kill.error());
  if (!*kill) return false;
  // Asked last, once there are bits to lose, so ordinary writes skip the capability lookup.
  auto keeps = holds_cap_fsetid(caller.info.pid);
  if (!keeps) return Res<bool>::err(keeps.error());
  if (*keeps) return false;
  // Only the killed bits go and the rest of the mode is written back: 04755 becomes 0755.
  if (::fchmod(fd, st.st_mode & 07777 & ~*kill) != 0) return Res<bool>::err(errno);
  return true;
}

int may_delete(const struct stat& dir, const struct stat& victim, const Caller& caller) {
  if (int e = permission(dir, caller, MAY_WRITE | MAY_EXEC)) return e;
  // In a root-owned 1777 directory, user 1000 may remove its own files but gets EPERM for those of
  // user 1001.
  if ((dir.st_mode & S_ISVTX) && victim.st_uid != caller.info.uid && dir.st_uid != caller.info.uid &&
      !privileged(caller)) {
    return EPERM;
  }
  return 0;
}

int may_link_source(const struct stat& src, const Caller& caller, bool protected_hardlinks) {
  if (!protected_hardlinks || owner_or_privileged(src, caller)) return 0;
  if (!S_ISREG(src.st_mode) || (src.st_mode & S_ISUID)) return EPERM;
  if ((src.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return EPERM;
  // A plain refusal becomes EPERM, as for the other link rules; an error from reading the groups
  // passes through unchanged.
  if (int e = permission(src, caller, MAY_READ | MAY_WRITE)) return e == EACCES ? EPERM : e;
  return 0;
}

int may_chmod(const struct stat& st, const Caller& caller, mode_t& mode) {
  if (!owner_or_privileged(st, caller)) {
    mode_t kill = 0;
    if (st.st_mode & S_ISUID) kill |= S_ISUID;
    if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) kill |= S_ISGID;
    // The requested mode must equal the present one without the killed bits: for a 06755 file a
    // non-owner may ask for 0755 and nothing else.
    const bool clears_setid = S_ISREG(st.st_mode) && kill && (mode & 07777) == (st.st_mode & 07777 & ~kill);
    if (!clears_setid) return EPERM;
    if (int e = permission(st, caller, MAY_WRITE)) return e == EACCES ? EPERM : e;
    return 0;
  }
  if ((mode & S_ISGID) && !privileged(caller)) {
    auto member = caller.in_group(st.st_gid);
    if (!member) return member.error();
    // The bit is dropped without an error, so callers must apply `mode` as it stands after this
    // call.
    if (!*member) mode &= ~static_cast<mode_t>(S_ISGID);
  }
  return 0;
}

int may_chown(const struct stat& st, const Caller& caller, std::optional<uid_t> uid, std::optional<gid_t> gid) {
  if (privileged(caller)) return 0;
  // An owner may name its own id again, which changes nothing; any other id is refused.
  if (uid && (st.st_uid != caller.info.uid || *uid != st.st_uid)) return EPERM;
  if (gid) {
    if (st.st_uid != caller.info.uid) return EPERM;
    // Keeping the present group needs no membership, so the groups are not read for it.
    if (*gid != st.st_gid) {
      auto member = caller.in_group(*gid);
      if (!member) return member.error();
      if (!*member) return EPERM;
    }
  }
  return 0;
}

int may_utimes(const struct stat& st, const Caller& caller, bool given_time, bool both_now) {
  if (owner_or_privileged(st, caller)) return 0;
  if (given_time) return EPERM;
  if (both_now) return permission(st, caller, MAY_WRITE);
  return 0;
}

int may_xattr(const struct stat& st, const Caller& caller, std::string_view name, int mask) {
  const bool change = (mask & MAY_WRITE) != 0;
  // A name shorter than the prefix gives a shorter piece and simply does not match.
  auto in_ns = [&](std::string_view ns) { return name.substr(0, ns.size()) == ns; };
  if (in_ns("security.")) return change && !privileged(caller) ? EPERM : 0;
  if (in_ns("system.")) return change && !owner_or_privileged(st, caller) ? EPERM : 0;
  if (in_ns("trusted.")) {
    if (privileged(caller)) return 0;
    return change ? EPERM : ENODATA;
  }
  if (in_ns("user.")) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return change ? EPERM : ENODATA;
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && change && !owner_or_privileged(st, caller)) return EPERM;
  }
  // Reached by "user." names that passed the rules above and by names outside the four namespaces.
  return permission(st, caller, mask);
}

// Holds references, so the Inner and the Caller must outlive this object.
Checks::Checks(const Inner& inner, const Caller& caller) : inner_(inner), caller_(caller), off_(inner.kernel_checks) {}

Res<struct stat> Checks::attrs(std::string_view path, std::optional<std::uint64_t> fh, int object) const {
  return inner_.stat_real(path, fh, object);
}

int Checks::search(std::string_view dir, int object) const {
  if (off_) return 0;
  auto st = attrs(dir, std::nullopt, object);
  if (!st) return st.error();
  // Comes before the permission test, so a lookup below a plain file answers ENOTDIR whatever its
  // mode.
  if (!S_ISDIR(st->st_mode)) return ENOTDIR;
  return permission(*st, caller_, MAY_EXEC);
}

int Checks::may(std::string_view path, int mask, std::optional<std::uint64_t> fh, int object) const {
  if (off_) return 0;
  auto st = attrs(path, fh, object);
  if (!st) return st.error();
  return permission(*st, caller_, mask);
}

int Checks::may_open(std::string_view path, int flags, int object) const {
  return may(path, open_mask(flags), std::nullopt, object);
}

int Checks::may_create(std::string_view dir) const { return may(dir, MAY_WRITE | MAY_EXEC); }

int Checks::may_delete(std::string_view dir, std::string_view name) const {
  if (off_) return 0;
  auto d = attrs(dir);
  if (!d) return d.error();
  // The victim is looked up before any permission is judged, so a failure to find it is reported
  // ahead of EACCES on the directory.
  auto victim = attrs(join_path(dir, name));
  if (!victim) return victim.error();
  // The qualifier is needed: inside the class the plain name finds the member function, which
  // hides the free one.
  return dac::may_delete(*d, *victim, caller_);
}

int Checks::may_rename(std::string_view dir, std::string_view name, std::string_view newdir,
                       std::string_view newname) const {
  if (off_) return 0;
  auto source = attrs(join_path(dir, name));
  if (!source) return source.error();
  auto target = attrs(join_path(newdir, newname));
  // Device and inode are compared together, since inode numbers are unique only within one device.
  if (target && target->st_dev == source->st_dev && target->st_ino == source->st_ino) return 0;
  if (int e = may_delete(dir, name)) return e;
  // Without attributes for the target, the new name is judged as a creation.
  if (int e = target ? may_delete(newdir, newname) : may_create(newdir)) return e;
  // Moving a directory to another parent rewrites its ".." entry, which is a write to the
  // directory itself.
  if (S_ISDIR(source->st_mode) && dir != newdir) return permission(*source, caller_, MAY_WRITE);
  return 0;
}

int Checks::may_link(std::string_view src, std::string_view newdir) const {
  if (off_) return 0;
  auto st = attrs(src);
  if (!st) return st.error();
  // The source is judged first, so its EPERM wins over an EACCES from the new directory.
  if (int e = may_link_source(*st, caller_, sysctl_protected_hardlinks())) return e;
  return may_create(newdir);
}

// `mode` may come back without set-group-ID; when the checks are off it is left untouched.
int Checks::may_chmod(std::string_view path, std::optional<std::uint64_t> fh, mode_t& mode, int object) const {
  if (off_) return 0;
  auto st = attrs(path, fh, object);
  if (!st) return st.error();
  return dac::may_chmod(*st, caller_, mode);
}

int Checks::may_chown(std::string_view path, std::optional<std::uint64_t> fh, std::optional<uid_t> uid,
                      std::optional<gid_t> gid, int object) const {
  if (off_) return 0;
  auto st = attrs(path, fh, object);
  if (!st) return st.error();
  return dac::may_chown(*st, caller_, uid, gid);
}

int Checks::may_utimes(std::string_view path, std::optional<std::uint64_t> fh, bool given_time, bool both_now,
                       int object) const {
  if (off_) return 0;
  auto st = attrs(path, fh, object);
  if (!st) return st.error();
  return dac::may_utimes(*st, caller_, given_time, both_now);
}

int Checks::may_xattr(std::string_view path, std::string_view name, int mask, int object) const {
  if (off_) return 0;
  auto st = attrs(path, std::nullopt, object);
  if (!st) return st.error();
  return dac::may_xattr(*st, caller_, name, mask);
}

}  // namespace dac
}  // namespace quorv::fs
