// Semantic versions (major.minor.patch[-pre-release][+build]) and their order: numbers first, then a
// pre-release below its release, pre-release identifiers numeric by value and below alphanumeric ones,
// a shorter identifier list below a longer one it begins, then build metadata (none below some).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::vey::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // The whole text must be one version: no white space, no leading "v", no leading zeros in numbers.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace quorv::vey::config
