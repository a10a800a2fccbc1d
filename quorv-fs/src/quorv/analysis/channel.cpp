/*
 * Runs one classifier over a stored file and passes its answer to the statistics store, which may
 * report a suspicion. Classifying and recording are separate steps, so a caller can classify first
 * and record later under another path; `update_async` does both in a row. Paths are taken relative
 * to the store root, both to recognise the marker file and to name the record. A single
 * process-wide hook, guarded by a mutex, is called before each classification.
 */
#include "quorv-fs/src/quorv/analysis/channel.hpp"

#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "quorv-fs/src/quorv/analysis/analysis.hpp"
#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {
std::mutex g_hook_mu;
std::shared_ptr<const AiChannel::ClassifyHook> g_hook;

// Returns a shared copy, so the hook runs without the lock held and stays alive even if it is
// replaced meanwhile.
std::shared_ptr<const AiChannel::ClassifyHook> classify_hook() {
  std::lock_guard lock(g_hook_mu);
  return g_hook;
}

// A store path too long for one system call reaches the classifier through its directory, opened
// beneath the store root piece by piece: "/proc/self/fd/N/<name>" (the name keeps its extension, and
// the classifier still opens the file itself without following a link).
ai::Output classify_file(const AiChannel::Classify& classify, const std::filesystem::path& root,
                         const std::filesystem::path& rel, const std::filesystem::path& store_path) {
  // PATH_MAX counts the terminating null: with 4096, a path of 4095 bytes is passed directly and
  // one of 4096 goes through its directory.
  if (store_path.native().size() < PATH_MAX) return classify(store_path);
  const StoreFs store(root);
  auto dir = store.parent(rel.native());
  if (!dir) {
    throw std::system_error(dir.error(), std::generic_category(),
                            "cannot open the directory of " + debug_quoted(store_path.native()));
  }
  // `dir` must live until the classifier returns, since the path is valid only while its
  // descriptor is open.
  return classify("/proc/self/fd/" + std::to_string(dir->fd.get()) + "/" + dir->name);
}
}  // namespace

// An empty function removes the hook. The setting applies to all channels; the hook tells them
// apart by the name it is given.
void AiChannel::set_classify_hook(ClassifyHook hook) {
  auto h = hook ? std::make_shared<const ClassifyHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(h);
}

AiChannel::AiChannel(std::string name, Classify classify, std::filesystem::path store_root, StatsDb stats,
                     ClassifyOpen classify_open)
    : name_(std::move(name)),
      classify_(std::move(classify)),
      classify_open_(std::move(classify_open)),
      store_root_(std::move(store_root)),
      stats_(std::move(stats)) {}

// Nothing is returned both for the skipped marker and for a result that raised no suspicion.
std::optional<Sus> AiChannel::update_async(const std::filesystem::path& store_path, std::uint64_t memory_point,
                                           const RequestInfo& request) {
  auto result = classify(store_path);
  if (!result) return std::nullopt;
  return record(store_path, *result, memory_point, request);
}

std::optional<ai::Output> AiChannel::classify(const std::filesystem::path& store_path, int fd) {
  // Purely textual: the file system is not consulted, so the path has to be spelled below the same
  // root as `store_root_`.
  const std::filesystem::path rel = store_path.lexically_relative(store_root_);
  if (rel == LINDRA_MARKER) return std::nullopt;  // the marker of a lindra store is never classified

  QUORV_TRACE("ai", "update_async(" + name_ + "): " + debug_quoted(store_path.native()) + " ");
  // Outside the try block, so an exception from the hook reaches the caller without the debug line
  // for classifier failures.
  if (auto hook = classify_hook()) (*hook)(name_, store_path);
  ai::Output result;
  try {
    // The open descriptor is used only when one was passed and the channel has a classifier for
    // it; otherwise the file is opened by path. The path is still handed over with the descriptor.
    result = fd >= 0 && classify_open_ ? classify_open_(fd, store_path)
                                       : classify_file(classify_, store_root_, rel, store_path);
  } catch (const std::exception& e) {
    QUORV_DEBUG("ai", "classifier::" + name_ + "(" + debug_quoted(store_path.native()) + ") => " + error_chain_text(e));
    // Rethrown unchanged: the failure is only traced here, and the caller decides what it means.
    throw;
  }
  QUORV_DEBUG("ai", "classifier::" + name_ + "(" + debug_quoted(store_path.native()) + ") => " + result.debug());
  return result;
}

std::optional<Sus> AiChannel::record(const std::filesystem::path& store_path, const ai::Output& result,
                                     std::uint64_t memory_point, const RequestInfo& request) {
  const std::filesystem::path rel = store_path.lexically_relative(store_root_);
  return stats_.update(rel.native(), result, memory_point, request);
}

// Copies the channel for a background task, replacing `tasks_` with its `without_owner()` form.
AiChannel AiChannel::task_copy() const {
  AiChannel copy(*this);
  copy.tasks_ = tasks_.without_owner();
  return copy;
}

}  // namespace quorv::fs
