// The hooks through which file operations hand work to the analysis side. None of them waits for a
// classification: each takes the store's checkpoint number, copies what its task needs and returns.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::fs {

class Inner;
struct RequestInfo;

// A released file handle: its number, and whether the hook removes its registry entry.
struct ReleasedHandle {
  std::uint64_t fh = 0;
  bool drop_entry = false;
};
using HandleRef = std::optional<ReleasedHandle>;

// Release of a handle opened for writing: release passes {its handle, true}. Starts the classification
// task of `path` (FUSE form, leading "/") and returns at once. The requester is the handle's opener when
// the registry knows the handle, else `request`. `object`, when valid, is the released handle's open file
// (a duplicate the task takes over): the task reads the file through it, not through `path`.
void update_inode_meta(Inner& inner, const RequestInfo& request, const std::string& path, HandleRef handle,
                       UniqueFd object = {});

// Call AFTER the store rename succeeded, inside the busy counters' rename step (BusyPaths::renamed, so
// tasks follow the file): moves the path's database records (as they are: a rename is no reason to
// restamp them), its indexed names, its quarantine entry and its extended-attribute side files from
// `old_path` to `new_path`. Returns 0, or a positive errno when the
// quarantine entry could not be moved (the rename itself stands; callers may ignore the result).
int rename_inode_meta(Inner& inner, const RequestInfo& request, const std::string& old_path,
                      const std::string& new_path);

// Call AFTER the store rename of a regular file over another one that has classification records, in
// place of rename_inode_meta (inside the same rename step): the rename is a rewrite of the replaced file.
// Its records stay, as the reference the new content is judged against (judge_renamed); the renamed
// file's own records go; both quarantine entries are set aside (the target's stays when the renamed file
// is a copy that rectify restores: rectify removes it once the copy is verified); the names index and
// the extended-attribute side files follow the renamed file.
void rename_over_inode_meta(Inner& inner, const RequestInfo& request, const std::string& old_path,
                            const std::string& new_path);

// Starts the classification of the file at `path` as a rewrite of it: after rename_over_inode_meta, when
// no task of the renamed file is still to come (one that is follows it to `path` and judges it there).
void judge_renamed(Inner& inner, const RequestInfo& request, const std::string& path);

// Call after the unlink of `path`, one name of the regular file `removed` (its attributes just before)
// that had other names: the name's records and quarantine entry go to another name the file has (one of
// the names index; an entry already there stays, the removed name's is set aside then). Answers false
// when no other name is known (the caller sets the entry aside).
bool unlink_inode_meta(Inner& inner, const RequestInfo& request, const std::string& path, const struct stat& removed);

// Call after a successful unlink or rmdir: tasks working on the path are dropped, and its extended
// attributes go with it, so a new object of that name starts without them. With `indexed` (the name was
// one of several links of a file), the name leaves the names index; a file's only name is indexed only
// while it has others, and a name left behind there is checked before it is used.
// (unlink also calls backup_quarantine, rmdir rmdir_quarantine, quarantine.hpp.)
void forget_inode_meta(Inner& inner, const RequestInfo& request, const std::string& path, bool indexed = false);

// Moves `path`'s quarantine entry aside to "<entry>;N" (first free N); never replaces an existing entry.
void backup_quarantine(Inner& inner, const RequestInfo& request, const std::string& path);

// Call after a successful rmdir: the directory's quarantine entry is moved aside (kept), never deleted
// unless it is already gone.
void rmdir_quarantine(Inner& inner, const RequestInfo& request, const std::string& path);

// Waits until every task started by the hooks of `inner` has ended (tests, unmount).
void drain_tasks(Inner& inner);

}  // namespace quorv::fs
