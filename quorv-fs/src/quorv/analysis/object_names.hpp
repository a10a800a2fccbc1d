// The names a store object has now. A task that classifies a released handle's file works on the object
// itself; its records go to a name that still leads to that object, which may not be the name the
// handle was opened by (that name was removed, or renamed behind the mount).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"

namespace quorv::fs {

// Whether the FUSE path `path` names the object `object` (device and inode), without following a link.
bool names_object(const StoreFs& store, std::string_view path, const struct stat& object);

// A FUSE path naming `object`, for a caller that found `hint` no longer does (names_object): a name in
// the directory of `hint`, else one found by walking the whole store (the hidden area and other devices
// left out). Nothing when the object has no name in the store.
std::optional<std::string> find_object_name(const StoreFs& store, const struct stat& object, std::string_view hint);

// Puts every name of the store's files that have several links into the names index (one walk of the
// store, the hidden area and other devices left out): for a database made before the index existed.
void index_linked_files(const StoreFs& store, MetaDb& db);

}  // namespace quorv::fs
