#include "quorv/src/vey/fs/cli/mount.hpp"

#include "quorv/src/vey/cli/utils.hpp"
#include "quorv/src/vey/util/text.hpp"

namespace quorv::vey::fs::cli {

void Mount::run() { quorv::vey::cli::utils::not_available("filesystem mount"); }

std::string debug(const Umount& umount) { return "Umount { target: " + util::debug_quote_path(umount.target) + " }"; }

}  // namespace quorv::vey::fs::cli
