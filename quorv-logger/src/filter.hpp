// Per-subscriber filter: directives "target=level", a bare level word, or a bare target.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-logger/src/event.hpp"

namespace quorv::logger {

class FilterParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Filter {
 public:
  // Adds one directive; throws FilterParseError when it does not parse. A later directive for the same
  // target replaces the earlier one.
  void add_directive(std::string_view directive);

  // The directive with the longest target that is a prefix of `target` decides; none matching: off.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;                 // empty: every target
    std::optional<Level> most_verbose;  // nothing: off
  };
  std::vector<Directive> directives_;
};

}  // namespace quorv::logger
