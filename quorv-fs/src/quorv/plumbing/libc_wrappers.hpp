// The shared error-event text, the owning descriptor, and resolution of store paths beneath the store root
// without following symbolic links: every access to the store goes through StoreFs (or a descriptor it
// answered), never through a path of the store handed to the C library.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::fs {

// "<system text> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error(int errno_value);
// Double-quoted debug form of a path or text: "\"/a/b\"" with \", \\, \n, \t, \r and \u{..} escapes; bytes
// that are not UTF-8 are shown as \x.. escapes.
std::string quote_debug(std::string_view text);
inline std::string quote_path(const std::filesystem::path& p) { return quote_debug(std::string_view(p.native())); }

// The parent directory of a store object, opened beneath the store root, and the object's last component
// ("." for the root itself).
struct ParentDir {
  UniqueFd fd;
  std::string name;
};

// The store root, held open. Every lookup stays beneath it and follows no symbolic link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); the *at calls on a ParentDir use O_NOFOLLOW / AT_SYMLINK_NOFOLLOW.
class StoreFs {
 public:
  StoreFs() = default;
  // Throws QuorvFSException (Io) when the root cannot be opened.
  explicit StoreFs(const std::filesystem::path& root);
  // Over a descriptor of the root (O_PATH will do), taken over.
  explicit StoreFs(UniqueFd root) : root_(std::move(root)) {}
  int root_fd() const { return root_.get(); }

  // `path` is a FUSE path ("/" the root, "/a/b" below it).
  Res<ParentDir> parent(std::string_view path) const;
  // Opens the object itself beneath the root with `flags` (O_NOFOLLOW added; O_PATH allowed).
  Res<UniqueFd> open(std::string_view path, int flags, mode_t mode = 0) const;
  Res<struct stat> lstat(std::string_view path) const;

 private:
  UniqueFd root_;
};

}  // namespace quorv::fs
