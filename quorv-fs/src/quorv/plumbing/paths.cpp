/*
 * Derives the paths of one mounted file system from its settings, creates its own directories and
 * decides which FUSE paths may be used. The hidden directories lie below the store root, the
 * metadata database below the data directory. Access checks compare a path in clean relative form
 * with the hidden area, by whole components; protect_inner_fs and allowed share that one decision.
 * Cleaning is purely lexical and does not look at the disk.
 */
#include "quorv-fs/src/quorv/plumbing/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/plumbing/settings.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"

namespace quorv::fs {
namespace {

// `rel` equals `prefix` or lies below it (whole components).
bool begins_with(std::string_view rel, std::string_view prefix) {
  // An empty prefix matches nothing, and back() below needs at least one character.
  if (prefix.empty()) return false;
  if (rel.size() < prefix.size() || rel.compare(0, prefix.size(), prefix) != 0) return false;
  // The character after the prefix decides: "a/b" covers "a/b/c" but not "a/bc".
  return rel.size() == prefix.size() || rel[prefix.size()] == '/' || prefix.back() == '/';
}

std::string clean_native(const std::filesystem::path& p) { return clean_path(p.native()); }

// Answers 0 or a positive errno. It climbs from dir to the nearest existing ancestor, then creates
// what was missing from the top down. With only /a present, /a/b/c collects /a/b/c and /a/b and
// creates them in reverse order. Directories that exist already keep their mode.
int mkdir_all(const std::filesystem::path& dir, mode_t mode) {
  std::string s = dir.native();
  if (s.empty()) return 0;
  struct stat st {};
  if (::stat(s.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::vector<std::string> missing;
  std::filesystem::path cur = dir;
  while (!cur.empty() && ::stat(cur.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    missing.push_back(cur.native());
    auto parent = cur.parent_path();
    if (parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another thread or process may have created the directory since
    // the stat.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace

const std::filesystem::path& BackingStore::root() const {
  // The explicit reference return type matters: a deduced one would copy the path and leave root()
  // returning a dangling reference.
  return std::visit([](const auto& s) -> const std::filesystem::path& { return s.mount_point; }, storage);
}

std::filesystem::path BackingStore::join(std::string_view path) const {
  std::string_view rel = strip_root(path);
  // Joining an empty path would append a trailing slash to the root.
  if (rel.empty()) return root();
  return root() / std::filesystem::path(std::string(rel));
}

std::string BackingStore::debug() const {
  if (const auto* d = std::get_if<DefaultBackingStore>(&storage)) {
    return "BackingStore { storage: Default(DefaultBackingStore { mount_point: " + quote_path(d->mount_point) + " }) }";
  }
  const auto& l = std::get<LindraStore>(storage);
  return "BackingStore { storage: Lindra(LindraStore { dev_path: " + quote_path(l.dev_path) +
         ", mount_point: " + quote_path(l.mount_point) + " }) }";
}

std::string_view strip_root(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::string clean_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes size() so that the last component, possibly empty, also passes through the
  // loop. For "/a/./b//../c/" the loop keeps a, pushes b, pops it at "..", pushes c and ends with
  // "/a/c".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // A kept ".." is not removed by the next one: "../../x" stays as it is, while "/../x"
      // becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(c);
      }
    } else {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

InnerPaths InnerPaths::construct(const InnerSettings& s) {
  InnerPaths p;
  p.store = s.store;
  p.mount_point = s.mount_point;
  p.lib_dir = s.lib_dir;
  p.sysconf_dir = s.sysconf_dir;
  p.data_dir = s.data_dir;
  p.meta_db_path = s.data_dir / META_DB_PATH;
  const auto& root = s.store.root();
  p.basedir = root / BASEDIR;
  p.workdir = root / WORKDIR;
  p.metadir = root / METADIR;
  p.quarantine_dir = root / QUARANTINEDIR;
  return p;
}

void InnerPaths::create_root() const {
  // Explicit modes; the process umask is left alone.
  for (const auto* dir : {&basedir, &workdir, &metadir, &quarantine_dir, &data_dir}) {
    if (int e = mkdir_all(*dir, 0700)) throw QuorvFSException(QuorvFSError::Io, os_error(e));
  }
  if (int e = mkdir_all(meta_db_path.parent_path(), 0700)) {
    throw QuorvFSException(QuorvFSError::Io, os_error(e));
  }
}

std::filesystem::path InnerPaths::quarantine_path(std::string_view path) const {
  std::string_view rel = strip_root(path);
  if (rel.empty()) return quarantine_dir;
  auto joined = joined_components(rel);
  if (!joined) return quarantine_dir / std::filesystem::path(std::string(rel));
  std::filesystem::path out = quarantine_dir;
  for (const auto& comp : *joined) out /= quarantine_component(comp.native());
  return out;
}

namespace {
// Whether clean_path would give `path` back unchanged (the form every FUSE path comes in).
bool is_clean(std::string_view path) {
  if (path == "/") return true;
  std::size_t i = !path.empty() && path.front() == '/' ? 1 : 0;
  for (;;) {
    const std::size_t j = path.find('/', i);
    const std::string_view c = path.substr(i, j == std::string_view::npos ? j : j - i);
    // An empty component comes from a doubled or trailing slash, or from an empty path. A relative
    // path starting with ".." is refused too, which only costs the caller a call to clean_path.
    if (c.empty() || c == "." || c == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// 0 allowed, 1 hidden root, 2.. the store-relative cases.
int protection(const InnerPaths& p, std::string_view path) {
  std::string cleaned;
  if (!is_valid_utf8(path)) {
    cleaned = ".";
  } else if (!is_clean(path)) {
    cleaned = clean_path(path);
  }
  // An empty cleaned string means that path can be used without a copy; clean_path never returns
  // an empty string, so the two cases stay distinct.
  const std::string_view rel = strip_root(cleaned.empty() ? path : std::string_view(cleaned));
  if (begins_with(rel, PREFIX.native())) return 1;
  const std::pair<const std::filesystem::path*, const std::filesystem::path*> rules[] = {
      {&METADIR, &p.metadir}, {&BASEDIR, &p.basedir}, {&WORKDIR, &p.workdir}, {&QUARANTINEDIR, &p.quarantine_dir}};
  int code = 2;
  // With the relative store root "srv", metadir is "srv/.__.quorv./.root/.meta", so the FUSE path
  // "/srv/.__.quorv./.root/.meta/x" answers 2. Codes count up in table order and protect_inner_fs
  // maps them by number, so both must change together.
  for (const auto& [constant, derived] : rules) {
    if (begins_with(rel, constant->native())) return code;
    // `rel` never begins with "/": only a derived path below a relative store root can match.
    if (!derived->is_absolute() && begins_with(rel, clean_native(*derived))) return code;
    ++code;
  }
  return 0;
}
}  // namespace

void InnerPaths::protect_inner_fs(std::string_view path) const {
  switch (protection(*this, path)) {
    case 0: return;
    case 1: throw QuorvFSException(QuorvFSError::Access, "Cannot access protected areas");
    case 2: throw QuorvFSException(QuorvFSError::Io, "Cannot access files in metadir");
    case 3: throw QuorvFSException(QuorvFSError::Io, "Cannot access files in basedir");
    case 4: throw QuorvFSException(QuorvFSError::Io, "Cannot access files in workdir");
    default: throw QuorvFSException(QuorvFSError::Io, "Cannot access files in quarantine");
  }
}

bool InnerPaths::allowed(std::string_view path) const noexcept { return protection(*this, path) == 0; }

}  // namespace quorv::fs
