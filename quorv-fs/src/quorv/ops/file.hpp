// Operations on open files, the attribute conversion and the borrowed descriptor view.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"

namespace quorv::fs {

class Inner;

enum class FileKind { NamedPipe, CharDevice, Directory, BlockDevice, RegularFile, Symlink, Socket };

struct FileAttr {
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  struct timespec atime {
  }, mtime{}, ctime{}, crtime{};
  FileKind kind = FileKind::RegularFile;
  std::uint16_t perm = 0;  // permission, set-id and sticky bits
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t rdev = 0;
  std::uint32_t flags = 0;
};

FileAttr stat_to_fuse(const struct stat& st);
// The type bits of st_mode for a kind, and the kind of st_mode's type bits (the one mapping both ways).
mode_t kind_mode(FileKind kind);
FileKind kind_of_mode(mode_t mode);

// An answered entry or attribute set with its validity.
struct Entry {
  double ttl = kTtlSeconds;
  FileAttr attr;
};

// A view of an open descriptor for one call; it never closes it.
class UnmanagedFile {
 public:
  explicit UnmanagedFile(std::uint64_t fh) : fd_(static_cast<int>(fh & 0xffffffffu)) {}
  ~UnmanagedFile() = default;
  UnmanagedFile(const UnmanagedFile&) = delete;
  UnmanagedFile& operator=(const UnmanagedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The access mode of open flags: O_RDONLY, O_WRONLY, O_RDWR (or 3, which the kernel reads as both).
inline int access_mode(int flags) { return flags & O_ACCMODE; }
// Whether a handle opened with `flags` may write.
inline bool opens_for_writing(int flags) { return access_mode(flags) != O_RDONLY; }

// Joins a FUSE directory path and a name ("/" and "a" give "/a").
std::string join_path(std::string_view parent, std::string_view name);

// A store object a request names without a handle: the O_PATH descriptor the node table holds for it,
// or -1 (the object is found by its path). The ops that take one work on that object, so a request
// reaches the file it was made on even after the name moved to another file.
inline constexpr int kByPath = -1;
// "/proc/self/fd/N" for a descriptor: opens or changes the object itself.
std::string fd_path(int fd);
// Opens the object behind `object` (an O_PATH descriptor) anew with `flags` (O_CLOEXEC added).
Res<UniqueFd> open_object(int object, int flags);

namespace ops {

struct Opened {
  std::uint64_t fh = 0;
  std::uint32_t open_flags = 0;  // FOPEN_* bits for the kernel
};
// Opened::open_flags: the handle does direct I/O.
inline constexpr std::uint32_t kOpenDirectIo = 1u << 0;
// Handles that bypass the kernel's page cache: O_DIRECT ones, and write-only ones (their data need not
// be copied into pages that nobody reads through them; such a handle cannot be mapped). The file system
// then strips set-ID bits and the file capability on each write itself (the kernel does so only for
// cached writes).
inline bool direct_io(int flags) { return (flags & O_DIRECT) || access_mode(flags) == O_WRONLY; }

struct Created {
  double ttl = kTtlSeconds;
  FileAttr attr;
  std::uint64_t fh = 0;
  std::uint32_t open_flags = 0;
};

// O_DIRECT is served through the page cache of the store: the handle answers FOPEN_DIRECT_IO instead.
// A truncating open strips the file as a write does.
Res<Opened> open(Inner& inner, const Caller& caller, std::string_view path, int flags, int object = kByPath);
Res<Created> create(Inner& inner, const Caller& caller, std::string_view parent, std::string_view name, mode_t mode,
                    int flags);
// Reads up to `size` bytes at `offset` into `buf`; answers the count.
Res<std::size_t> read(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, std::int64_t offset,
                      char* buf, std::size_t size);
Res<std::size_t> write(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, std::int64_t offset,
                       const char* data, std::size_t size, int flags);
// The checks of read and write without the transfer: the store descriptor of `fh` that the FUSE layer
// may move the bytes from or to itself (a splice, without a copy through a buffer of ours). Before a
// caller's write the file loses what a write takes from it (set-ID bits, file capability);
// `mode_changed` tells whether its mode changed.
Res<int> read_source(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh);
Res<int> write_target(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh,
                      bool* mode_changed = nullptr);
// The error event of a failed store write.
void log_write_failure(std::string_view path, std::size_t size, std::int64_t offset, int error);
Status fsync(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, bool datasync);
Status truncate(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
                std::int64_t size, int object = kByPath);
// Closes the store descriptor (its close reports what a flush would) and hands a written file to the
// analysis.
Status release(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, int flags);

}  // namespace ops
}  // namespace quorv::fs
