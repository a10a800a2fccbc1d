/*
 * Reads tag and scenario label lists from JSON and looks labels up in them. load reads a file's
 * text, has parse check and convert it, and reports a JSON failure as a nested project error;
 * get_label finds its list through scenario_labels. Scenario numbers are matched as decimal text,
 * so the keys must be spelled as std::to_string spells them.
 */
#include "quorv-ai/src/engines/pca/labels.hpp"

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quorv-ai/src/error.hpp"
#include "quorv-ai/src/output.hpp"

namespace quorv::ai {

using nlohmann::json;

Labels Labels::parse(const std::string& text) {
  // Top-level keys may appear once each.
  std::set<std::string> seen;
  // Checked while parsing, because the finished object keeps only one of two equal keys; depth 1
  // limits this to the outermost object's keys.
  json::parser_callback_t cb = [&seen](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if ((key == "tags" || key == "scenarios") && !seen.insert(key).second) {
        throw json::other_error::create(501, "duplicate field `" + key + "`", &parsed);
      }
    }
    return true;
  };
  json doc = json::parse(text, cb);
  if (!doc.is_object()) throw json::type_error::create(302, "labels are not a JSON object", &doc);
  Labels labels;
  if (!doc.contains("tags")) throw json::out_of_range::create(403, "missing field `tags`", &doc);
  if (!doc.contains("scenarios")) throw json::out_of_range::create(403, "missing field `scenarios`", &doc);
  labels.tags = doc["tags"].get<std::vector<std::string>>();
  const json& sc = doc["scenarios"];
  if (!sc.is_object()) throw json::type_error::create(302, "`scenarios` is not an object", &sc);
  for (auto it = sc.begin(); it != sc.end(); ++it) {
    labels.scenarios[it.key()] = it.value().get<std::vector<std::string>>();
  }
  return labels;
}

Labels Labels::load(const std::filesystem::path& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      int err = errno ? errno : ENOENT;
      try {
        throw std::system_error(err, std::generic_category(), "cannot open " + path.string());
      } catch (const std::system_error& e) {
        // throw_with_nested keeps the exception being handled, hence the throw and catch of the
        // system_error just above.
        std::throw_with_nested(OqError::io(e.what()));
      }
    }
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  try {
    try {
      return parse(text);
    } catch (const json::exception& e) {
      // The thrown type derives from OqError, so the outer catch receives it and adds the path.
      std::throw_with_nested(OqError::json(e.what()));
    }
  } catch (const OqError&) {
    rethrow_with_context("BUG: Failed to parse model labels: " + path.string());
  }
}

const std::vector<std::string>* Labels::scenario_labels(std::uint8_t scenario) const {
  auto it = scenarios.find(std::to_string(scenario));
  return it == scenarios.end() ? nullptr : &it->second;
}

std::optional<std::string> Labels::get_label(std::uint8_t scenario, std::uint64_t cls) const {
  auto list = scenario_labels(scenario);
  if (!list) return std::nullopt;
  // A list of 3 labels covers classes 0 to 2; class 3 gives the placeholder.
  if (cls >= list->size()) return std::string(UNKNOWN_EXT);
  return (*list)[cls];
}

}  // namespace quorv::ai
