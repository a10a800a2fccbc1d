// The requester of an operation: the /proc lookup, the caller's credentials and the permission test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"

struct fuse_req;

namespace quorv::fs {

class Inner;

// Who made a FUSE request: the request header (unique, uid, gid, pid; uid/gid are the caller's file-system
// ids) and its supplementary groups. The groups are read once, when a decision first needs them, from the
// request (`req`, which reads /proc/<pid>/task/<pid>/status); without a request the preset list stands.
struct Caller {
  RequestInfo info;
  mutable std::vector<gid_t> groups;
  struct ::fuse_req* req = nullptr;
  mutable bool groups_known = false;
  mutable int groups_error = 0;

  // 0 once `groups` holds the supplementary groups; else EPERM (the process is gone) or EIO.
  int load_groups() const;
  // Whether `g` is the caller's group id or one of its supplementary groups; an error when they are needed
  // and cannot be read.
  Res<bool> in_group(gid_t g) const;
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

// /proc/<pid>/status parsed: EPERM when the process is gone (or pid <= 0), EIO when unreadable.
Res<ProcStatus> read_proc_status(std::int32_t pid);

// Whether the process `pid` holds CAP_FSETID in the file system's user namespace (its effective set in
// /proc/<pid>/status): such a writer keeps the set-ID bits of the files it writes. EPERM when the process
// is gone (or pid <= 0), EIO when its status cannot be read.
Res<bool> holds_cap_fsetid(std::int32_t pid);

// The credentials of the permission test of SecurityContext::is_allowed.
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

// The requester of one operation. Building it reads nothing: the header carries the ids every decision
// uses. /proc is read only when something needs it (the supplementary groups through the Caller, or
// status()), at most once per request.
class SecurityContext {
 public:
  // EPERM for a request without a process id (a caller in another pid namespace).
  static Res<SecurityContext> new_(const Inner& inner, const Caller& caller);
  static Res<SecurityContext> new_(const InnerPaths& paths, const std::vector<std::string>& options,
                                   const StoreFs& store, const Caller& caller);

  SecurityContext(SecurityContext&&) noexcept = default;
  SecurityContext& operator=(SecurityContext&&) noexcept = default;

  const RequestInfo& request() const { return caller_->info; }
  // /proc/<pid>/status, read on first use: EPERM when the process is gone, EIO when unreadable.
  Res<ProcStatus> status() const;
  bool kernel_checks() const { return kernel_checks_; }

  // The permission test on a FUSE path: hidden area false; "default_permissions" true; otherwise the
  // store object (not following a final link) must grant `mask` to the caller by its owner, group and
  // other bits (user id 0 gets no exception). The operations decide with dac.hpp instead.
  bool is_allowed(std::string_view path, int mask) const;

  std::string debug() const;

 private:
  SecurityContext() = default;
  const InnerPaths* paths_ = nullptr;
  const StoreFs* store_ = nullptr;
  const Caller* caller_ = nullptr;
  bool kernel_checks_ = false;
  mutable std::optional<Res<ProcStatus>> status_;
};

}  // namespace quorv::fs
