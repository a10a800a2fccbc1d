// `quorv storage init` and `storage bind`: their command-line records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quorv/src/vey/cli/runnable.hpp"

namespace quorv::vey::storage {

struct Init : cli::Runnable {
  std::string device;
  void run() override;
};

struct Bind {
  std::string device;
  std::filesystem::path mnt;
  std::optional<int> lock;  // the lock file's descriptor once locked

  static Bind make(std::string device, std::filesystem::path mnt);
  Bind& bind();
};

}  // namespace quorv::vey::storage
