// The classification channel: one classifier, the store root and a private copy of the statistics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorv-ai/src/output.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-fs/src/quorv/stats/stats_db.hpp"

namespace quorv::fs {

class AiChannel {
 public:
  // Classifies one store file; throws the classifier's error. Called from several tasks at once, so it
  // must not change shared state (the classifiers are immutable or lock inside).
  using Classify = std::function<ai::Output(const std::filesystem::path&)>;
  // Classifies a file open for reading; the path is its name (extension, messages).
  using ClassifyOpen = std::function<ai::Output(int fd, const std::filesystem::path&)>;

  // `name` is the classifier's fixed name ("naive", "pca").
  AiChannel(std::string name, Classify classify, std::filesystem::path store_root, StatsDb stats,
            ClassifyOpen classify_open = {});

  // A channel over a shared, immutable classifier (ai::NaiveClassifier, ai::PCAClassifier): copies of the
  // channel share the classifier by const reference and deep-copy the statistics.
  template <class C>
  static AiChannel of(std::shared_ptr<const C> classifier, std::filesystem::path store_root, StatsDb stats) {
    std::string name(C::result_type::name());
    Classify classify = [c = classifier](const std::filesystem::path& p) { return ai::Output(c->classify_file(p)); };
    ClassifyOpen classify_open = [c = std::move(classifier)](int fd, const std::filesystem::path& p) {
      return ai::Output(c->classify_descriptor(fd, p));
    };
    return AiChannel(std::move(name), std::move(classify), std::move(store_root), std::move(stats),
                     std::move(classify_open));
  }

  // One classification of `store_path` (below the store root) and one statistics update on this
  // channel's statistics: the suspicion, or nothing (also for the ".lindra" marker at the store root,
  // which is never classified). Throws the classifier's error.
  // Synchronous despite its fixed name: it returns when the classification and the update are done.
  std::optional<Sus> update_async(const std::filesystem::path& store_path, std::uint64_t memory_point,
                                  const RequestInfo& request);

  // The two halves of update_async, so a task can classify without a lock and record under the name the
  // file has by then. classify(): the classifier's answer, nothing for the ".lindra" marker; throws the
  // classifier's error. With `fd` (open for reading) the content is read from it and `store_path` only
  // names the file. record(): the statistics update and the record of `store_path`.
  std::optional<ai::Output> classify(const std::filesystem::path& store_path, int fd = -1);
  std::optional<Sus> record(const std::filesystem::path& store_path, const ai::Output& result,
                            std::uint64_t memory_point, const RequestInfo& request);
  // The statistics update of `result` judged against `prev` (the file's history, found by the caller),
  // for the file at `rel` (store-relative); stores nothing.
  std::optional<StatsDb::Judgement> judge(std::string_view rel, const ai::Output& result, std::uint64_t memory_point,
                                          const RequestInfo& request, const std::optional<OpMetric>& prev) {
    return stats_.judge(rel, result, memory_point, request, prev);
  }

  // The copy a background task works on: shares the classifier and the database, owns a copy of the
  // statistics, and does not keep the channel's task group alive.
  AiChannel task_copy() const;

  // Called on the task's thread before each classification, with the channel's name and the store path
  // (tests hold a task in flight with it). Empty by default.
  using ClassifyHook = std::function<void(const std::string& name, const std::filesystem::path& store_path)>;
  static void set_classify_hook(ClassifyHook hook);

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& store_root() const noexcept { return store_root_; }
  const StatsDb& stats() const noexcept { return stats_; }
  StatsDb& stats() noexcept { return stats_; }

  // Tasks started for the file system that owns this channel; the last owner copy waits for them when
  // it goes away, so no record is lost at unmount.
  const TaskGroup& tasks() const noexcept { return tasks_; }

 private:
  std::string name_;
  Classify classify_;
  ClassifyOpen classify_open_;
  std::filesystem::path store_root_;
  StatsDb stats_;
  TaskGroup tasks_;
};

}  // namespace quorv::fs
