// Entropy statistics and the suspicion rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorv-ai/src/output.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"

namespace quorv::fs {

// A move of the statistics above this fires the suspicion test.
inline constexpr double kSuspicionDelta = 0.95;
// A suspicion whose score reaches this is marked suspicious.
inline constexpr float kSuspiciousScore = 1.0f;

// A database handle and a private copy of the statistics. Copies never write the statistics back.
class StatsDb {
 public:
  StatsDb(MetaDb db, Stats stats) : db_(std::move(db)), stats_(std::move(stats)) {}

  // Reads "latest" from "stats"; the zero record when absent or unreadable.
  static StatsDb load_from_metadb(const MetaDb& db);

  // One update for one classification of the file at `path` (store-relative), made at checkpoint
  // `memory_point` and requested by `req`. Returns the suspicion when the test fires (the suspicion is
  // then recorded and the file's "stats" record left as it was); otherwise stores the classification
  // and returns nothing. Store failures are dropped. A classification that cannot be scored (internal
  // entropy fails, e.g. Unknown) is logged and dropped: nothing is stored and nothing returned.
  std::optional<Sus> update(std::string_view path, const ai::NaiveClassification& classification,
                            std::uint64_t memory_point, const RequestInfo& req);
  std::optional<Sus> update(std::string_view path, const ai::PCAClassification& classification,
                            std::uint64_t memory_point, const RequestInfo& req);
  std::optional<Sus> update(std::string_view path, const ai::Output& classification, std::uint64_t memory_point,
                            const RequestInfo& req);

  // What one update decided, before anything is stored.
  struct Judgement {
    OpMetric curr;                 // the new classification of the file at `path`
    std::optional<OpMetric> prev;  // the classification it was judged against
    std::optional<Sus> sus;        // the suspicion, when the test fired
  };
  // The statistics step and the suspicion test of one classification against `prev`, the file's last
  // clean classification as the caller found it (by any name the file has or had). Stores nothing.
  // Nothing when the classification cannot be scored (logged).
  std::optional<Judgement> judge(std::string_view path, const ai::Output& classification, std::uint64_t memory_point,
                                 const RequestInfo& req, const std::optional<OpMetric>& prev);

  // The statistics step: adds curr's internal entropy and, with `prev`, the interior entropy against it
  // (a failure counts 0, NaN stops), then records the result per uid and pid of curr.req.
  // Throws what the internal entropy throws (before anything changed).
  void update_interior_entropy(const OpMetric& curr, const std::optional<OpMetric>& prev);

  // The statistics step on scores already computed: `interior` is absent without a previous
  // classification (a failed interior entropy is passed as 0).
  static void apply_scores(Stats& stats, float internal, std::optional<float> interior, const RequestInfo& req);

  // Whether the latest update moved the statistics by more than kSuspicionDelta.
  bool is_suspicious() const { return is_suspicious(stats_); }
  static bool is_suspicious(const Stats& stats);

  const Stats& stats() const noexcept { return stats_; }
  Stats& stats() noexcept { return stats_; }
  const MetaDb& db() const noexcept { return db_; }

 private:
  MetaDb db_;
  Stats stats_;
};

}  // namespace quorv::fs
