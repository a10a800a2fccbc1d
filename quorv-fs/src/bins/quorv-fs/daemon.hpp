// The daemon's command line and environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_version.hpp"

namespace quorv::fs::daemon {

inline constexpr std::string_view kUsage = "usage: quorv-fs [-o options] <datastore> <mountpoint>";
inline constexpr std::string_view kVersion = kProgramVersion;

// The two banner lines, each ending in a line break.
std::string banner();

struct Settings {
  std::filesystem::path lib_dir;      // QUORV_LIB_DIR, default /usr/lib/quorv
  std::filesystem::path sysconf_dir;  // QUORV_SYSCONF_DIR, default /etc/quorv
  std::filesystem::path data_dir;     // QUORV_DATA_DIR, default /var/lib/quorv
  std::filesystem::path log_dir;      // QUORV_LOG_DIR, default /var/log/quorv

  static Settings from_environment();
};

// An environment value, or `fallback` when it is unset or not valid UTF-8.
std::string env_or(const char* name, std::string_view fallback);

struct Command {
  std::optional<std::string> options;
  std::string datastore;
  std::string mountpoint;
};

// The mount words of a 3- or 5-word command line (the program name counts); nullopt for any other count.
// In the 5-word form the second word is not examined.
std::optional<Command> parse_words(const std::vector<std::string>& words);

}  // namespace quorv::fs::daemon
