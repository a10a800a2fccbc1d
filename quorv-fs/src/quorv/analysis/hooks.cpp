/*
 * Connects file operations to background classification and to the state kept per path: database
 * records, the names index, extended-attribute side files and quarantine entries.
 * update_inode_meta gathers what a task needs into one ClassificationTask and starts it through
 * spawn_for; judge_renamed takes the same route for a file renamed over another. The rename,
 * unlink and rmdir hooks do their work before they return. Quarantine changes go through the
 * *_quarantine_entry helpers, which expect the FUSE path with its leading "/".
 */
#include "quorv-fs/src/quorv/analysis/hooks.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "quorv-fs/src/quorv/analysis/analysis.hpp"
#include "quorv-fs/src/quorv/analysis/object_names.hpp"
#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"
#include "quorv-fs/src/quorv/analysis/channel.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"
#include "quorv-fs/src/quorv/ops/xattr.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kInnerTarget = "quorv_fs::quorv::inner";

// Every task of a file system is counted in its naive channel's group, so the file system's end waits
// for them.
void spawn_for(Inner& inner, Runtime::Task task) {
  if (inner.naive_channel) {
    inner.naive_channel->tasks().spawn(Runtime::global(), std::move(task));
  } else {
    Runtime::global().spawn(std::move(task));
  }
}

}  // namespace

void update_inode_meta(Inner& inner, const RequestInfo& request, const std::string& path, HandleRef handle,
                       UniqueFd object) {
  // Read before the task is queued, so the number belongs to the moment of the release and not to
  // whenever the task runs.
  const std::uint64_t cno = checkpoint_number(inner.paths.store);

  RequestInfo requester = request;
  // The opener is copied out before take_req_fh drops the entry; the other order would lose it and
  // leave the task with `request`.
  if (handle) {
    if (auto opener = inner.get_req_fh(handle->fh)) requester = *opener;
    QUORV_TRACE("meta", "Found related file handle open req: " + requester.display());
    if (handle->drop_entry) inner.take_req_fh(handle->fh);
  }
  QUORV_TRACE("ai", "Sending classification request for " + path);

  if (!inner.naive_channel || !inner.pca_channel) {
    logger::error(kInnerTarget, "BUG: no classification channel; " + path + " is not classified");
    return;
  }
  // UniqueFd can't be copied, so task and descriptor sit behind shared pointers and the lambda
  // stays copyable. The descriptor is null when the caller passed none.
  auto task = std::make_shared<ClassificationTask>(ClassificationTask{
      requester,
      path,
      handle,
      inner.meta,
      inner.naive_channel->task_copy(),
      inner.pca_channel->task_copy(),
      inner.paths.real_path(path),
      inner.paths.quarantine_dir,
      inner.paths.mount_point,
      cno,
      std::make_shared<Semaphore>(path, inner.meta),
      object.valid() ? std::make_shared<const UniqueFd>(std::move(object)) : nullptr,
  });
  spawn_for(inner, [task] { run_classification_task(*task); });
}

int rename_inode_meta(Inner& inner, const RequestInfo&, const std::string& old_path, const std::string& new_path) {
  // A database failure is only traced: side files and quarantine entry still follow the rename,
  // and the return value speaks for the quarantine move alone.
  try {
    inner.meta.rename_metrics(old_path, new_path);
  } catch (const std::exception& e) {
    QUORV_TRACE("filesystem", "rename_metrics failed: " + error_chain_text(e));
  }

  xattr::move_xattrs(inner, old_path, new_path);

  return move_quarantine_entry(inner.paths.quarantine_dir, old_path, new_path);
}

void rename_over_inode_meta(Inner& inner, const RequestInfo&, const std::string& old_path,
                            const std::string& new_path) {
  try {
    // Must come first: with old_path's records gone, rename_metrics can't mix them into the
    // history kept at new_path. If it throws, the names index is not moved either.
    inner.meta.forget_records(old_path);
    inner.meta.rename_metrics(old_path, new_path);  // the names index; no records are left to move
  } catch (const std::exception& e) {
    QUORV_TRACE("filesystem", "rename_metrics failed: " + error_chain_text(e));
  }
  xattr::move_xattrs(inner, old_path, new_path);
  // Renaming "/a.tmp" over "/a" sets aside the entries of both; when the old name starts with
  // RESTORE_TEMP_PREFIX, only the entry of the old name.
  if (!std::filesystem::path(old_path).filename().string().starts_with(RESTORE_TEMP_PREFIX)) {
    backup_quarantine_entry(inner.paths.quarantine_dir, new_path);
  }
  backup_quarantine_entry(inner.paths.quarantine_dir, old_path);
}

void judge_renamed(Inner& inner, const RequestInfo& request, const std::string& path) {
  // O_PATH pins the object itself, so a later rename of `path` doesn't change which file the task
  // gets.
  auto object = inner.store.open(path, O_PATH);
  if (!object) return;  // gone again: nothing to judge
  update_inode_meta(inner, request, path, std::nullopt, std::move(*object));
}

bool unlink_inode_meta(Inner& inner, const RequestInfo&, const std::string& path, const struct stat& removed) {
  std::optional<std::string> other;
  // Indexed names lack the leading "/" and may be stale, so each candidate is compared with the
  // removed file's device and inode before it is used.
  for (const std::string& rel : inner.meta.indexed_names(removed.st_ino)) {
    const std::string name = "/" + rel;
    if (name != path && names_object(inner.store, name, removed)) {
      other = name;
      break;
    }
  }
  if (!other) return false;
  inner.meta.merge_records(path, *other);
  if (has_quarantine_entry(inner.paths.quarantine_dir, *other)) {
    backup_quarantine_entry(inner.paths.quarantine_dir, path);
  } else {
    (void)move_quarantine_entry(inner.paths.quarantine_dir, path, *other);
  }
  return true;
}

void forget_inode_meta(Inner& inner, const RequestInfo&, const std::string& path, bool indexed) {
  inner.meta.busy().removed(path);
  try {
    // A failure here is only logged, so the extended attributes are still dropped below.
    if (indexed) inner.meta.unindex_name(path);
  } catch (const std::exception& e) {
    QUORV_DEBUG(kInnerTarget, "unindex_name(" + debug_quoted(path) + ") failed: " + error_chain_text(e));
  }
  xattr::drop_xattrs(inner, path);
}

void backup_quarantine(Inner& inner, const RequestInfo&, const std::string& path) {
  backup_quarantine_entry(inner.paths.quarantine_dir, path);
}

void rmdir_quarantine(Inner& inner, const RequestInfo&, const std::string& path) {
  rmdir_quarantine_entry(inner.paths.quarantine_dir, path);
}

void drain_tasks(Inner& inner) {
  if (inner.naive_channel) inner.naive_channel->tasks().wait();
}

}  // namespace quorv::fs
