// Internal and interior entropy of classification results (all arithmetic in 32-bit floats).
#include <algorithm>
#include <cmath>

#include "quorv-ai/src/error.hpp"
#include "quorv-ai/src/output.hpp"
#include "quorv-ai/src/label_text.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::ai {

namespace {

constexpr std::string_view kTarget = "quorv_ai::entropy";

// Exact byte comparison, so case matters here, unlike the lower-cased search in internal_entropy.
bool contains(const std::vector<OsString>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

float NaiveClassification::internal_entropy() const {
  if (desc == "data") return 3.0f;
  if (displayed_ext) {
    if (contains(extensions, *displayed_ext)) return 0.0f;
    // Weaker evidence than a listed extension: "PDF" occurs in "pdf document" once both sides are
    // lower-cased, which gives 0.1 instead of 0.
    if (to_lower_unicode(desc).find(to_lower_unicode(*displayed_ext)) != std::string::npos) return 0.1f;
  }
  if (desc.find("ASCII text, with very long lines") != std::string::npos) return 0.5f;
  if (mime.is_valid()) return 0.0f;
  return 0.45f;
}

// The "data" test precedes the equality test, so two "data" results score 3.0, not 0. It looks at
// this object's desc alone, so swapping the two results can change the score.
float NaiveClassification::interior_entropy(const NaiveClassification& other) const {
  if (desc == "data") return 3.0f;
  if (desc == other.desc) {
    QUORV_DEBUG(kTarget, desc + " and " + other.desc + " are the same desc");
    return 0.0f;
  }
  if (contains(extensions, UNKNOWN_EXT) && contains(other.extensions, UNKNOWN_EXT) && mime == other.mime &&
      mime.is_valid()) {
    QUORV_DEBUG(kTarget, mime.text() + " and " + other.mime.text() + " are the same mime");
    return 0.0f;
  }
  return 1.0f;
}

float PCAClassification::internal_entropy() const {
  throw OqError::not_implemented("internal entropy of a bare neural classification");
}

// Classes are paired by index through a search, because classify_blob orders each result by its
// own percentages. A class that the other result lacks is skipped and does not count in n.
float PCAClassification::interior_entropy(const PCAClassification& other) const {
  if (scenario != other.scenario) throw OqError::scenario_mismatch(scenario, other.scenario);
  float sum = 0.0f;
  std::uint64_t n = 0;
  for (const auto& [cls, a] : result) {
    auto it = std::find_if(other.result.begin(), other.result.end(), [&](const auto& p) { return p.first == cls; });
    if (it == other.result.end()) continue;
    float b = it->second;
    // Classes at zero on both sides stay out of n; otherwise a model with many unused classes
    // would dilute the mean.
    if (a == 0.0f && b == 0.0f) continue;
    ++n;
    if ((a == 0.0f) != (b == 0.0f)) {
      sum += 200.0f;
    } else {
      sum += 2.0f * std::fabs(a - b) / (a + b);
    }
  }
  // With nothing to compare the score is 0, which also avoids 0/0. A complete move from one class
  // to another adds 200 twice, so m = 400 / (2 * 100) = 2.
  float m = n > 0 ? sum / (static_cast<float>(n) * 100.0f) : 0.0f;
  // A NaN or infinite percent must not turn into a score.
  if (!std::isfinite(m)) throw OqError::other("non-finite interior entropy of a neural classification");
  // A result without a displayed extension, or with one outside a non-empty set, is scaled and
  // shifted: 0 becomes 0.35 and 2 becomes 2.85. A missing or empty set adds no such penalty.
  if (!displayed_ext) return m * 1.25f + 0.35f;
  if (extensions && !extensions->empty() && extensions->count(*displayed_ext) == 0) return m * 1.25f + 0.35f;
  return m;
}

float Output::internal_entropy() const {
  if (auto n = naive()) return n->internal_entropy();
  if (auto p = pca()) {
    if (p->result.empty()) throw OqError::other("neural classification without any class");
    // The front entry is the top class only because classify_blob sorts by descending percentage.
    float top = p->result.front().second;
    if (!std::isfinite(top)) return 0.0f;
    if (!p->displayed_ext) return 0.35f;
    if (!p->extensions || p->extensions->empty()) return 0.0f;
    return p->extensions->count(*p->displayed_ext) ? 0.0f : 0.35f;
  }
  // Throwing and catching on the spot gives rethrow_with_context a handled exception to nest as
  // the cause.
  try {
    throw OqError::unknown_classification();
  } catch (const OqError&) {
    rethrow_with_context("Unknown classifier: " + debug());
  }
}

// Both sides must hold the same kind of result. Two Unknown outputs match neither pair and also
// end in the mismatch error.
float Output::interior_entropy(const Output& other) const {
  auto a_n = naive();
  auto b_n = other.naive();
  if (a_n && b_n) return a_n->interior_entropy(*b_n);
  auto a_p = pca();
  auto b_p = other.pca();
  if (a_p && b_p) return a_p->interior_entropy(*b_p);
  throw OqError::classification_mismatch(std::string(to_name()), std::string(other.to_name()));
}

}  // namespace quorv::ai
