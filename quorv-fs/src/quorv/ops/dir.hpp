// Directory operations: opendir, readdir, mkdir, rmdir, fsyncdir, releasedir.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-fs/src/quorv/ops/file.hpp"

namespace quorv::fs {

struct DirEntry {
  std::string name;  // raw bytes
  FileKind kind;
  std::uint64_t ino = 0;  // the store's inode number
};

// An open directory stream of the store; closed by releasedir (or when dropped).
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream();
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }
  // Closes the stream; answers 0 or errno.
  int close();

 private:
  DIR* dir_;
};

namespace ops {

Res<std::unique_ptr<DirStream>> opendir(Inner& inner, const Caller& caller, std::string_view path, int flags);
// Null stream: EINVAL.
Res<std::vector<DirEntry>> readdir(Inner& inner, const Caller& caller, std::string_view path, DirStream* stream);
Res<Entry> mkdir(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name,
                 std::uint32_t mode);
Status rmdir(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name);
Status fsyncdir(Inner& inner, const Caller& caller, std::string_view path, DirStream* stream, bool datasync);
Status releasedir(std::unique_ptr<DirStream> stream);

}  // namespace ops
}  // namespace quorv::fs
