// Node and name operations: readlink, statfs, mknod, unlink, symlink, rename, link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"

namespace quorv::fs {

struct StatFs {
  std::uint64_t blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0;
  std::uint32_t bsize = 0, namelen = 0, frsize = 0;
};

struct ParentDir;
struct Caller;

namespace detail {
// A node about to be created: its path, the parent's attributes and directory, and the store path for logs.
struct NewNode {
  std::string path;
  struct stat parent_st;
  ParentDir dir;
  std::filesystem::path real;
};
// The checks of mkdir, mknod and symlink (requester, hidden area, create rights on the parent), then the
// parent's attributes and directory.
Res<NewNode> prepare_new_node(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name);
// Gives a node just created in `p` to the caller (owner: the caller; group: that of a set-group-ID parent,
// else the caller's) and sets exactly `mode`'s permission bits; removes the node again when that fails.
// Answers 0 or errno.
int give_to_caller(const ParentDir& p, const struct stat& parent_st, const Caller& caller, bool is_dir,
                   std::optional<mode_t> mode);
// The checks of unlink and rmdir (rights, pinned names, the delete check), then unlinkat with `flags`;
// a failed unlinkat is logged under `target` as "<op>(<real path>): <error>". With `removed`, the
// attributes of what the name led to, read just before (st_nlink 0 when they could not be read).
Status remove_name(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name, int flags,
                   std::string_view target, std::string_view op, struct stat* removed = nullptr);
// A mode for log lines, as "0o755".
std::string oct(std::uint32_t v);
}  // namespace detail

namespace ops {

// With `object` (file.hpp): the link the node holds, else the one at `path`.
Res<std::string> readlink(Inner& inner, const Caller& caller, std::string_view path, int object = kByPath);
Res<StatFs> statfs(Inner& inner, const Caller& caller, std::string_view path);
Res<Entry> mknod(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name, std::uint32_t mode,
                 std::uint32_t rdev);
Status unlink(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name);
Res<Entry> symlink(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
                   std::string_view target);
// `flags` are renameat2 flags; RENAME_NOREPLACE and RENAME_EXCHANGE answer EINVAL.
Status rename(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
              std::string_view newparent, std::string_view newname, unsigned flags = 0);
Res<Entry> link(Inner& inner, const Caller& caller, std::string_view path, std::string_view newparent,
                std::string_view newname);

}  // namespace ops
}  // namespace quorv::fs
