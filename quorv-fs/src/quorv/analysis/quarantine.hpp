// Quarantine records: one file "<classifier>.zqf" per suspicious file and classifier, holding the encoded
// Sus, under <store>/.__.quorv./.root/.quarantine/<store-relative path>/. The path's components stand in
// the tree in their tree form (quarantine_component), so no user name can take a record's name, an
// entry set aside ("<entry>;N") or a temporary file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorv-fs/src/quorv/records/records.hpp"

namespace quorv::fs {

// The 64-bit MurmurHash2 for 64-bit platforms (MurmurHash64A).
std::uint64_t murmur_hash64a(const void* data, std::int32_t length, std::uint64_t seed);
std::uint64_t murmur_hash64a(std::string_view bytes, std::uint64_t seed = 0);

// A store-relative path that names a place inside its root: no leading "/", no "." or ".." component,
// not empty. Throws QuorvFSException (Other) otherwise. Returns the path in normal form.
std::filesystem::path checked_relative(std::string_view path);
// A user's file name as it stands in the record tree: as it is, unless it could be taken for one of the
// tree's own names (it begins with "~", holds a ";" or ends in ".zqf"); then "~" + name + "~", or, when
// that is longer than a name may be, "~" + its first 200 bytes + "~" + a 128-bit digest in hex + ";".
// Names as they are never begin with "~", escaped ones end in "~" or ";", so records ("naive.zqf"),
// entries set aside ("<tree name>;N", ending in a digit) and temporary files ("~." …, ending in ".tmp")
// are names no user entry has in the tree.
std::string quarantine_component(std::string_view name);
// checked_relative with every component in its tree form.
std::filesystem::path quarantine_relative(std::string_view path);
// The "/"-separated components of `path` joined into a relative path, empty ones dropped (so "" and "/"
// give an empty path); nothing when a component is "." or "..".
std::optional<std::filesystem::path> joined_components(std::string_view path);

class QuarantineFile {
 public:
  // From a suspicion: path = sus.path.
  explicit QuarantineFile(Sus sus);

  // Reads the record at `record_path`. Throws QuorvFSException: FileNotFound when it is not a regular
  // file (or has no parent), Io on a read failure, Encoding when it does not decode.
  static QuarantineFile load(const std::filesystem::path& record_path);

  // Writes the record below `quarantine_root` unless one exists: the entry directory is created
  // (0700) and the record is written to a temporary file (O_EXCL, 0600), fsynced and linked into place
  // without replacing, so readers never see a partial record. Throws QuorvFSException (Io, Encoding,
  // Other for a path that would leave the root).
  void save(const std::filesystem::path& quarantine_root) const;

  // The record's file below `quarantine_root`: <root>/<path in tree form>/<classifier>.zqf.
  std::filesystem::path record_path(const std::filesystem::path& quarantine_root) const;

  // The suspicion's path; for a loaded record, its directory below the root as the tree names it.
  const std::filesystem::path& dir_path() const noexcept { return path_; }
  std::filesystem::path file_path() const { return std::filesystem::path(sus_.path); }
  std::uint64_t get_dirty_mem_point() const noexcept { return sus_.curr.memory_point; }
  std::uint64_t get_clean_mem_point() const noexcept { return sus_.prev ? sus_.prev->memory_point : 0; }

  const std::string& filename() const noexcept { return filename_; }
  std::uint64_t hash() const noexcept { return hash_; }
  std::uint64_t content_hash() const noexcept { return content_hash_; }
  const Sus& sus() const noexcept { return sus_; }

  // "QuarantineFile { path: …, filename: …, hash: …, content_hash: …, sus: … }"
  std::string debug() const;

 private:
  QuarantineFile() = default;
  std::filesystem::path path_;
  std::string filename_;
  std::uint64_t hash_ = 0;
  std::uint64_t content_hash_ = 0;
  Sus sus_;
};

// The components of `path` after its first component that is exactly ".quarantine"; empty without one.
std::filesystem::path remove_quarantine_prefix(const std::filesystem::path& path);

// The entry of a FUSE path below `quarantine_root` (leading "/" removed, components in tree form). Throws
// like checked_relative.
std::filesystem::path quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path);

// Whether `path` has a quarantine entry.
bool has_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path);

// Moves the entry of `path` aside to "<entry>;N" with the first free N (a name too long for that is set
// aside as "~<head>~<digest>;N"); an existing name is never replaced. Failures are logged; nothing is
// thrown.
void backup_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path);
// The same for the entry at `tree_rel` below the root (names already in tree form). Answers the name it
// was set aside under, or nothing (no such entry, or a logged failure).
std::optional<std::string> backup_tree_entry(const std::filesystem::path& quarantine_root,
                                             const std::filesystem::path& tree_rel);

// After a rename of `old_path` to `new_path`: moves the quarantine entry of the old path to the new one's
// place (an entry already there is moved aside first, also when the old path has none, unless the old
// path is a copy that rectify restores). Answers 0 (also when there is nothing to move) or
// a positive errno, which is logged.
int move_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view old_path,
                          std::string_view new_path);

// For a removed directory: moves the entry of `path` aside (backup_quarantine_entry). Records are never
// deleted; a failed move is logged and the entry stays where it is.
void rmdir_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path);

}  // namespace quorv::fs
