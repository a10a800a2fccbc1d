// `quorv storage init` and `storage bind`: formatting a lindra store and binding it (mounting it at an
// internal directory and holding its bind lock, a file in the store's hidden area, while it is in use).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quorv/src/vey/cli/runnable.hpp"

namespace quorv::vey::storage {

// The 9 bytes written at the start of the bind lock file each time it is locked.
inline constexpr unsigned char kLockContent[9] = {0x00, 0x00, 0x01, 'L', 'O', 'C', 'K', 0x08, 0x08};
inline constexpr const char* kLockName = "bind..lock";

struct Init : cli::Runnable {
  std::string device;
  // Formats `device` with mkfs.lindra; on failure prints why and ends the process.
  void run() override;
};

// A store binding. The descriptor in `lock` is plain data: copies share it, and nothing closes it but
// unlock() (or the end of the process, which releases the lock).
struct Bind {
  std::string device;
  std::filesystem::path mnt;
  std::optional<int> lock;  // the lock file's descriptor once locked

  static Bind make(std::string device, std::filesystem::path mnt);

  // mount, cleanup, lock; throws the Error of the first step that failed.
  Bind& bind();
  // mount.lindra -o nogc <device> <mnt>.
  void mount();
  void cleanup();
  // Creates, checks and locks (waiting for another holder) the lock file and writes its content.
  void lock_store();
  std::filesystem::path lock_file() const;
  // Removes the lock file, releases and closes the lock. An error without a held lock.
  void unlock();
  // unlock (a failure is a warning, and the descriptor is closed anyway), then umount <mnt>.
  void unbind();

  // Bind { device: "/dev/sdb1", mnt: "/mnt/s", lock: Some(3) }
  std::string debug() const;
};

}  // namespace quorv::vey::storage
