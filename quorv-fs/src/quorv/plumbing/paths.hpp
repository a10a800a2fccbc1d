// Store description, the hidden area inside every store and the path set of one mounted file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace quorv::fs {

class InnerSettings;

// Hidden-area constants (relative paths).
inline const std::filesystem::path PREFIX{".__.quorv."};
inline const std::filesystem::path BASEDIR = PREFIX / ".root";
inline const std::filesystem::path METADIR = BASEDIR / ".meta";
inline const std::filesystem::path WORKDIR = BASEDIR / ".workdir";
inline const std::filesystem::path QUARANTINEDIR = BASEDIR / ".quarantine";
inline const std::filesystem::path META_DB_PATH = std::filesystem::path("meta") / "db";
inline const std::filesystem::path LINDRA_MARKER{".lindra"};

// A plain directory used as the store.
struct DefaultBackingStore {
  std::filesystem::path mount_point;
  bool operator==(const DefaultBackingStore&) const = default;
};

// A lindra file system: the block device and the directory it is mounted on (the store root). Its
// checkpoint query (StorageDriver) lives with the analysis side in store_drivers.hpp.
struct LindraStore {
  std::filesystem::path dev_path;
  std::filesystem::path mount_point;
  bool operator==(const LindraStore&) const = default;
};

using StorageType = std::variant<DefaultBackingStore, LindraStore>;

struct BackingStore {
  StorageType storage;

  static BackingStore new_(StorageType storage) { return BackingStore{std::move(storage)}; }
  static BackingStore directory(std::filesystem::path dir) { return new_(DefaultBackingStore{std::move(dir)}); }

  // The store root: the mount point of either kind.
  const std::filesystem::path& root() const;
  // The store path of a FUSE path: one leading "/" removed, joined onto the root.
  std::filesystem::path join(std::string_view path) const;
  // BackingStore { storage: Default(DefaultBackingStore { mount_point: "/srv" }) }
  std::string debug() const;
  bool operator==(const BackingStore&) const = default;
};

// Removes one leading "/" (a path without it stays as it is).
std::string_view strip_root(std::string_view path);

// Lexical cleaning: repeated "/" become one, "." dropped, ".." removes the component before it (and is
// dropped right after the root), trailing "/" dropped, empty becomes ".".
std::string clean_path(std::string_view path);

struct InnerPaths {
  BackingStore store;
  std::filesystem::path mount_point;
  std::filesystem::path lib_dir;
  std::filesystem::path sysconf_dir;
  std::filesystem::path data_dir;
  std::filesystem::path meta_db_path;
  std::filesystem::path basedir;
  std::filesystem::path workdir;
  std::filesystem::path metadir;
  std::filesystem::path quarantine_dir;

  static InnerPaths construct(const InnerSettings& settings);

  // Creates basedir, workdir, metadir, quarantine_dir, data_dir and data_dir/meta (mode 0700, parents as
  // needed, existing ones accepted). Throws QuorvFSException (Io) on the first failure.
  void create_root() const;

  std::filesystem::path real_path(std::string_view path) const { return store.join(path); }
  // The quarantine entry of a FUSE path, its components in the record tree's form (quarantine_component).
  std::filesystem::path quarantine_path(std::string_view path) const;

  // Throws QuorvFSException: Access "Cannot access protected areas" for the hidden root entry and below;
  // Io for the relative-store-root cases.
  void protect_inner_fs(std::string_view path) const;
  // The same rule without an error report: true when the path may be used.
  bool allowed(std::string_view path) const noexcept;
};

}  // namespace quorv::fs
