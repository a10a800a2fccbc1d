// `quorv config`: the command-line record of the group.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "quorv/src/vey/cli/runnable.hpp"

namespace quorv::vey::config::cli {

struct Upgrade {
  std::optional<std::string> channel;
};
struct Upgradeable {
  std::optional<std::string> channel;
};
struct Kernel {
  std::optional<std::string> kernel_version;
};
struct BuildInfo {};

struct Operation : quorv::vey::cli::Runnable {
  std::variant<Upgrade, Upgradeable, Kernel, BuildInfo> op;
  void run() override;
};

}  // namespace quorv::vey::config::cli
