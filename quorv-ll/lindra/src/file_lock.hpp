// Advisory whole-file locks (flock) on files below a root directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "quorv-ll/lindra/src/error.hpp"

namespace quorv::ll {

enum class LockState { Unlocked = 0, Shared = 1, Exclusive = 2 };

// How to open the file, like the usual read/write/append/truncate/create flags.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  mode_t mode = 0600;

  OpenOptions& set_read(bool v) {
    read = v;
    return *this;
  }
  OpenOptions& set_write(bool v) {
    write = v;
    return *this;
  }
  OpenOptions& set_append(bool v) {
    append = v;
    return *this;
  }
  OpenOptions& set_truncate(bool v) {
    truncate = v;
    return *this;
  }
  OpenOptions& set_create(bool v) {
    create = v;
    return *this;
  }
  OpenOptions& set_create_new(bool v) {
    create_new = v;
    return *this;
  }
  OpenOptions& set_mode(mode_t m) {
    mode = m;
    return *this;
  }
};

class FileLock {
 public:
  FileLock(std::filesystem::path path, int fd, LockState state) noexcept;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (failure ignored) unless Unlocked, then closes the file.
  ~FileLock();

  // Like read(2)/write(2)/lseek(2) on the held file; errors throw LindraError::Io.
  std::size_t read(void* buf, std::size_t len);
  std::size_t write(const void* buf, std::size_t len);
  void write_all(const void* buf, std::size_t len);
  off_t seek(off_t offset, int whence);

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  LockState state() const noexcept { return state_; }

 private:
  friend class Filesystem;
  void release() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  LockState state_ = LockState::Unlocked;
};

class Filesystem {
 public:
  explicit Filesystem(std::filesystem::path root);

  // Opens root joined with path (a leading "/" is stripped, ".." refused) and takes the lock of
  // state. A missing file opened Exclusive gets its missing parent directories created first.
  FileLock open(const std::filesystem::path& path, const OpenOptions& options, LockState state) const;

  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace quorv::ll
