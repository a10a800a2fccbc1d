// The dispatcher of quorv: parses the command line, runs the chosen command or an external
// sub-command `quorv-<word>` found on PATH, reports the outcome and gives the exit status.
#pragma once

#include <string>
#include <vector>

namespace quorv::vey::cli {

// args[0] is the program. Returns the process's exit status.
int cli(const std::vector<std::string>& args);

}  // namespace quorv::vey::cli
