/*
 * Joins one classifier to the statistics: update_async() classifies a store file and passes the
 * output on to stats_, whose answer is a suspicion or nothing. Despite its name it calls the
 * classifier directly and returns when both steps are done.
 */
#include "quorv-fs/src/quorv/inner/channel.hpp"

#include <exception>

#include "quorv-fs/src/quorv/inner/analysis.hpp"
#include "quorv-fs/src/quorv/inner/atomic_file.hpp"
#include "quorv-fs/src/quorv/inner/paths.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {

AiChannel::AiChannel(std::string name, Classify classify, std::filesystem::path store_root, StatsDb stats)
    : name_(std::move(name)),
      classify_(std::move(classify)),
      store_root_(std::move(store_root)),
      stats_(std::move(stats)) {}

std::optional<Sus> AiChannel::update_async(const std::filesystem::path& store_path, std::uint64_t memory_point,
                                           const RequestInfo& request) {
  // Computed from the text alone, without touching the disk: /s/a/b under root /s becomes a/b, the
  // key given to the statistics.
  const std::filesystem::path rel = store_path.lexically_relative(store_root_);
  if (rel == LINDRA_MARKER) return std::nullopt;  // the marker of a lindra store is never classified

  logger::trace("ai", "update_async(" + name_ + "): " + debug_quoted(store_path.native()) + " ");
  ai::Output result;
  try {
    result = classify_(store_path);
  } catch (const std::exception& e) {
    logger::debug("ai", "classifier::" + name_ + "(" + debug_quoted(store_path.native()) + ") => " +
                            error_chain_text(e));
    // Rethrows the original object, so its nested causes stay available to the caller.
    throw;
  }
  logger::debug("ai", "classifier::" + name_ + "(" + debug_quoted(store_path.native()) + ") => " + result.debug());
  return stats_.update(rel.generic_string(), result, memory_point, request);
}

AiChannel AiChannel::task_copy() const {
  AiChannel copy(*this);
  // Replaces only the task member; the other members stay as copied.
  copy.tasks_ = tasks_.without_owner();
  return copy;
}

}  // namespace quorv::fs
