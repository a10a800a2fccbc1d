// The requester of an operation: the /proc lookup, the caller's credentials and the permission test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/inner/paths.hpp"
#include "quorv-fs/src/quorv/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"

namespace quorv::fs {

class Inner;

// Who made a FUSE request: the request header (unique, uid, gid, pid; uid/gid are the caller's file-system
// ids) and the supplementary groups the kernel reports for it.
struct Caller {
  RequestInfo info;
  std::vector<gid_t> groups;
};

// The lines of /proc/<pid>/status that are used: Uid and Gid (real, effective, saved, file-system) and
// Groups.
struct ProcStatus {
  uid_t uid[4] = {0, 0, 0, 0};
  gid_t gid[4] = {0, 0, 0, 0};
  std::vector<gid_t> groups;

  uid_t euid() const { return uid[1]; }
  gid_t egid() const { return gid[1]; }
  uid_t fsuid() const { return uid[3]; }
  gid_t fsgid() const { return gid[3]; }
  // Empty when a Uid or Gid line is missing or malformed.
  static std::optional<ProcStatus> parse(std::string_view text);
};

// The credentials an access decision uses.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool in_group(gid_t g) const;
};

// The permission bits of `st` that apply to `cred` (owner, else group, else other) contain `mask`.
// User id 0 gets no exception.
bool mode_allows(const struct stat& st, const Credentials& cred, int mask);

// True when an element of the mount argument list has "default_permissions" as one of its comma-separated
// option words (the kernel then checks permissions itself).
bool has_default_permissions(const std::vector<std::string>& options);

class SecurityContext {
 public:
  // EPERM when /proc/<pid> cannot be opened, EIO when its status cannot be read or parsed.
  static Res<SecurityContext> new_(const Inner& inner, const Caller& caller);
  static Res<SecurityContext> new_(const InnerPaths& paths, const std::vector<std::string>& options,
                                   const StoreFs& store, const Caller& caller);

  SecurityContext(SecurityContext&&) noexcept = default;
  SecurityContext& operator=(SecurityContext&&) noexcept = default;

  const RequestInfo& request() const { return caller_->info; }
  const ProcStatus& status() const { return status_; }
  // Decisions use the request's credentials.
  Credentials credentials() const;
  bool kernel_checks() const { return kernel_checks_; }

  // The permission test on a FUSE path: hidden area false; "default_permissions" true; otherwise the
  // store object (not following a final link) must grant `mask` to the caller.
  bool is_allowed(std::string_view path, int mask) const;

  // Access checks made when the kernel does not check (answer 0 or EACCES/EPERM):
  // every directory from the store root down to `dir` grants search, and `dir` grants `mask`.
  int check_dir_chain(std::string_view dir, int mask) const;
  // Open of an existing object: search on its ancestors, `mask` on the object.
  int check_open(std::string_view path, int mask) const;
  // Creating a name in `parent`.
  int check_create(std::string_view parent) const;
  // Removing or replacing `name` in `parent` (write and search on the parent, the sticky-bit rule).
  int check_delete(std::string_view parent, std::string_view name) const;
  // chmod/utimens/chown: the caller owns the object or is privileged (EPERM otherwise).
  int check_owner(std::string_view path) const;
  // Write permission on the object (truncate by path).
  int check_write(std::string_view path) const;
  // chown: privileged, or the owner changing the group to one of its own groups with the owner unchanged.
  int check_chown(std::string_view path, std::optional<uid_t> uid, std::optional<gid_t> gid) const;
  // utimens: owner or privileged; setting both times to "now" also allowed with write permission.
  int check_utimens(std::string_view path, bool both_now) const;

  std::string debug() const;

 private:
  SecurityContext() = default;
  const InnerPaths* paths_ = nullptr;
  const StoreFs* store_ = nullptr;
  const Caller* caller_ = nullptr;
  bool kernel_checks_ = false;
  UniqueFd process_;
  ProcStatus status_;
};

}  // namespace quorv::fs
