// Extended attributes, kept by the file system itself in side files inside the hidden area:
// <store>/.__.quorv./.root/.meta/<path>/xattr-v1.bin, holding an XattrMap in the compact encoding.
// The store's own extended attributes are never read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorv-fs/src/quorv/records/encoding.hpp"

namespace quorv::fs {

class Inner;
struct RequestInfo;

namespace xattr {

// The side file of a path lives in the path's side directory. Every component of a user's path that
// begins with "~" gets one more "~" there, so no user name can produce a name that begins with a single
// "~" (like the side file's).
inline constexpr std::string_view kSideFileName = "~xattr-v1.bin";
inline constexpr std::uint32_t kCreate = 1;   // XATTR_CREATE
inline constexpr std::uint32_t kReplace = 2;  // XATTR_REPLACE

// Attribute name (raw bytes) to value (raw bytes).
using XattrMap = std::map<std::string, std::string>;

// u64 count, then per entry: the name as an operating-system string, the value as a byte string.
Bytes encode_map(const XattrMap& map);
// Reads the leading map; trailing bytes are ignored. Throws EncodingError.
XattrMap decode_map(ByteView bytes);

// Directory that holds the side file of a FUSE path ("/" is the metadata directory itself). Empty when
// the path has a "." or ".." component.
std::filesystem::path side_dir(const std::filesystem::path& metadir, std::string_view path);

// Answer of listxattr and getxattr: an errno, the size (the caller asked with size 0) or the data.
struct XattrAnswer {
  int error = 0;               // positive errno; 0 on success
  bool size_only = false;      // the caller asked with size 0: `size` holds the length
  std::uint32_t size = 0;
  std::string data;
};

// Names, each followed by one zero byte. A path without attributes has the empty list. ERANGE when
// `size` is not 0 and the list is longer.
XattrAnswer listxattr(Inner& inner, const RequestInfo& req, const std::string& path, std::uint32_t size);
// ENODATA for a name that is not set; ERANGE when `size` is not 0 and the value is longer.
XattrAnswer getxattr(Inner& inner, const RequestInfo& req, const std::string& path, std::string_view name,
                     std::uint32_t size);
// 0 or a positive errno (ENOENT, EEXIST for kCreate on a set name, ENODATA for kReplace on a missing
// one, EIO). Files and directories alike. The side file is replaced atomically.
int setxattr(Inner& inner, const RequestInfo& req, const std::string& path, std::string_view name,
             std::string_view value, std::uint32_t flags, std::uint32_t position);
// 0 or a positive errno (ENOENT, ENODATA for a name that is not set, EIO).
int removexattr(Inner& inner, const RequestInfo& req, const std::string& path, std::string_view name);

// The attributes of a path: ENODATA when it has no side file or the side file does not decode.
struct XattrRead {
  int error = 0;
  XattrMap map;
};
XattrRead get_file_xattr(Inner& inner, const std::string& path);

// After a successful rename: the side files of `old_path` (and of everything below it) move to
// `new_path`; whatever `new_path` had is dropped. Failures are logged.
void move_xattrs(Inner& inner, const std::string& old_path, const std::string& new_path);
// After a successful unlink or rmdir: the path's side files go with it. Failures are logged.
void drop_xattrs(Inner& inner, const std::string& path);

// The same operations on a metadata directory and a store root (no Inner needed).
XattrAnswer listxattr_at(const std::filesystem::path& metadir, const std::string& path, std::uint32_t size);
XattrAnswer getxattr_at(const std::filesystem::path& metadir, const std::string& path, std::string_view name,
                        std::uint32_t size);
int setxattr_at(const std::filesystem::path& metadir, const std::filesystem::path& real_path,
                const std::string& path, std::string_view name, std::string_view value, std::uint32_t flags);
int removexattr_at(const std::filesystem::path& metadir, const std::filesystem::path& real_path,
                   const std::string& path, std::string_view name);
void move_xattrs_at(const std::filesystem::path& metadir, const std::string& old_path,
                    const std::string& new_path);
void drop_xattrs_at(const std::filesystem::path& metadir, const std::string& path);

}  // namespace xattr
}  // namespace quorv::fs
