// `quorv filesystem mount`, `umount` and `mkfs`: the command-line records of the filesystem group.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorv-logger/src/logger.hpp"
#include "quorv/src/vey/cli/runnable.hpp"

namespace quorv::vey::fs::cli {

struct Mount : quorv::vey::cli::Runnable {
  std::vector<std::string> opts;  // the -o values split at commas, in command-line order
  std::string source;
  std::filesystem::path mount_point;
  bool log = false;
  std::optional<std::string> source_driver;
  std::optional<std::string> storage_driver;
  bool dac = false;
  bool use_unstable = false;

  // Mounts the protected file system over the lindra store `source` as a daemon. Returns once the daemon
  // serves `mount_point`; throws the Error that kept it from doing so (nothing is left bound or mounted).
  void run() override;

  // QUORV:/dev/sdb1 mounted on /mnt/p with options [fsname=quorv:/dev/sdb1, default_permissions]; logging: off
  std::string display() const;
};

// The logger of the mount command, built (not started) from the logger configuration file with the
// substitutions PID, QUORV_ROOT, LOG_DIR and BY_SOURCE_DIR. Throws the logger's error.
quorv::logger::Logger enable_fs_logging(const std::filesystem::path& by_source);

struct Umount {
  std::filesystem::path target;
};

enum class Backend { Flat, KeyValue };

struct MKFS {
  std::filesystem::path target;
  std::optional<Backend> backend;  // absent without -D
  std::optional<std::filesystem::path> source;
  std::vector<std::pair<std::string, std::string>> options;
};

// Umount { target: "/mnt/x" }
std::string debug(const Umount& umount);

}  // namespace quorv::vey::fs::cli
