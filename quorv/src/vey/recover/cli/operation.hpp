// `quorv rectify`: the command-line record of the family.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "quorv/src/vey/cli/runnable.hpp"

namespace quorv::vey::recover::cli {

struct ShowOptions {
  bool all = false;
  bool long_ = false;
  bool verbose = false;
};

struct Now {
  std::filesystem::path path;  // the path of the Operation
  std::optional<std::uint64_t> depth;
  bool verbose = false;
  bool dry_run = false;
};
struct From {
  std::filesystem::path path;
};
struct Stores {
  bool porcelain = false;
};
struct Show {};
struct Memory {
  std::string vorn_id;
  std::filesystem::path path;
};
struct MarkPristine {};

using SubOperation = std::variant<Now, From, Stores, Show, Memory, MarkPristine>;

struct Operation : quorv::vey::cli::Runnable {
  std::filesystem::path path;
  ShowOptions show;
  std::optional<SubOperation> sub;  // absent when no sub-command was given
  void run() override;
};

}  // namespace quorv::vey::recover::cli
