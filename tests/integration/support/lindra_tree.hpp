// A comparable picture of a directory tree (types, modes, owners, link counts, content), used by the
// lindra tests to compare a checkpoint with the tree it was taken from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace quorv::test {

struct TreeEntry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  std::int64_t mtime_ns = 0;
  std::string content;  // file content or link target
  bool operator==(const TreeEntry&) const = default;
};

using TreePicture = std::map<std::string, TreeEntry>;  // relative path -> entry

TreePicture picture_of(const std::string& root);
void PrintTo(const TreeEntry& e, std::ostream* os);

}  // namespace quorv::test
