// Access decisions for mounts without "default_permissions": the file system runs as root for every
// caller, so each operation asks here for the checks the kernel would make over the same store.
//
// `permission` is the one permission function (the kernel's owner/group/other choice with the privileged
// overrides); the rest are the kernel's rules built on it. Search permission on the directories of a path
// is asked for by lookup, one directory per request: the entries are handed out with a validity of 0, so
// the kernel looks every component up again, in the caller's context, on every path walk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"

namespace quorv::fs {

class Inner;

namespace dac {

// User id 0: passes every check except execute on a non-directory without any execute bit.
bool privileged(const Caller& caller);

// MAY_READ | MAY_WRITE | MAY_EXEC on an object with the attributes `st`: 0 or EACCES; EPERM or EIO when
// the caller's supplementary groups decide and cannot be read. The groups are read only when the file is
// not the caller's and its group and other bits differ in the asked bits.
int permission(const struct stat& st, const Caller& caller, int mask);

// The mask an open asks for: by access mode (3 asks for read and write), write as well for O_TRUNC, and
// execute alone for the kernel's open of a program (__FMODE_EXEC).
int open_mask(int flags);

// The kernel's __FMODE_EXEC, set in the open flags of a program being executed; not an open flag of the
// store.
inline constexpr int kOpenExec = 040;

// The set-ID bits that a write or truncation by `caller` clears from a regular file with the attributes
// `st` unless the caller holds CAP_FSETID (the kernel's rule): set-user-ID, and set-group-ID when the file
// is group-executable or the caller is not in its group. An errno when the groups decide and cannot be
// read.
Res<mode_t> setid_bits_killed(const struct stat& st, const Caller& caller);

// That rule applied to the open store file `fd` for a write or truncation by `caller` (a caller without
// CAP_FSETID loses the bits): whether its mode changed, or an errno.
Res<bool> kill_setid(int fd, const Caller& caller);

// Removing `victim` from `dir`: write and search on the directory, then the sticky rule (EPERM).
int may_delete(const struct stat& dir, const struct stat& victim, const Caller& caller);

// fs.protected_hardlinks: a caller that does not own the source may link only a regular file that is
// neither set-user-ID nor executable set-group-ID and that it may read and write (EPERM otherwise).
int may_link_source(const struct stat& src, const Caller& caller, bool protected_hardlinks);

// chmod: owner or privileged (EPERM). The set-group-ID bit is dropped from `mode` when the caller is not
// in the file's group and not privileged. A non-owner with write permission may clear exactly the set-ID
// bits of a regular file that the kernel has cleared after its write or truncate (the kernel asks for
// that with a mode change in the caller's name).
int may_chmod(const struct stat& st, const Caller& caller, mode_t& mode);

// chown: privileged; else the owner keeping the owner and setting the group to one of its groups.
int may_chown(const struct stat& st, const Caller& caller, std::optional<uid_t> uid, std::optional<gid_t> gid);

// Times: a given time needs the owner or privilege (EPERM); setting both to now also write permission
// (EACCES).
int may_utimes(const struct stat& st, const Caller& caller, bool given_time, bool both_now);

// Extended attributes by namespace: "trusted." privileged (EPERM to change, ENODATA to read);
// "security." privileged to change; "system." owner or privileged to change; "user." only on regular
// files and directories (EPERM / ENODATA), only by the owner on a sticky directory, then `mask` as for any
// other name.
int may_xattr(const struct stat& st, const Caller& caller, std::string_view name, int mask);

// The checks an operation asks for, on FUSE paths of one mounted file system; each answers 0 at once when
// the kernel checks itself ("default_permissions"). Where an operation has the node's store object
// (`object`, an O_PATH descriptor) or an open handle, the attributes come from it instead of the path.
class Checks {
 public:
  Checks(const Inner& inner, const Caller& caller);

  // Looking a name up in `dir`: search permission on it.
  int search(std::string_view dir, int object = -1) const;
  // The object (through the open handle when there is one) grants `mask`.
  int may(std::string_view path, int mask, std::optional<std::uint64_t> fh = std::nullopt, int object = -1) const;
  int may_open(std::string_view path, int flags, int object = -1) const;
  // A new name in `dir`: write and search.
  int may_create(std::string_view dir) const;
  int may_delete(std::string_view dir, std::string_view name) const;
  // Both names, the replaced target, and write permission on a directory moved to another parent. Two
  // links of one object pass (the rename then does nothing).
  int may_rename(std::string_view dir, std::string_view name, std::string_view newdir, std::string_view newname) const;
  int may_link(std::string_view src, std::string_view newdir) const;
  int may_chmod(std::string_view path, std::optional<std::uint64_t> fh, mode_t& mode, int object = -1) const;
  int may_chown(std::string_view path, std::optional<std::uint64_t> fh, std::optional<uid_t> uid,
                std::optional<gid_t> gid, int object = -1) const;
  int may_utimes(std::string_view path, std::optional<std::uint64_t> fh, bool given_time, bool both_now,
                 int object = -1) const;
  int may_xattr(std::string_view path, std::string_view name, int mask, int object = -1) const;

 private:
  Res<struct stat> attrs(std::string_view path, std::optional<std::uint64_t> fh = std::nullopt, int object = -1) const;
  const Inner& inner_;
  const Caller& caller_;
  bool off_;
};

}  // namespace dac
}  // namespace quorv::fs
