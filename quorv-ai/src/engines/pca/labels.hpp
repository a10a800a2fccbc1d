// Class labels of the neural models, per scenario ("labels.json").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorv::ai {

struct Labels {
  std::vector<std::string> tags;
  std::map<std::string, std::vector<std::string>> scenarios;  // scenario number in decimal -> labels

  // Throws: an I/O error report, or Json under "BUG: Failed to parse model labels: <path>".
  static Labels load(const std::filesystem::path& path);
  // Parses the file's text; throws nlohmann::json exceptions on malformed content.
  static Labels parse(const std::string& text);

  // The scenario's label list; nothing when the scenario has no entry.
  const std::vector<std::string>* scenario_labels(std::uint8_t scenario) const;
  // Label of a class; nothing when the scenario has no entry; "???" for a class beyond the list.
  std::optional<std::string> get_label(std::uint8_t scenario, std::uint64_t cls) const;
};

}  // namespace quorv::ai
