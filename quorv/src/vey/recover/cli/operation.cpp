#include "quorv/src/vey/recover/cli/operation.hpp"

#include "quorv/src/vey/cli/utils.hpp"

namespace quorv::vey::recover::cli {

void Operation::run() { quorv::vey::cli::utils::not_available("rectify"); }

}  // namespace quorv::vey::recover::cli
