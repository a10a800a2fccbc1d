// The restore copier: copies files from a mounted checkpoint into the live tree of a protected file
// system, several at a time.
//
// Safety: the source is opened beneath the checkpoint root without following any link and must be a
// regular file; the destination is reached component by component beneath its root without following
// links (missing directories are created with the checkpoint's mode and owner), written to a temporary
// name of a fixed length beside the file (so any name the file system accepts can be restored), given
// the source's mode, owner and times, synced, and renamed over the file. The result is read back and
// compared with the source. Absolute paths and ".." are refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-fs/src/quorv/consts.hpp"

namespace quorv::vey::recover {

// Names of the copier's temporary files begin with this; a checkpoint may hold one, and such a name is
// never restored.
inline constexpr std::string_view kTempPrefix = quorv::fs::RESTORE_TEMP_PREFIX;

enum class CopyResult {
  Restored,   // copied and verified
  Unchanged,  // the destination already held the same bytes
  Skipped,    // not a regular file in the checkpoint (or missing there)
  Failed,
};

struct CopyReport {
  std::filesystem::path path;
  CopyResult result = CopyResult::Failed;
  std::string reason;  // for Skipped and Failed
};

struct CopyOptions {
  unsigned threads = 4;
  // Called after each file, from the copying threads.
  std::function<void()> on_done;
  // Called from the copying threads with each temporary file (relative to the destination root) before
  // it is created; when it throws, that file fails and nothing is created.
  std::function<void(const std::filesystem::path&)> on_temp;
  // Asked between files and between chunks of a file; once it answers true the copy stops, and the
  // files not finished fail (their temporary files removed).
  std::function<bool()> stop;
};

// A file to copy: its path below the source root, and the path below the destination root it goes to.
struct CopyPair {
  std::filesystem::path source;
  std::filesystem::path target;
};

// Copies each pair's source below `source_root` to its target below `destination_root`. Answers one
// report per pair (naming the target), in the order of `pairs`. Never throws for a single file; its
// failure is in its report.
std::vector<CopyReport> copy_files(const std::filesystem::path& source_root,
                                   const std::filesystem::path& destination_root, const std::vector<CopyPair>& pairs,
                                   const CopyOptions& options);
// The same, each path copied to the same relative path.
std::vector<CopyReport> copy_files(const std::filesystem::path& source_root,
                                   const std::filesystem::path& destination_root,
                                   const std::vector<std::filesystem::path>& paths, const CopyOptions& options);

// True when `rel_a` beneath `root_a` and `rel_b` beneath `root_b` are regular files that hold the same
// bytes (both reached as open_beneath reaches them). Throws std::runtime_error when one cannot be read.
bool same_file_bytes(const std::filesystem::path& root_a, const std::filesystem::path& rel_a,
                     const std::filesystem::path& root_b, const std::filesystem::path& rel_b);

// True when `path` is relative, not empty, and has no ".." component.
bool is_safe_relative(const std::filesystem::path& path);

// Opens `rel` beneath the directory `root_fd` without following links (openat2, RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS). Answers the descriptor or -1 with errno set.
int open_beneath(int root_fd, const std::filesystem::path& rel, int flags, unsigned mode = 0);

}  // namespace quorv::vey::recover
