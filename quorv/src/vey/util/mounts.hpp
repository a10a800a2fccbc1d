// Mount-table and tree-difference utilities shared by the mount command and recovery: the by-source name
// of a store, lookups from a path to the mount source of its mount (and to a protected file system's
// store device), and the list of what a mounted checkpoint holds that the live store has lost.
//
// Lookups and get_file_diff_in fail by throwing an error report: an exception whose message says what
// failed, with the command-line Error (QUORVNotFound or Any) nested as its cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorv-logger/src/mount_field.hpp"

namespace quorv::vey::util {

// "by-source/<name>": leading "quorv:" markers, then leading "/" removed, the other "/" become "_".
std::filesystem::path as_by_source(std::string_view source);

// Why a by-source name cannot name a directory (empty, "." or ".."), or nullopt when it can.
std::optional<std::string> by_source_problem(const std::filesystem::path& by_source);

// One entry of /proc/self/mountinfo, escapes (\040 and the like) decoded.
struct MountEntry {
  std::filesystem::path mount_point;
  std::string fs_type;
  std::optional<std::string> source;  // absent when the table says "none"
};

using quorv::text::unescape_mount_field;
// Parses one mountinfo line; nullopt for a line without the fields it needs.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);
// The mount table of this process, in table order. Throws std::system_error when it cannot be read.
std::vector<MountEntry> read_mount_table(const std::filesystem::path& table = "/proc/self/mountinfo");

// The mount point of the mount holding `path`: the highest of the path (links resolved) and its
// ancestors on the same device. Nothing when the path does not exist or an ancestor cannot be examined.
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path);
// The source of the first mount at exactly `mount_point`.
std::string mount_point_to_dev(const std::filesystem::path& mount_point);
// The source of the mount holding `path` (links resolved; the path must exist).
std::string path_to_blockdev(const std::filesystem::path& path);
// The store device below a protected file system: its mount source without the one leading "quorv:".
std::string get_lindra_dev(const std::filesystem::path& path);

// Relative paths compared component by component: "a//b", "a/./b" and "a/b/" are all "a/b".
std::string path_key(const std::filesystem::path& path);
struct PathKeyHash {
  std::size_t operator()(const std::filesystem::path& path) const;
};
struct PathKeyEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};
using PathSet = std::unordered_set<std::filesystem::path, PathKeyHash, PathKeyEqual>;
using SkipMap = std::unordered_map<std::filesystem::path, std::uint64_t, PathKeyHash, PathKeyEqual>;

// Adds to `diff` every entry below `mem` (outside the hidden area, links not followed) whose relative path
// no longer resolves below `live` and which `skip` does not name. Only fails when either is not a directory.
void get_file_diff_in(const std::filesystem::path& live, const std::filesystem::path& mem, PathSet& diff,
                      const SkipMap* skip = nullptr);

// Every entry below `dir` (outside the hidden area, links not followed), relative to it; with
// `resolving_only` only those that resolve (links followed).
PathSet list_tree(const std::filesystem::path& dir, bool resolving_only = true);

}  // namespace quorv::vey::util
