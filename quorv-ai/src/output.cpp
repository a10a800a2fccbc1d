/*
 * Renders classification results as debug text and answers extension queries for an Output.
 * Output's methods try naive() and then pca(), each of which is null unless that alternative is
 * held, so falling past both means an unknown result. The debug text of an Output nests that of
 * the record it holds, built from the shared helpers for optional values and lists.
 */
#include "quorv-ai/src/output.hpp"

#include <algorithm>

#include "quorv-ai/src/error.hpp"
#include "quorv-ai/src/label_text.hpp"

namespace quorv::ai {

namespace {

std::string debug_opt(const std::optional<OsString>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}

// Works for both the vector and the set of extensions; the caller picks the brackets, giving ["a",
// "b"] or {"a", "b"}.
template <class Range>
std::string debug_list(const Range& items, const char* open, const char* close) {
  std::string out = open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(item);
  }
  return out + close;
}

}  // namespace

// The set drops duplicates, so several classes with the same label count once. Even empty labels
// leave an engaged, empty set, which is distinct from nullopt.
void PCAClassification::fill_extensions(const std::vector<OsString>& labels) {
  extensions = std::set<OsString>(labels.begin(), labels.end());
}

std::string NaiveClassification::debug() const {
  return "NaiveClassification { desc: " + debug_quoted(desc) + ", displayed_ext: " + debug_opt(displayed_ext) +
         ", extensions: " + debug_list(extensions, "[", "]") + ", mime: " + mime.debug() + " }";
}

std::string PCAClassification::debug() const {
  std::string r = "[";
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i) r += ", ";
    r += "(" + std::to_string(result[i].first) + ", " + debug_float(result[i].second) + ")";
  }
  r += "]";
  std::string exts = extensions ? "Some(" + debug_list(*extensions, "{", "}") + ")" : std::string("None");
  return "PCAClassification { scenario: " + std::to_string(scenario) + ", result: " + r +
         ", displayed_ext: " + debug_opt(displayed_ext) + ", extensions: " + exts + " }";
}

std::string_view to_name(Output::Kind kind) noexcept {
  switch (kind) {
    case Output::Kind::Unknown: return "unknown";
    case Output::Kind::Naive: return "naive";
    case Output::Kind::PCA: return "pca";
  }
  return "unknown";
}

// The ai:: qualifier is needed because the member to_name hides the namespace function of the same
// name.
std::string_view Output::to_name() const noexcept { return ai::to_name(kind()); }

std::string Output::debug() const {
  if (auto n = naive()) return "Naive(" + n->debug() + ")";
  if (auto p = pca()) return "PCA(" + p->debug() + ")";
  return "Unknown";
}

std::optional<OsString> Output::display_ext() const {
  if (auto n = naive()) return n->displayed_ext;
  if (auto p = pca()) return p->displayed_ext;
  return std::nullopt;
}

// An empty naive list becomes nullopt, whereas a neural result with an engaged but empty set
// returns an empty vector. Neural extensions come out in the set's sorted order.
std::optional<std::vector<OsString>> Output::anticipated_exts() const {
  if (auto n = naive()) {
    if (n->extensions.empty()) return std::nullopt;
    return n->extensions;
  }
  if (auto p = pca()) {
    if (!p->extensions) return std::nullopt;
    return std::vector<OsString>(p->extensions->begin(), p->extensions->end());
  }
  return std::nullopt;
}

}  // namespace quorv::ai
