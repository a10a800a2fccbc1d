// `quorv config`: the command-line record of the group and its four commands.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "quorv/src/vey/cli/runnable.hpp"

namespace quorv::vey::config::cli {

// Downloads QUORV_INIT_URL into /tmp/quorv.sh (upgrade.cpp). `channel` is accepted and not used.
struct Upgrade {
  std::optional<std::string> channel;
  void run();
};
// Asks the update service for the newest version of the channel (upgradeable.cpp).
struct Upgradeable {
  std::optional<std::string> channel;
  void run();
};
// Builds and installs the kernel module from <lib>/lindra-kmod with make (kernel.cpp).
struct Kernel {
  std::optional<std::string> kernel_version;
  void run();
};
// Prints the build record and the executable's build-id (build_info.cpp).
struct BuildInfo {
  void run();
};

struct Operation : quorv::vey::cli::Runnable {
  std::variant<Upgrade, Upgradeable, Kernel, BuildInfo> op;
  void run() override;
};

}  // namespace quorv::vey::config::cli
