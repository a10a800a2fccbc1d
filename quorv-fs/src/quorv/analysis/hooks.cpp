#include "quorv-fs/src/quorv/analysis/hooks.hpp"

#include <cerrno>
#include <memory>

#include "quorv-fs/src/quorv/analysis/analysis.hpp"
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
  const std::uint64_t cno = checkpoint_number(inner.paths.store);

  RequestInfo requester = request;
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

void update_metrics(Inner& inner, const RequestInfo&, const std::string& path) {
  const std::uint64_t cno = checkpoint_number(inner.paths.store);
  auto db = std::make_shared<MetaDb>(inner.meta);
  auto busy = std::make_shared<Semaphore>(path, inner.meta);
  spawn_for(inner, [db, busy, cno] {
    busy->with_path([&](const std::string& now) {
      try {
        db->update_metrics(now, cno);
      } catch (const std::exception& e) {
        QUORV_DEBUG(kInnerTarget, "update_metrics(" + debug_quoted(now) + ") failed: " + error_chain_text(e));
      }
    });
    busy->release();
  });
}

int rename_inode_meta(Inner& inner, const RequestInfo&, const std::string& old_path, const std::string& new_path) {
  const std::uint64_t cno = checkpoint_number(inner.paths.store);
  try {
    inner.meta.rename_metrics(old_path, new_path, cno);
  } catch (const std::exception& e) {
    QUORV_TRACE("filesystem", "rename_metrics failed: " + error_chain_text(e));
  }

  xattr::move_xattrs(inner, old_path, new_path);

  return move_quarantine_entry(inner.paths.quarantine_dir, old_path, new_path);
}

void forget_inode_meta(Inner& inner, const RequestInfo&, const std::string& path) {
  inner.meta.busy().removed(path);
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
