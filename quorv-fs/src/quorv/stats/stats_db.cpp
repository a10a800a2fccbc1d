/*
 * Keeps running entropy totals for the file system and uses their jumps to flag suspicious
 * classifications. Each update fetches the previous record for the same path and classifier, lets
 * judge add the new scores to stats_, and then stores either a suspicion or the plain metric.
 * Since the totals accumulate across files and callers, a verdict depends on the move made by the
 * latest scoring and not on the size of the total.
 */
#include "quorv-fs/src/quorv/stats/stats_db.hpp"

#include <cmath>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {

namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::stats";

}  // namespace

// Starts from the stored statistics; when there are none or they cannot be fetched, the totals
// begin at zero.
StatsDb StatsDb::load_from_metadb(const MetaDb& db) {
  Stats stats;
  try {
    if (auto bytes = db.get_stats(kLatestStatsKey)) stats = Stats::decode(*bytes);
  } catch (const std::exception&) {
    stats = Stats{};
  }
  return StatsDb(db, std::move(stats));
}

// The old total must be saved before anything is added, because is_suspicious compares the two.
// From a total of 1.0, internal 0.5 and interior 0.25 give prev 1.0 and a new total of 1.75, which
// is also stored under the caller's pid and uid. Without a usable interior score only internal is
// added and both maps stay as they are.
void StatsDb::apply_scores(Stats& stats, float internal, std::optional<float> interior, const RequestInfo& req) {
  stats.prev_interior_entropy = stats.interior_entropy;
  stats.interior_entropy += static_cast<double>(internal);
  if (!interior || std::isnan(*interior)) return;
  stats.interior_entropy += static_cast<double>(*interior);
  stats.per_pid_entropy[req.pid] = stats.interior_entropy;
  stats.per_uid_entropy[req.uid] = stats.interior_entropy;
}

void StatsDb::update_interior_entropy(const OpMetric& curr, const std::optional<OpMetric>& prev) {
  QUORV_TRACE("stats", std::string(ai::Output::name()) + "::update_interior_entropy");
  // Called outside the try block so that a failure reaches judge before any total has changed.
  const float internal = curr.classification.internal_entropy();
  std::optional<float> interior;
  if (prev) {
    try {
      interior = curr.classification.interior_entropy(prev->classification);
    } catch (const std::exception& err) {
      logger::warn(kTarget, std::string("Stats::update_interior_entropy: entropy calculation error:") + err.what());
      // Zero rather than empty: the total gains nothing from the comparison, but apply_scores
      // still records it for the caller.
      interior = 0.0f;
    }
  }
  apply_scores(stats_, internal, interior, curr.req.value_or(RequestInfo{}));
}

bool StatsDb::is_suspicious(const Stats& stats) {
  // Comparisons with NaN are false, so a NaN move never fires.
  return std::fabs(stats.interior_entropy - stats.prev_interior_entropy) > kSuspicionDelta ||
         std::fabs(stats.exterior_entropy - stats.prev_exterior_entropy) > kSuspicionDelta;
}

std::optional<Sus> StatsDb::update(std::string_view path, const ai::NaiveClassification& classification,
                                   std::uint64_t memory_point, const RequestInfo& req) {
  return update(path, ai::Output(classification), memory_point, req);
}

std::optional<Sus> StatsDb::update(std::string_view path, const ai::PCAClassification& classification,
                                   std::uint64_t memory_point, const RequestInfo& req) {
  return update(path, ai::Output(classification), memory_point, req);
}

// The previous record has to be read before the new one is written, since both belong to the same
// path and classifier. A result is returned only for a suspicion; empty covers an ordinary
// classification as well as one that could not be read or scored.
std::optional<Sus> StatsDb::update(std::string_view path, const ai::Output& classification, std::uint64_t memory_point,
                                   const RequestInfo& req) {
  stats_.memory_point = memory_point;
  const std::string_view name = classification.to_name();
  std::optional<OpMetric> prev;
  try {
    prev = db_.get_op_metric(path, name);
  } catch (const QuorvFSException& e) {
    if (e.variant() != QuorvFSError::Encoding) return std::nullopt;
    // A damaged record would stop the classification of this path for good: it is replaced.
    logger::warn(kTarget, "the " + std::string(name) + " record of " + to_utf8_lossy(path) +
                              " cannot be read and is replaced: " + e.what());
  } catch (const std::exception&) {
    return std::nullopt;
  }

  auto judged = judge(path, classification, memory_point, req, prev);
  if (!judged) return std::nullopt;
  if (judged->sus) {
    // A failed write is only logged, and the suspicion is still returned so that the caller can
    // act on it.
    try {
      db_.record_sus(*judged->sus);
    } catch (const std::exception& err) {
      QUORV_DEBUG(kTarget, std::string("record_sus failed: ") + err.what());
    }
    return judged->sus;
  }
  try {
    db_.set_op_metric(judged->curr);
  } catch (const std::exception& err) {
    QUORV_DEBUG(kTarget, std::string("set_op_metric failed: ") + err.what());
  }
  return std::nullopt;
}

// Does the scoring without touching the database, so the caller supplies prev and stores the
// outcome. Empty means the classification could not be scored.
std::optional<StatsDb::Judgement> StatsDb::judge(std::string_view path, const ai::Output& classification,
                                                 std::uint64_t memory_point, const RequestInfo& req,
                                                 const std::optional<OpMetric>& prev) {
  Judgement out;
  OpMetric& curr = out.curr;
  curr.path = std::string(path);
  curr.classification = classification;
  curr.memory_point = memory_point;
  curr.req = req;
  curr.is_suspicious = false;
  out.prev = prev;
  stats_.memory_point = memory_point;
  try {
    update_interior_entropy(curr, prev);
  } catch (const std::exception& err) {
    logger::warn(kTarget, "classification of " + to_utf8_lossy(path) + " by " + std::string(curr.name()) +
                              " cannot be scored: " + err.what());
    return std::nullopt;
  }
  // Must follow update_interior_entropy, which sets the pair of totals compared here.
  if (is_suspicious()) {
    out.sus = Sus::from_metrics(curr, prev);
    QUORV_TRACE("stats", "suspicious: \"" + std::string(out.sus->name()) + "\"");
  }
  return out;
}

// Each term has its own try block, so a failure in one keeps the other.
Sus Sus::from_metrics(const OpMetric& curr, const std::optional<OpMetric>& prev) {
  float score = 0.0f;
  if (prev) {
    try {
      score = curr.classification.interior_entropy(prev->classification);
    } catch (const std::exception&) {
      score = 0.0f;
    }
  }
  try {
    score = score + curr.classification.internal_entropy();
  } catch (const std::exception&) {}
  Sus sus;
  sus.path = curr.path;
  sus.interior = score;
  sus.curr = curr;
  // This flag depends on the file's own score, not on the jump in the totals that led here: 0.7 +
  // 0.4 sets it, while 0.6 gives a Sus with the flag unset. A NaN score leaves it unset too.
  sus.curr.is_suspicious = score >= kSuspiciousScore;
  sus.prev = prev;
  return sus;
}

}  // namespace quorv::fs
