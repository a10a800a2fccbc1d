#include "quorv/src/vey/config/cli/operation.hpp"

#include "quorv/src/vey/cli/utils.hpp"

namespace quorv::vey::config::cli {

void Operation::run() {
  static constexpr const char* kNames[] = {"config upgrade", "config upgradeable", "config kernel", "config build-info"};
  quorv::vey::cli::utils::not_available(kNames[op.index()]);
}

}  // namespace quorv::vey::config::cli
