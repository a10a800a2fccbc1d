// "$NAME" and "${NAME}" placeholders in paths.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorv::logger {

using Substitutions = std::map<std::string, std::string>;

// Replaces each placeholder whose name has an entry; others stay as written. Values are not expanded again.
std::string expand_placeholders(std::string_view text, const Substitutions& values);

// The name of the first placeholder in `text`, if any.
std::optional<std::string> first_placeholder(std::string_view text);

}  // namespace quorv::logger
