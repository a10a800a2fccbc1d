/*
 * Decides which events pass by comparing an event's level with the directive whose target is the
 * longest prefix of the event's target. add_directive parses one text and stores it, one entry per
 * target; enabled scans that list on each call. A bare level word is stored with an empty target,
 * which is a prefix of every target and so acts as the default. With "info" and "quorv_fs=warn",
 * an info event from "quorv_fs::inner::file" is refused, while one from "audit:quarantine" passes.
 */
#include "quorv-logger/src/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorv::logger {
namespace {

// Reads a level word into `level` (nothing for "off"); false when `word` is no level word.
bool parse_level(std::string_view word, std::optional<Level>& level) {
  // Lower-cased first, so "WARN" and "warn" name the same level.
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, Level> kWords[] = {{"trace", Level::Trace},
                                                                  {"debug", Level::Debug},
                                                                  {"info", Level::Info},
                                                                  {"warn", Level::Warn},
                                                                  {"error", Level::Error}};
  if (lower == "off") {
    level.reset();
    return true;
  }
  for (const auto& [name, value] : kWords) {
    if (lower == name) {
      level = value;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isspace(c) || std::iscntrl(c) || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  });
}

}  // namespace

void Filter::add_directive(std::string_view text) {
  Directive directive;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // The level test comes first, so a target spelled like a level word, such as "error", can only
    // be set in the "target=level" form.
    if (!parse_level(text, directive.most_verbose)) {
      // A bare word that is no level names a target, at every level.
      if (!valid_target(text)) throw FilterParseError(fmt::format("invalid filter directive `{}`", text));
      directive.target = std::string(text);
      directive.most_verbose = Level::Trace;
    }
  } else {
    auto target = text.substr(0, eq);
    auto word = text.substr(eq + 1);
    if (!valid_target(target)) throw FilterParseError(fmt::format("invalid filter directive `{}`", text));
    if (!parse_level(word, directive.most_verbose))
      throw FilterParseError(
          fmt::format("invalid filter directive `{}`: error parsing level filter: expected one of \"off\", \"error\", "
                      "\"warn\", \"info\", \"debug\", \"trace\"",
                      text));
    directive.target = std::string(target);
  }
  // Bad text has thrown before this point, so a failed call leaves the list as it was.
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
    // Stored targets are unique, so two matching prefixes cannot have the same length and the
    // order of the directives does not matter.
    if (!best || directive.target.size() > best->target.size()) best = &directive;
  }
  if (!best || !best->most_verbose) return false;
  return static_cast<int>(level) >= static_cast<int>(*best->most_verbose);
}

}  // namespace quorv::logger
