// Files the file system writes for itself inside the hidden area: directories walked beneath a root
// without following links, records created whole or not at all, side files replaced atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::fs {

// Opens `root` (created 0700 with its parents when `create`), then each component of `rel` beneath it
// without following symbolic links, creating missing ones 0700 when `create`. Throws QuorvFSException
// (Io, with the system error nested).
UniqueFd open_dir_tree(const std::filesystem::path& root, const std::filesystem::path& rel, bool create);
// Same; answers -errno instead of throwing (the descriptor is invalid then).
UniqueFd try_open_dir_tree(const std::filesystem::path& root, const std::filesystem::path& rel, bool create,
                           int* error);

// Whether nothing is at `path`: one stat of the whole path answers ENOENT or ENOTDIR. A cheap test before
// a walk with descriptors: nothing the walk (which follows no link) could find is taken for absent, and
// a path the stat cannot judge (too long, unreadable) is not absent.
bool surely_absent(const std::filesystem::path& path);

enum class WriteNew { Written, Exists };
// Creates `name` in `dirfd` holding exactly `data`, mode 0600, unless something exists there already.
// The bytes are written to an unnamed (or temporary) file, fsynced and linked into place without
// replacing, so the name never shows a partial file. Throws QuorvFSException (Io).
WriteNew write_new_file_at(int dirfd, const std::string& name, const void* data, std::size_t size);

// Replaces `name` in `dirfd` with exactly `data` (mode 0600): temporary file, fsync, rename, fsync of
// the directory. Answers 0 or a positive errno.
int replace_file_at(int dirfd, const std::string& name, const void* data, std::size_t size);

// Reads a regular file (not following a final link). Throws std::system_error.
std::string read_whole_file(const std::filesystem::path& path);
// Reads `name` in `dirfd`: 0 and the bytes, or a positive errno (ENOENT when absent).
int read_file_at(int dirfd, const std::string& name, std::string* out);

// "Os { code: 2, message: \"No such file or directory\" }"
std::string io_error_debug(int errno_value);
// Double-quoted with \" \\ \n \t \r escapes and \x.. for control bytes.
std::string debug_quoted(std::string_view text);

}  // namespace quorv::fs
