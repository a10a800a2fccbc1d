/*
 * Forwards run() to whichever command record the variant op holds.
 */
#include "quorv/src/vey/config/cli/operation.hpp"

namespace quorv::vey::config::cli {

void Operation::run() {
  std::visit([](auto& command) { command.run(); }, op);
}

}  // namespace quorv::vey::config::cli
