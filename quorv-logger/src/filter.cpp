#include "quorv-logger/src/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorv::logger {
namespace {

// A level word ("off" gives nothing inside the optional); not a level word: nullopt outside.
std::optional<std::optional<Level>> level_from_word(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return std::optional<Level>{};
  if (lower == "trace") return std::optional<Level>{Level::Trace};
  if (lower == "debug") return std::optional<Level>{Level::Debug};
  if (lower == "info") return std::optional<Level>{Level::Info};
  if (lower == "warn") return std::optional<Level>{Level::Warn};
  if (lower == "error") return std::optional<Level>{Level::Error};
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isspace(c) || std::iscntrl(c) || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' ||
           c == '}';
  });
}

}  // namespace

void Filter::add_directive(std::string_view text) {
  Directive directive;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = level_from_word(text)) {
      directive.most_verbose = *level;
    } else if (valid_target(text)) {
      directive.target = std::string(text);
      directive.most_verbose = Level::Trace;
    } else {
      throw FilterParseError(fmt::format("invalid filter directive `{}`", text));
    }
  } else {
    auto target = text.substr(0, eq);
    auto word = text.substr(eq + 1);
    if (!valid_target(target)) throw FilterParseError(fmt::format("invalid filter directive `{}`", text));
    auto level = level_from_word(word);
    if (!level)
      throw FilterParseError(fmt::format(
          "invalid filter directive `{}`: error parsing level filter: expected one of \"off\", \"error\", "
          "\"warn\", \"info\", \"debug\", \"trace\"",
          text));
    directive.target = std::string(target);
    directive.most_verbose = *level;
  }
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    if (!best || directive.target.size() > best->target.size()) best = &directive;
  }
  if (!best || !best->most_verbose) return false;
  return static_cast<int>(level) >= static_cast<int>(*best->most_verbose);
}

}  // namespace quorv::logger
