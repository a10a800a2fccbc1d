// The recovery side's read-only view of the quarantine records of a store: which files were found
// suspicious, by which classifier, and at which checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorv-fs/src/quorv/analysis/quarantine.hpp"

namespace quorv::vey::ai::mem {

class Quarantine {
 public:
  // (record's path below the quarantine root, classifier name)
  using Key = std::pair<std::filesystem::path, std::string>;

  // Reads every record file below `dir` (directories depth first, in listing order; links never
  // followed). An entry that is not a record (a link, a temporary record file, a file that does not
  // load, a directory that cannot be listed) is named on standard error and in an error event, and left
  // out. Only `dir` itself failing to list throws (Error::io; the view is then unchanged). Lists of a
  // checkpoint replace earlier ones.
  Quarantine& load_from_inner(const std::filesystem::path& dir);

  bool is_dirty_mem(std::uint64_t cno) const { return dirty_mem_.contains(cno); }
  // The records whose suspicious classification was taken at `cno`, in load order; nothing when the
  // checkpoint has none.
  std::optional<std::vector<quorv::fs::QuarantineFile>> get_quarantine_files(std::uint64_t cno) const;

  const std::map<Key, quorv::fs::QuarantineFile>& files() const { return files_; }
  const std::map<std::uint64_t, std::vector<Key>>& dirty_mem() const { return dirty_mem_; }

 private:
  std::map<Key, quorv::fs::QuarantineFile> files_;
  std::map<std::uint64_t, std::vector<Key>> dirty_mem_;
};

}  // namespace quorv::vey::ai::mem
