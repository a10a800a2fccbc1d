/*
 * Finds which mount holds a path and what its source is, and lists what one directory tree holds
 * that another lacks. Lookups climb from the path while the device number stays the same, then
 * search the mount table for the directory reached; the table is read anew for each search. The
 * tree part walks directories recursively and gathers relative paths in a PathSet, whose hash and
 * equality both rest on path_key.
 */
#include "quorv/src/vey/util/mounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::util {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorv::vey::util";
constexpr std::string_view kWalkTarget = "quorv::vey::util::walkdir";

// Throws an error report: `message` with `cause` nested.
[[noreturn]] void fail(const std::string& message, const Error& cause) {
  try {
    // throw_with_nested stores the exception currently being handled, so the cause has to be
    // thrown and caught first to end up inside the report.
    cause.raise();
  } catch (...) {
    std::throw_with_nested(std::runtime_error(message));
  }
}

[[noreturn]] void not_found(const fs::path& path) {
  fail("Unable to find the mount that holds " + debug_quote_path(path), Error::quorv_not_found(path));
}

}  // namespace

// For /mnt/s/a/b with /mnt/s on device 40 and /mnt on device 8, `top` moves from b to a to s; the
// parent /mnt then differs, and the result is /mnt/s.
std::optional<fs::path> mount_point_of(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return std::nullopt;
  fs::path top = resolved;
  // The root has no relative part and is its own parent, so this condition is what ends the climb
  // there.
  for (fs::path p = resolved; p.has_relative_path();) {
    const fs::path parent = p.parent_path();
    struct stat pst {};
    if (::lstat(parent.c_str(), &pst) != 0) return std::nullopt;
    if (pst.st_dev != st.st_dev) break;
    top = parent;
    p = parent;
  }
  return top;
}

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

fs::path as_by_source(std::string_view source) {
  const std::string& marker = config::consts::QUORV_MARKER();
  while (starts_with(source, marker)) source.remove_prefix(marker.size());
  while (!source.empty() && source.front() == '/') source.remove_prefix(1);
  std::string name(source);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return fs::path("by-source") / name;
}

// as_by_source can produce such names: a source of "/" is stripped to nothing and gives
// "by-source/", whose filename is empty. A name of ".." would lead out to the parent directory.
std::optional<std::string> by_source_problem(const fs::path& by_source) {
  const std::string name = by_source.filename().string();
  if (by_source.parent_path() != "by-source" || name.find('/') != std::string::npos)
    return "the name " + debug_quote_path(by_source) + " leaves by-source/";
  if (name.empty() || name == "." || name == "..")
    return "the source gives the by-source name " + debug_quote_path(by_source) +
           ", which names no directory of its own";
  return std::nullopt;
}

// In "41 28 0:37 / /mnt/s rw shared:5 - lindra /dev/sdb1 rw" the mount point is field 4 and the
// dash is field 7, so the type is field 8 and the source field 9.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    // Without a further space the field runs to the end of the line; runs of spaces yield no empty
    // fields.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  // id parent major:minor root mount-point options [optional...] - type source super-options
  if (fields.size() < 9) return std::nullopt;
  // The number of optional fields varies and may be zero, so the dash is searched for from the
  // first place it can stand.
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  // Also covers a line without a dash, where `dash` has reached fields.size().
  if (dash + 2 >= fields.size()) return std::nullopt;
  MountEntry entry;
  // Decoded only after splitting; a decoded space in a name would otherwise have split the field.
  entry.mount_point = unescape_mount_field(fields[4]);
  entry.fs_type = unescape_mount_field(fields[dash + 1]);
  std::string source = unescape_mount_field(fields[dash + 2]);
  if (source != "none") entry.source = std::move(source);
  return entry;
}

std::vector<MountEntry> read_mount_table(const fs::path& table) {
  std::ifstream in(table);
  // A failed stream open need not set errno, hence the ENOENT fallback.
  if (!in)
    throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(),
                            "Unable to read the mount table " + path_to_string_lossy(table));
  std::vector<MountEntry> entries;
  for (std::string line; std::getline(in, line);) {
    if (auto entry = parse_mountinfo_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string mount_point_to_dev(const fs::path& mount_point) {
  logger::Span span(kTarget, logger::Level::Info, "mount_point_to_dev",
                    {{"mount_point", path_to_string_lossy(mount_point)}});
  for (const MountEntry& entry : read_mount_table()) {
    // The first entry at this mount point decides. If it has no source, later entries are not
    // consulted and the lookup fails.
    if (entry.mount_point != mount_point) continue;
    if (entry.source) return *entry.source;
    break;
  }
  fail("The path is not the root of any mounted device.", Error::quorv_not_found(mount_point));
}

std::string path_to_blockdev(const fs::path& path) {
  const auto mount_point = mount_point_of(path);
  if (!mount_point) not_found(path);
  return mount_point_to_dev(*mount_point);
}

// Exactly one marker is removed, unlike in as_by_source: "quorv:quorv:/dev/sdb1" gives
// "quorv:/dev/sdb1".
std::string get_lindra_dev(const fs::path& path) {
  const std::string source = path_to_blockdev(path);
  const std::string& marker = config::consts::QUORV_MARKER();
  if (!starts_with(source, marker)) {
    fail(debug_quote_path(path) + " is not below a protected file system (its mount source is " + debug_quote(source) +
             ")",
         Error::quorv_not_found(path));
  }
  return source.substr(marker.size());
}

// "/a//./b/" starts the key as "/", skips the empty and "." parts, and ends as "/a/b". A ".." is
// kept as it is, since removing it could name another file when links are involved.
std::string path_key(const fs::path& path) {
  std::string key;
  const std::string text = path.string();
  // Keeps "/a" and "a" apart.
  if (!text.empty() && text.front() == '/') key = "/";
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part(text.data() + at, end - at);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(part);
    }
    at = end + 1;
  }
  return key;
}

// Built from the same key that PathKeyEqual compares, so equal paths hash alike, as the unordered
// containers require.
std::size_t PathKeyHash::operator()(const fs::path& path) const { return std::hash<std::string>()(path_key(path)); }

bool PathKeyEqual::operator()(const fs::path& a, const fs::path& b) const { return path_key(a) == path_key(b); }

namespace {

// Holds references to the caller's paths and result set, so it must not outlive the call that
// builds it.
struct DiffWalk {
  const fs::path& live;
  const fs::path& mem;
  const std::string mem_text;
  PathSet& diff;
  // Null means that nothing is skipped.
  const SkipMap* skip;
  enum class Listing { No, Resolving, All } listing = Listing::No;  // collect entries of `mem` instead

  // False for an entry of the hidden area at the top of the checkpoint.
  bool passes(const fs::path& entry) const {
    const std::string& full = entry.native();
    // A name that is not valid UTF-8 counts as outside the hidden area.
    if (!is_valid_utf8(full)) return true;
    std::string_view rest(full);
    if (!mem_text.empty()) {
      while (starts_with(rest, mem_text)) rest.remove_prefix(mem_text.size());
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string& prefix = quorv::fs::PREFIX.native();
    // `rest` is now relative to the top: below "/m/c", the entry "/m/c/a/x" is tested as "a/x". A
    // rejected directory is not descended into either.
    const bool pass = !starts_with(rest, prefix);
    if constexpr (logger::Level::Trace >= logger::kMaxDeliveredLevel) {
      logger::trace(kWalkTarget,
                    "path: " + debug_quote(rest) + " == " + (pass ? "true" : "false") + " | prefix: " + prefix);
    }
    return pass;
  }

  void compare(const fs::path& rel) const {
    struct stat st {};
    if (listing != Listing::No) {
      if (listing == Listing::All || ::stat((mem / rel).c_str(), &st) == 0) diff.insert(rel);
      return;
    }
    // stat follows links, so a live link whose target is gone counts as lost, as does a path that
    // stat cannot examine for another reason.
    if (::stat((live / rel).c_str(), &st) == 0) return;
    // Only the presence of the key matters here, not the number stored with it.
    if (skip != nullptr && !skip->empty() && skip->count(rel) != 0) return;
    diff.insert(rel);
  }

  // Directories before their contents; unreadable directories and vanished entries are dropped.
  void walk(const fs::path& dir, const fs::path& rel_dir) const {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // An error while advancing ends the loop for this directory alone; what was collected so far
    // stays.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      if (!passes(entry)) continue;
      const fs::path rel = rel_dir / entry.filename();
      compare(rel);
      std::error_code type_ec;
      // symlink_status does not follow links, so a link to a directory is recorded but not
      // entered. This keeps the walk inside the tree and free of link cycles.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) walk(entry, rel);
    }
  }
};

}  // namespace

void get_file_diff_in(const fs::path& live, const fs::path& mem, PathSet& diff, const SkipMap* skip) {
  std::error_code ec;
  if (!fs::is_directory(live, ec) || !fs::is_directory(mem, ec)) {
    fail("Can only calculate file differences between directories",
         Error::any("Can only calculate file differences between directories"));
  }
  // The walk covers `mem`, so entries that exist only in `live` are not reported. Relative paths
  // grow from the empty path.
  DiffWalk{live, mem, mem.native(), diff, skip}.walk(mem, fs::path());
}

// `dir` serves as both trees, since listing does not consult the live side. A missing or
// unreadable directory gives an empty set.
PathSet list_tree(const fs::path& dir, bool resolving_only) {
  PathSet out;
  DiffWalk{dir, dir, dir.native(), out, nullptr, resolving_only ? DiffWalk::Listing::Resolving : DiffWalk::Listing::All}
      .walk(dir, fs::path());
  return out;
}

}  // namespace quorv::vey::util
