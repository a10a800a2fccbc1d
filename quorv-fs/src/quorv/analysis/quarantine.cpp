/*
 * Keeps suspicion records in a tree below the quarantine root that mirrors the store: each store
 * path maps to an entry directory, which holds one "<name>.zqf" file per suspicion name. Paths are
 * checked and escaped component by component, so a store name can't be mistaken for a record or
 * for an entry set aside. QuarantineFile writes and reads single records. The *_entry functions
 * move whole entries, working through a descriptor of the parent directory and renaming without
 * replacement, so an entry in the way becomes "<name>;N" and is not overwritten.
 */
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kInnerTarget = "quorv_fs::quorv::inner";

}  // namespace

// MurmurHash64A over `length` bytes. The result names files on disk (short_form), so a change here
// would map long names to different entries.
std::uint64_t murmur_hash64a(const void* key, std::int32_t length, std::uint64_t seed) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* data = static_cast<const unsigned char*>(key);
  // A negative length is sign-extended into the initial state, while `n` below becomes 0, so no
  // byte is read and a null key is fine.
  const std::uint64_t len = static_cast<std::uint64_t>(static_cast<std::int64_t>(length));
  std::uint64_t h = seed ^ (len * m);

  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::size_t blocks = n / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k = 0;
    // Assembles the block with byte 0 lowest, whatever the host's byte order or the alignment of
    // `data`.
    for (int b = 7; b >= 0; --b) k = (k << 8) | data[i * 8 + static_cast<std::size_t>(b)];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + blocks * 8;
  // Folds in the 1 to 7 bytes left over. With 11 bytes there is one block and n & 7 is 3: cases 3,
  // 2 and 1 run in turn, then a single multiply. With none left, no case matches.
  switch (n & 7) {
    case 7: h ^= std::uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= std::uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= std::uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= std::uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= std::uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= std::uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1: h ^= std::uint64_t(tail[0]); h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

std::uint64_t murmur_hash64a(std::string_view bytes, std::uint64_t seed) {
  return murmur_hash64a(bytes.data(), static_cast<std::int32_t>(bytes.size()), seed);
}

std::filesystem::path checked_relative(std::string_view path) {
  // A leading "/" has to be refused here, because joined_components drops empty components and
  // would turn "/a" into "a". A NUL would cut the name short in system calls.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    throw QuorvFSException(QuorvFSError::Other, "not a store-relative path: " + std::string(path));
  }
  auto out = joined_components(path);
  if (!out) throw QuorvFSException(QuorvFSError::Other, "path leaves its root: " + std::string(path));
  if (out->empty()) throw QuorvFSException(QuorvFSError::Other, "empty store path");
  return *out;
}

namespace {

// "~" + the first 200 bytes of `name` + "~" + a 128-bit digest of all of it in hex: 235 bytes at most.
std::string short_form(std::string_view name) {
  // Two hashes of 16 hex digits each, under different seeds, and the terminator.
  char digest[33];
  std::snprintf(digest, sizeof digest, "%016llx%016llx",
                static_cast<unsigned long long>(murmur_hash64a(name, 0x71756f7276ULL)),
                static_cast<unsigned long long>(murmur_hash64a(name, 0x7a7166ULL)));
  return "~" + std::string(name.substr(0, 200)) + "~" + digest;
}

}  // namespace

// Names that could collide with the tree's own marks are wrapped in "~": "a.txt" stays, "a;1"
// becomes "~a;1~", "~x" becomes "~~x~". The closing "~" keeps a wrapped name from ending in ".zqf"
// or in a digit.
std::string quarantine_component(std::string_view name) {
  const bool escaped = name.starts_with('~') || name.find(';') != std::string_view::npos || name.ends_with(".zqf");
  if (!escaped) return std::string(name);
  // With NAME_MAX at 255, names up to 253 bytes are wrapped. The short form of a longer one takes
  // 1 + 200 + 1 + 32 = 234 bytes, 235 with its ";".
  if (name.size() + 2 <= NAME_MAX) return "~" + std::string(name) + "~";
  // Too long to escape: the head and a digest of the whole name, ending in ";" (no other name does),
  // short enough to be set aside as "<name>;N".
  return short_form(name) + ";";
}

std::filesystem::path quarantine_relative(std::string_view path) {
  std::filesystem::path out;
  // Escapes each component by itself: "d;1/f" becomes "~d;1~/f". Throws for what checked_relative
  // refuses.
  for (const auto& comp : checked_relative(path)) out /= quarantine_component(comp.native());
  return out;
}

// Drops empty components, so "a//b/" gives "a/b" and an empty input gives an empty path. A "." or
// ".." anywhere refuses the whole path instead of being resolved.
std::optional<std::filesystem::path> joined_components(std::string_view path) {
  std::filesystem::path out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(pos, end - pos);
    if (comp == "." || comp == "..") return std::nullopt;
    if (!comp.empty()) out /= std::string(comp);
    pos = end + 1;
  }
  return out;
}

namespace {

std::string filename_of(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name == ".." || name == ".") return {};
  return name;
}

std::uint64_t hash_of_encoding(const Sus& sus) {
  try {
    Bytes enc = sus.encode();
    return murmur_hash64a(enc.data(), static_cast<std::int32_t>(enc.size()), 0);
  } catch (const std::exception&) {
    // An encoding that fails hashes like empty input with seed 0, which comes out as 0, so
    // building a QuarantineFile doesn't throw for it.
    return murmur_hash64a(nullptr, 0, 0);
  }
}

}  // namespace

// The other initializers read `sus` before it is moved from, so sus_ must stay declared after them
// in the class.
QuarantineFile::QuarantineFile(Sus sus)
    : path_(sus.path),
      filename_(filename_of(sus.path)),
      hash_(murmur_hash64a(sus.path, 0)),
      content_hash_(hash_of_encoding(sus)),
      sus_(std::move(sus)) {}

std::filesystem::path QuarantineFile::record_path(const std::filesystem::path& quarantine_root) const {
  return quarantine_root / quarantine_relative(path_.native()) / (std::string(sus_.name()) + ".zqf");
}

// Path check and encoding come before the directory is created, so a bad path or a failed encoding
// leaves nothing on disk.
void QuarantineFile::save(const std::filesystem::path& quarantine_root) const {
  const std::filesystem::path rel = quarantine_relative(path_.native());
  const std::string record_name = std::string(sus_.name()) + ".zqf";

  Bytes encoded;
  try {
    encoded = sus_.encode();
  } catch (...) {
    throw_nested(QuorvFSError::Encoding);
  }

  UniqueFd dir = open_dir_tree(quarantine_root, rel, /*create=*/true);
  // An existing record is kept as it is: it holds the first suspicion since the entry was last moved.
  (void)write_new_file_at(dir.get(), record_name, encoded.data(), encoded.size());
}

QuarantineFile QuarantineFile::load(const std::filesystem::path& record_path) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a symbolic link is refused even when it leads to a
  // regular file.
  auto st = std::filesystem::symlink_status(record_path, ec);
  if (ec || !std::filesystem::is_regular_file(st) || !record_path.has_parent_path()) {
    throw QuorvFSException(QuorvFSError::FileNotFound, record_path.string());
  }
  std::string bytes;
  try {
    bytes = read_whole_file(record_path);
  } catch (...) {
    throw_nested(QuorvFSError::Io);
  }
  QuarantineFile q;
  try {
    q.sus_ = Sus::decode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (...) {
    throw_nested(QuorvFSError::Encoding);
  }
  // The path comes from where the record lies, not from the decoded suspicion, so it follows an
  // entry that was moved. Its components keep their escaped spelling.
  const std::filesystem::path parent = record_path.parent_path();
  q.filename_ = filename_of(q.sus_.path);
  q.path_ = remove_quarantine_prefix(parent);
  q.hash_ = murmur_hash64a(parent.native(), 0);
  q.content_hash_ = hash_of_encoding(q.sus_);
  return q;
}

std::string QuarantineFile::debug() const {
  return "QuarantineFile { path: " + debug_quoted(path_.native()) + ", filename: " + debug_quoted(filename_) +
         ", hash: " + std::to_string(hash_) + ", content_hash: " + std::to_string(content_hash_) +
         ", sus: " + sus_.debug() + " }";
}

// Returns what follows the first ".quarantine" component: "/s/.quarantine/d/a.txt" gives
// "d/a.txt". A second ".quarantine" counts as an ordinary name; without any, the result is empty.
std::filesystem::path remove_quarantine_prefix(const std::filesystem::path& path) {
  std::filesystem::path out;
  bool found = false;
  for (const auto& comp : path) {
    if (found) {
      if (comp != "/") out /= comp;
    } else if (comp == ".quarantine") {
      found = true;
    }
  }
  return out;
}

// Strips one leading "/", so FUSE and store-relative paths give the same entry. For "/" nothing is
// left and checked_relative throws; callers that may get the root catch that.
std::filesystem::path quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return quarantine_root / quarantine_relative(path);
}

namespace {

// Entries are reached through descriptors of their directories, so entries of paths longer than
// PATH_MAX are handled like any other.
struct EntryAt {
  UniqueFd dir;      // the directory holding the entry (invalid when it is missing)
  std::string name;  // the entry's last component
  // The full entry path, for log messages; the file operations use `dir` and `name`.
  std::filesystem::path shown;
};

// Opens the parent directory of `entry`, not the entry itself. For an entry right below the root
// the relative path is ".", passed on as an empty path. Callers must check that `dir` is valid
// before using it.
EntryAt open_entry(const std::filesystem::path& quarantine_root, const std::filesystem::path& entry, bool create,
                   int* err) {
  const std::filesystem::path rel = entry.parent_path().lexically_relative(quarantine_root);
  EntryAt at;
  at.dir = try_open_dir_tree(quarantine_root, rel == "." ? std::filesystem::path() : rel, create, err);
  at.name = entry.filename().string();
  at.shown = entry;
  return at;
}

// A dangling symbolic link counts as existing; a failing fstatat of whatever kind counts as
// absent.
bool exists_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves `at` aside to "<name>;N" with the first free N; a name too long for that is set aside under
// its short form ("~<head>~<digest>;N", which ends in a digit like every entry set aside). Answers the
// name it took, or nothing (nothing to move, or a failure, which is logged).
std::optional<std::string> backup_entry_at(const EntryAt& at) {
  if (!exists_at(at.dir.get(), at.name)) return std::nullopt;
  // 21 bytes hold ";" and the up to 20 digits of a 64-bit number. Names up to 234 bytes therefore
  // keep their spelling, and the short form, 234 bytes itself, just fits too.
  const std::string base = at.name.size() + 21 <= NAME_MAX ? at.name : short_form(at.name);
  for (unsigned long n = 1;; ++n) {
    const std::string candidate = base + ";" + std::to_string(n);
    if (exists_at(at.dir.get(), candidate)) continue;
    // The check above only skips numbers known to be taken; the no-replace flag is what protects
    // an entry that appears in between.
    if (::renameat2(at.dir.get(), at.name.c_str(), at.dir.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    int err = errno;
    if (err == EEXIST) continue;  // taken meanwhile: try the next number
    logger::error(kInnerTarget, "unable to rename old quarantine path: " + io_error_debug(err) + ": " +
                                    at.shown.string() + " to " + candidate);
    return std::nullopt;
  }
}

}  // namespace

bool has_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path) {
  // Paths that can't be mapped, such as the root, and failures to open answer false. Nothing is
  // created by asking.
  try {
    int err = 0;
    EntryAt at = open_entry(quarantine_root, quarantine_entry(quarantine_root, path), /*create=*/false, &err);
    return at.dir.valid() && exists_at(at.dir.get(), at.name);
  } catch (const std::exception&) {
    return false;
  }
}

void backup_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path) {
  std::filesystem::path q;
  try {
    q = quarantine_entry(quarantine_root, path);
  } catch (const std::exception& e) {
    logger::error(kInnerTarget, std::string("unable to rename old quarantine path: ") + e.what());
    return;
  }
  if (surely_absent(q)) return;  // most removed files have no entry
  int err = 0;
  EntryAt at = open_entry(quarantine_root, q, /*create=*/false, &err);
  if (at.dir.valid()) backup_entry_at(at);
}

std::optional<std::string> backup_tree_entry(const std::filesystem::path& quarantine_root,
                                             const std::filesystem::path& tree_rel) {
  int err = 0;
  // `tree_rel` is already spelled as in the quarantine tree, so it is not escaped again, unlike
  // the store paths given to backup_quarantine_entry.
  EntryAt at = open_entry(quarantine_root, quarantine_root / tree_rel, /*create=*/false, &err);
  if (!at.dir.valid()) return std::nullopt;
  return backup_entry_at(at);
}

int move_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view old_path,
                          std::string_view new_path) {
  std::filesystem::path qold, qnew;
  try {
    qold = quarantine_entry(quarantine_root, old_path);
    qnew = quarantine_entry(quarantine_root, new_path);
  } catch (const std::exception&) {
    return 0;  // the root has no entry
  }
  int err = 0;
  // The source is looked up without creating anything, and the target's directories are made only
  // once there is something to move.
  EntryAt from = open_entry(quarantine_root, qold, /*create=*/false, &err);
  if (!from.dir.valid() || !exists_at(from.dir.get(), from.name)) {
    // Nothing to move, but a file that had the new name was replaced: its entry is set aside. A copy
    // that rectify restores replaces the very file its records belong to: they stay for rectify to
    // remove once the copy is verified.
    if (std::filesystem::path(old_path).filename().string().starts_with(RESTORE_TEMP_PREFIX)) return 0;
    EntryAt replaced = open_entry(quarantine_root, qnew, /*create=*/false, &err);
    if (replaced.dir.valid()) backup_entry_at(replaced);
    return 0;
  }

  EntryAt to = open_entry(quarantine_root, qnew, /*create=*/true, &err);
  if (!to.dir.valid()) {
    // Callers read 0 as success, so a failure that left no errno is reported as EIO.
    err = err ? err : EIO;
    logger::error(kInnerTarget,
                  "create_dir_all(" + debug_quoted(qnew.parent_path().native()) + "): " + io_error_debug(err));
    return err;
  }
  // Frees the target name first; an entry still there would make the no-replace rename below fail
  // with EEXIST.
  backup_entry_at(to);
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    logger::error(kInnerTarget, "rename(" + debug_quoted(qold.native()) + ", " + debug_quoted(qnew.native()) +
                                    "): " + io_error_debug(err));
    return err;
  }
  return 0;
}

void rmdir_quarantine_entry(const std::filesystem::path& quarantine_root, std::string_view path) {
  std::filesystem::path q;
  try {
    q = quarantine_entry(quarantine_root, path);
  } catch (const std::exception&) {
    return;
  }
  int err = 0;
  EntryAt at = open_entry(quarantine_root, q, /*create=*/false, &err);
  if (!at.dir.valid() || !exists_at(at.dir.get(), at.name)) return;
  backup_entry_at(at);
  // Looks again because backup_entry_at can fail; the records then stay under the old name.
  if (exists_at(at.dir.get(), at.name)) {
    QUORV_DEBUG(kInnerTarget, "unable to remove quarantine path: records kept: " + q.string());
  }
}

}  // namespace quorv::fs
