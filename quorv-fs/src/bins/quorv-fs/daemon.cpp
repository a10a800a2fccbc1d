/*
 * Turns the environment and the command line into plain values for the daemon's start, falling
 * back to built-in directories.
 */
#include "quorv-fs/src/bins/quorv-fs/daemon.hpp"

#include <cstdlib>

#include "quorv-fs/src/quorv/records/encoding.hpp"

namespace quorv::fs::daemon {

std::string banner() {
  return "vey Plexic Vorn filesystem (QUORV) version " + std::string(kVersion) +
         "\nProtects the files written below its mount point.\n";
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // The null test must come first, since the value is read as text right after it.
  if (value == nullptr || !is_valid_utf8(value)) return std::string(fallback);
  return value;
}

Settings Settings::from_environment() {
  // Positional initialisers: their order must match the field order of `Settings`.
  return Settings{env_or("QUORV_LIB_DIR", "/usr/lib/quorv"), env_or("QUORV_SYSCONF_DIR", "/etc/quorv"),
                  env_or("QUORV_DATA_DIR", "/var/lib/quorv"), env_or("QUORV_LOG_DIR", "/var/log/quorv")};
}

std::optional<Command> parse_words(const std::vector<std::string>& words) {
  if (words.size() == 3) return Command{std::nullopt, words[1], words[2]};
  // For `quorv-fs -o ro store mnt`, words[2] is "ro", words[3] "store" and words[4] "mnt".
  if (words.size() == 5) return Command{words[2], words[3], words[4]};
  return std::nullopt;
}

}  // namespace quorv::fs::daemon
