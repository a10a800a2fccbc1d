// The file a quarantine entry belongs to now. The record tree follows renames (the file system moves an
// entry with its file), so the entry's place in the tree, not the path written inside its records, says
// which live file it is about; an entry set aside ("<name>;N") belongs to no live file.
#pragma once

#include <filesystem>
#include <optional>

namespace quorv::vey::ai::mem {

enum class EntryPlace {
  Live,      // the file exists in the live store (of whatever type)
  Missing,   // nothing is at the file's path any more
  SetAside,  // the entry was moved aside when its file was replaced or its directory removed
};

struct EntryFile {
  EntryPlace place = EntryPlace::SetAside;
  // Relative to the store root: the file's path (for SetAside, the path the file had); empty when the
  // tree's names cannot be told.
  std::filesystem::path path;
};

// The file of the entry `tree_rel` (relative to the quarantine root, names in their tree form) below
// the live store `live_root`. `hint`, the path named in the entry's records, spares a directory listing
// for names the tree keeps only as a digest; a digest name that no live entry has makes it Missing
// with an empty path.
EntryFile entry_file(const std::filesystem::path& live_root, const std::filesystem::path& tree_rel,
                     const std::optional<std::filesystem::path>& hint);

}  // namespace quorv::vey::ai::mem
