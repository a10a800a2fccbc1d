/*
 * Stores extended attributes as one encoded map per path, in a side directory that mirrors the
 * FUSE path below the metadata directory. Get, set and remove first ask dac::Checks and then call
 * the *_at functions, which work on the metadata directory alone. Changes go through rewrite,
 * which locks the path's stripe, decodes the old map, applies the change and replaces the file
 * atomically. Readers take no lock, because the atomic replacement shows them either the old file
 * or the new one. Renames and deletions move or remove whole side directories, so the attributes
 * of everything below a directory go along.
 */
#include "quorv-fs/src/quorv/ops/xattr.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>

#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/ops/dac.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs::xattr {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::inner::xattr";
const std::string kSideFile{kSideFileName};

// Least significant byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02
// 01. Reader::u32 and Reader::u64 depend on this order.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A cursor over encoded bytes that it does not own. `pos` never passes the end, because each read
// checks left() before it advances; left() relies on that, since its subtraction is unsigned.
struct Reader {
  ByteView in;
  std::size_t pos = 0;
  std::size_t left() const { return in.size() - pos; }
  std::uint64_t u64() {
    if (left() < 8) throw EncodingError("unexpected end of input");
    std::uint64_t v = 0;
    // Starts with the highest byte, so that the first byte of the input ends up lowest in the
    // value.
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[pos + static_cast<std::size_t>(i)];
    pos += 8;
    return v;
  }
  std::uint32_t u32() {
    if (left() < 4) throw EncodingError("unexpected end of input");
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[pos + static_cast<std::size_t>(i)];
    pos += 4;
    return v;
  }
  std::string bytes() {
    std::uint64_t n = u64();
    // The length is compared as a 64-bit number before it is narrowed or added to `pos`, so a huge
    // length cannot wrap around and pass.
    if (n > left()) throw EncodingError("unexpected end of input: length exceeds the bytes left");
    std::string s(reinterpret_cast<const char*>(in.data() + pos), static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
};

// The side directory of a FUSE path relative to the metadata directory: empty for "/", nothing for a
// path with a "." or ".." component or a NUL byte.
std::optional<std::filesystem::path> side_rel(std::string_view path) {
  // A NUL would cut the path short once it is handed to a system call as a C string, and the
  // attributes would land on another path.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto joined = joined_components(path);
  if (!joined) return std::nullopt;
  std::filesystem::path out;
  // "a/~b" becomes "a/~~b", and a user's file called "~xattr-v1.bin" becomes "~~xattr-v1.bin",
  // which keeps it apart from the side file. Names without a leading "~" stay as they are.
  for (const auto& comp : *joined) out /= comp.native().front() == '~' ? "~" + comp.native() : comp.native();
  return out;
}

// Writers of one path are serialised in the process; the lock is chosen by the side directory.
constexpr std::size_t kStripes = 256;
std::array<std::mutex, kStripes>& stripes() {
  static std::array<std::mutex, kStripes> s;
  return s;
}
// Equal paths always get the same stripe. Different paths may share one, which costs some waiting
// but does no harm.
std::size_t stripe_of(const std::filesystem::path& rel) { return std::hash<std::string>{}(rel.native()) % kStripes; }

// Takes both locks in ascending stripe order. A move from stripe 7 to 3 and another from 3 to 7
// both start with 3, so neither can hold what the other waits for. When both paths share a stripe
// it is locked once, since a std::mutex must not be locked twice by one thread.
struct TwoLocks {
  std::unique_lock<std::mutex> a, b;
  TwoLocks(std::size_t i, std::size_t j) {
    if (i > j) std::swap(i, j);
    a = std::unique_lock(stripes()[i]);
    if (j != i) b = std::unique_lock(stripes()[j]);
  }
};

bool is_dir_nofollow(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A dangling symbolic link counts as existing. Any lstat failure, not only a missing name, counts
// as absent.
bool exists_nofollow(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Read-modify-write of one side file under the path's lock. `change` answers 0 to write the map.
Status rewrite(const std::filesystem::path& metadir, const std::filesystem::path& real_path, const std::string& path,
               const std::function<int(XattrMap&)>& change) {
  struct stat st;
  // Checked before the side directories are created, so that setting an attribute on a missing
  // object leaves no directories behind.
  if (::lstat(real_path.c_str(), &st) != 0) return Status::error(ENOENT);
  auto rel = side_rel(path);
  if (!rel) return Status::error(EINVAL);
  std::lock_guard lock(stripes()[stripe_of(*rel)]);

  int err = 0;
  UniqueFd dir = try_open_dir_tree(metadir, *rel, /*create=*/true, &err);
  if (!dir.valid()) return Status::error(err ? err : EIO);

  XattrMap map;
  std::string bytes;
  int rerr = read_file_at(dir.get(), kSideFile, &bytes);
  if (rerr == 0) {
    try {
      map = decode_map(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } catch (const EncodingError&) {
      map.clear();  // a damaged side file starts over from the empty map
    }
  } else if (rerr != ENOENT) {
    // A file that exists but cannot be read is left alone. Going on with an empty map would
    // overwrite its attributes.
    return Status::error(EACCES);
  }

  // A non-zero answer goes back to the caller unchanged, and the side file keeps its old content.
  if (int cerr = change(map)) return Status::error(cerr);
  Bytes enc = encode_map(map);
  // Removing the last attribute still writes a file, holding just the zero count. Any failure to
  // replace the file is reported as EIO, with the old content still in place.
  if (replace_file_at(dir.get(), kSideFile, enc.data(), enc.size()) != 0) return Status::error(EIO);
  return Status::success();
}

// Applies the size rule shared by get and list. For 5 bytes of data, size 0 reports only the
// length 5, size 4 gives ERANGE, and size 5 or more returns the data.
Res<XattrBytes> sized(std::string data, std::uint32_t size) {
  XattrBytes a;
  if (size == 0) {
    a.size_only = true;
    a.size = static_cast<std::uint32_t>(data.size());
    return a;
  }
  if (data.size() > size) return Res<XattrBytes>::err(ERANGE);
  a.data = std::move(data);
  // Must be taken from a.data, because `data` has been moved from by now.
  a.size = static_cast<std::uint32_t>(a.data.size());
  return a;
}

}  // namespace

// The map {"user.a": "hi"} takes 8 bytes for the count, then 4 + 8 + 6 for the name and 8 + 2 for
// the value, 36 in all. Entries come out in name order, so equal maps give equal bytes.
Bytes encode_map(const XattrMap& map) {
  Bytes b;
  put_u64(b, map.size());
  for (const auto& [name, value] : map) {
    // The variant tag of the name; decode_map rejects any value but 0.
    put_u32(b, 0);
    put_u64(b, name.size());
    b.insert(b.end(), name.begin(), name.end());
    put_u64(b, value.size());
    b.insert(b.end(), value.begin(), value.end());
  }
  return b;
}

XattrMap decode_map(ByteView bytes) {
  Reader r{bytes};
  std::uint64_t n = r.u64();
  // An entry takes at least 20 bytes: a 4-byte tag and two 8-byte lengths. With 50 bytes left at
  // most 2 entries fit, so a count of 3 fails before the loop starts. Dividing avoids the overflow
  // that n * 20 could have.
  if (n > r.left() / 20) throw EncodingError("unexpected end of input: count exceeds the bytes left");
  XattrMap map;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t kind = r.u32();
    if (kind != 0) throw EncodingError("invalid operating-system string variant " + std::to_string(kind));
    std::string name = r.bytes();
    std::string value = r.bytes();
    // If a name occurs twice, the later value wins.
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

std::filesystem::path side_dir(const std::filesystem::path& metadir, std::string_view path) {
  auto rel = side_rel(path);
  if (!rel) return {};
  // Joining an empty path would add a trailing separator, so the root is handled separately.
  return rel->empty() ? metadir : metadir / *rel;
}

namespace {
// The attributes of a path: ENODATA when it has no side file or the side file does not decode.
Res<XattrMap> read_at(const std::filesystem::path& metadir, const std::string& path) {
  auto rel = side_rel(path);
  if (!rel) return Res<XattrMap>::err(ENODATA);
  // Most files have no side file: one stat tells, before the walk.
  if (surely_absent((rel->empty() ? metadir : metadir / *rel) / kSideFile)) return Res<XattrMap>::err(ENODATA);
  int err = 0;
  UniqueFd dir = try_open_dir_tree(metadir, *rel, /*create=*/false, &err);
  // Side directories exist only where something created them, so a missing one, or a non-directory
  // in its place, means the path has no attributes.
  if (!dir.valid()) return Res<XattrMap>::err((err == ENOENT || err == ENOTDIR) ? ENODATA : (err ? err : EIO));
  std::string bytes;
  err = read_file_at(dir.get(), kSideFile, &bytes);
  // Still possible after the check above, because the file can be removed in between.
  if (err == ENOENT) return Res<XattrMap>::err(ENODATA);
  if (err) return Res<XattrMap>::err(EACCES);
  try {
    return decode_map(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const EncodingError&) {
    return Res<XattrMap>::err(ENODATA);
  }
}
}  // namespace

Res<XattrBytes> listxattr_at(const std::filesystem::path& metadir, const std::string& path, std::uint32_t size) {
  auto r = read_at(metadir, path);
  std::string list;
  if (r) {
    for (const auto& [name, value] : *r) {
      // Each name ends with its own NUL, which counts towards the size: "user.a" and "user.b" make
      // a list of 14 bytes.
      list += name;
      list.push_back('\0');
    }
  } else {
    // No side file: the path has no attributes, which lists as the empty set.
    auto rel = side_rel(path);
    bool absent = rel && !exists_nofollow((rel->empty() ? metadir : metadir / *rel) / kSideFile);
    // A side file that exists but does not decode keeps its ENODATA here, as does a path that has
    // no side directory; neither is shown as an empty list.
    if (!absent) return Res<XattrBytes>::err(r.error());
  }
  return sized(std::move(list), size);
}

Res<XattrBytes> getxattr_at(const std::filesystem::path& metadir, const std::string& path, std::string_view name,
                            std::uint32_t size) {
  auto r = read_at(metadir, path);
  if (!r) return Res<XattrBytes>::err(r.error());
  auto it = r->find(std::string(name));
  if (it == r->end()) return Res<XattrBytes>::err(ENODATA);
  return sized(it->second, size);
}

Status setxattr_at(const std::filesystem::path& metadir, const std::filesystem::path& real_path,
                   const std::string& path, std::string_view name, std::string_view value, std::uint32_t flags) {
  return rewrite(metadir, real_path, path, [&](XattrMap& map) {
    const bool present = map.count(std::string(name)) != 0;
    // kCreate is tested first, so kReplace has no effect when both bits are set. With neither bit
    // the value is set whether or not the name exists.
    if (flags & kCreate) {
      if (present) return EEXIST;
    } else if ((flags & kReplace) && !present) {
      return ENODATA;
    }
    map.insert_or_assign(std::string(name), std::string(value));
    return 0;
  });
}

Status removexattr_at(const std::filesystem::path& metadir, const std::filesystem::path& real_path,
                      const std::string& path, std::string_view name) {
  return rewrite(metadir, real_path, path, [&](XattrMap& map) {
    auto it = map.find(std::string(name));
    // The error stops rewrite before it writes, so a failed removal leaves the file untouched.
    if (it == map.end()) return ENODATA;
    map.erase(it);
    return 0;
  });
}

void move_xattrs_at(const std::filesystem::path& metadir, const std::string& old_path, const std::string& new_path) {
  auto old_rel = side_rel(old_path);
  auto new_rel = side_rel(new_path);
  // An empty relative path is the metadata directory itself, which must not be moved or replaced.
  // Equal paths must stop here too, because clearing the target below would delete the attributes
  // that are to be moved.
  if (!old_rel || !new_rel || old_rel->empty() || new_rel->empty() || *old_rel == *new_rel) return;
  TwoLocks locks(stripe_of(*old_rel), stripe_of(*new_rel));
  const std::filesystem::path from = metadir / *old_rel;
  const std::filesystem::path to = metadir / *new_rel;
  std::error_code ec;
  try {
    // Whatever the replaced object had goes with it.
    if (is_dir_nofollow(to)) {
      // rename cannot replace a directory that has entries, so the old target goes first. This
      // overload throws on failure, which the handler below logs.
      std::filesystem::remove_all(to);
    } else if (exists_nofollow(to)) {
      // The name is taken by the parent's side file: the moved object's attributes cannot follow.
      if (is_dir_nofollow(from)) std::filesystem::remove_all(from);
      logger::warn(kTarget, "attributes of " + debug_quoted(old_path) + " dropped: " + debug_quoted(new_path) +
                                " collides with a side file");
      return;
    }
    // The target was cleared before this test on purpose: a source without attributes must not
    // inherit those of the object it replaced.
    if (!is_dir_nofollow(from)) return;
    int err = 0;
    // The target's parent may have no side directory yet, and rename does not create one. The
    // descriptor only proves that the parent is there; the rename itself goes by path.
    UniqueFd parent = try_open_dir_tree(metadir, new_rel->parent_path(), /*create=*/true, &err);
    if (!parent.valid()) {
      logger::error(kTarget, "move_xattrs(" + debug_quoted(old_path) + ", " + debug_quoted(new_path) +
                                 "): " + io_error_debug(err));
      return;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      logger::error(kTarget, "move_xattrs(" + debug_quoted(old_path) + ", " + debug_quoted(new_path) +
                                 "): " + io_error_debug(errno));
    }
  } catch (const std::exception& e) {
    logger::error(kTarget, "move_xattrs(" + debug_quoted(old_path) + ", " + debug_quoted(new_path) + "): " + e.what());
  }
}

void drop_xattrs_at(const std::filesystem::path& metadir, const std::string& path) {
  auto rel = side_rel(path);
  // For "/" the directory would be the whole metadata tree, and removing it would wipe the
  // attributes of all paths.
  if (!rel || rel->empty()) return;
  std::lock_guard lock(stripes()[stripe_of(*rel)]);
  const std::filesystem::path dir = metadir / *rel;
  if (!is_dir_nofollow(dir)) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) logger::error(kTarget, "drop_xattrs(" + debug_quoted(path) + "): " + ec.message());
}

void move_xattrs(Inner& inner, const std::string& old_path, const std::string& new_path) {
  move_xattrs_at(inner.paths.metadir, old_path, new_path);
}

void drop_xattrs(Inner& inner, const std::string& path) { drop_xattrs_at(inner.paths.metadir, path); }

}  // namespace quorv::fs::xattr

namespace quorv::fs::ops {

using xattr::XattrBytes;

Res<XattrBytes> listxattr(Inner& inner, const Caller&, std::string_view path, std::uint32_t size) {
  return xattr::listxattr_at(inner.paths.metadir, std::string(path), size);
}

Res<XattrBytes> getxattr(Inner& inner, const Caller& caller, std::string_view path, std::string_view name,
                         std::uint32_t size, int object) {
  // A refusal returns here, before the side file is looked up, so the caller gets the check's
  // error whether or not the attribute exists.
  if (int e = dac::Checks(inner, caller).may_xattr(path, name, MAY_READ, object)) return Res<XattrBytes>::err(e);
  return xattr::getxattr_at(inner.paths.metadir, std::string(path), name, size);
}

Status setxattr(Inner& inner, const Caller& caller, std::string_view path, std::string_view name,
                std::string_view value, std::uint32_t flags, int object) {
  if (int e = dac::Checks(inner, caller).may_xattr(path, name, MAY_WRITE, object)) return Status::error(e);
  // Logged only after the access check has passed. The trace holds the length of the value, not
  // its bytes.
  QUORV_TRACE(xattr::kTarget, "setxattr: " + debug_quoted(path) + " " + debug_quoted(name) + " " +
                                  std::to_string(value.size()) + " bytes, flags = " + xattr::hex(flags) + ", pos = 0");
  // Both forms of the path are needed: the real one to see that the object exists, the FUSE one to
  // find its side directory.
  return xattr::setxattr_at(inner.paths.metadir, inner.paths.real_path(path), std::string(path), name, value, flags);
}

Status removexattr(Inner& inner, const Caller& caller, std::string_view path, std::string_view name, int object) {
  if (int e = dac::Checks(inner, caller).may_xattr(path, name, MAY_WRITE, object)) return Status::error(e);
  return xattr::removexattr_at(inner.paths.metadir, inner.paths.real_path(path), std::string(path), name);
}

}  // namespace quorv::fs::ops
