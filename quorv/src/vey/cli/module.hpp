// The command tree of quorv and its parsed form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quorv/src/vey/config/cli/operation.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/fs/cli/mount.hpp"
#include "quorv/src/vey/recover/cli/operation.hpp"
#include "quorv/src/vey/storage.hpp"

namespace quorv::vey::cli {

using FilesystemOperation = std::variant<fs::cli::Mount, fs::cli::Umount, fs::cli::MKFS>;
using StorageOperation = std::variant<storage::Init, storage::Bind>;
using Subcommand = std::variant<recover::cli::Operation, FilesystemOperation, config::cli::Operation, StorageOperation>;

struct CommandLineWrapper {
  std::uint64_t verbosity = 0;
  Subcommand cmd;
};

// The names of the top-level groups, in order.
const std::vector<std::string>& group_names();

// Parses the whole command line (args[0] is the program). Throws CommandLineError for help and
// version requests and for usage errors; a usage error about a missing sub-command carries the
// help page of the group that lacks it.
CommandLineWrapper parse_command_line(const std::vector<std::string>& args, bool color_stdout, bool color_stderr);

}  // namespace quorv::vey::cli
