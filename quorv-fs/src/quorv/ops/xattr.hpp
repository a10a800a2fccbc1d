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

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"

namespace quorv::fs {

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

// A value or a name list as the caller asked for it: the bytes, or only their length (`size`) when it
// asked with size 0.
struct XattrBytes {
  bool size_only = false;
  std::uint32_t size = 0;
  std::string data;
};

// After a successful rename: the side files of `old_path` (and of everything below it) move to
// `new_path`; whatever `new_path` had is dropped. Failures are logged.
void move_xattrs(Inner& inner, const std::string& old_path, const std::string& new_path);
// After a successful unlink or rmdir: the path's side files go with it. Failures are logged.
void drop_xattrs(Inner& inner, const std::string& path);

// The operations on a metadata directory and a store root. Errors: listxattr ERANGE when `size` is not 0
// and the list is longer (a path without attributes has the empty list); getxattr ENODATA for a name that
// is not set, ERANGE as listxattr; setxattr ENOENT, EEXIST for kCreate on a set name, ENODATA for
// kReplace on a missing one, EIO (the side file is replaced atomically); removexattr ENOENT, ENODATA for
// a name that is not set, EIO.
Res<XattrBytes> listxattr_at(const std::filesystem::path& metadir, const std::string& path, std::uint32_t size);
Res<XattrBytes> getxattr_at(const std::filesystem::path& metadir, const std::string& path, std::string_view name,
                            std::uint32_t size);
Status setxattr_at(const std::filesystem::path& metadir, const std::filesystem::path& real_path,
                   const std::string& path, std::string_view name, std::string_view value, std::uint32_t flags);
Status removexattr_at(const std::filesystem::path& metadir, const std::filesystem::path& real_path,
                      const std::string& path, std::string_view name);
void move_xattrs_at(const std::filesystem::path& metadir, const std::string& old_path, const std::string& new_path);
void drop_xattrs_at(const std::filesystem::path& metadir, const std::string& path);

}  // namespace xattr

namespace ops {

// The extended-attribute operations of the mounted file system. Files and directories alike; `object`
// (file.hpp) is the node's store object, which the access checks read. Errors as the *_at functions
// above, and the access checks' (EACCES, EPERM; ENODATA for a name the caller may not read).
Res<xattr::XattrBytes> listxattr(Inner& inner, const Caller& caller, std::string_view path, std::uint32_t size);
Res<xattr::XattrBytes> getxattr(Inner& inner, const Caller& caller, std::string_view path, std::string_view name,
                                std::uint32_t size, int object = kByPath);
Status setxattr(Inner& inner, const Caller& caller, std::string_view path, std::string_view name,
                std::string_view value, std::uint32_t flags, int object = kByPath);
Status removexattr(Inner& inner, const Caller& caller, std::string_view path, std::string_view name,
                   int object = kByPath);

}  // namespace ops
}  // namespace quorv::fs
