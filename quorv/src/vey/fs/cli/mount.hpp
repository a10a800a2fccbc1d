// `quorv filesystem mount`, `umount` and `mkfs`: the command-line records of the filesystem group.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  void run() override;
};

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
