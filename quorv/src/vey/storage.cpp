/*
 * Formats a device as a lindra store, and binds a store by mounting it with an external tool and
 * then taking an exclusive flock on a file in its hidden area. The mount has to come first because
 * the lock file lives inside the mounted store; unbind goes the other way and gives up the
 * descriptor before it runs umount. Bind::lock carries that descriptor from one half to the other.
 * Bind reports its failures by throwing, while Init::run prints a message and ends the process.
 */
#include "quorv/src/vey/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "quorv/src/vey/util/path_text.hpp"
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::vey::storage {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorv::vey::storage";

logger::Span span(std::string_view name, const Bind& self) {
  return logger::Span(kTarget, logger::Level::Info, name, {{"self", self.debug()}});
}

// The message is `what` with the decimal error number appended; an empty `what` leaves just the
// number.
[[noreturn]] void fail_errno(const std::string& what, int err) { throw Error::any(what + std::to_string(err)); }

// A descriptor closed on every path out of a scope unless released.
using Fd = quorv::UniqueFd;

// The hidden-area directory of the store at `mnt`, opened without following a link there.
int open_hidden_dir(const fs::path& mnt, bool create) {
  // Both calls below work relative to this descriptor, so they act on one directory even if the
  // path `mnt` comes to lead elsewhere in between.
  Fd root{::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.get() < 0) throw Error::io(std::error_code(errno, std::generic_category()));
  const std::string prefix = quorv::fs::PREFIX.string();
  // EEXIST is the normal case for a store bound before. Whatever holds the name then has to pass
  // the openat below, which refuses links and non-directories.
  if (create && ::mkdirat(root.get(), prefix.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error::io(std::error_code(errno, std::generic_category()));
  int dir = ::openat(root.get(), prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw Error::io(std::error_code(errno, std::generic_category()));
  // The caller owns the returned descriptor and has to close it.
  return dir;
}

}  // namespace

void Init::run() {
  logger::Span s(kTarget, logger::Level::Info, "run", {{"self", "Init { device: " + util::debug_quote(device) + " }"}});
  const std::string tool = (config::consts::QUORV_SBIN_DIR() / "mkfs.lindra").string();
  // A device that reads as an option would change what the tool does.
  bool ok = !device.empty() && device.front() != '-';
  // An empty name or one like "-f" never reaches the tool and ends in the exit with 255. A tool
  // that cannot be started exits with 1 instead.
  if (ok) {
    try {
      ok = util::Command(tool)
               .args({"-q", "-f", "-O", "block_count", device})
               .stderr_mode(util::Stdio::Null)
               .status()
               .success();
    } catch (const util::SpawnError&) {
      std::fprintf(stderr, "quorv: Unable to initialize %s, Perhaps install lindra tools?\n", device.c_str());
      std::fflush(stderr);
      std::exit(1);
    }
  }
  if (!ok) {
    std::fprintf(stderr, "quorv: Unable to initialize %s, maybe invalid device?\n", device.c_str());
    std::fflush(stderr);
    std::exit(255);
  }
}

Bind Bind::make(std::string device, fs::path mnt) {
  logger::Span s(kTarget, logger::Level::Info, "new",
                 {{"device", util::debug_quote(device)}, {"mnt", util::debug_quote_path(mnt)}});
  return Bind{std::move(device), std::move(mnt), {}};
}

std::string Bind::debug() const {
  return "Bind { device: " + util::debug_quote(device) + ", mnt: " + util::debug_quote_path(mnt) +
         ", lock: " + (lock ? "Some(" + std::to_string(*lock) + ")" : std::string("None")) + " }";
}

fs::path Bind::lock_file() const { return mnt / quorv::fs::PREFIX / kLockName; }

// A step that throws leaves the earlier ones in effect: if lock_store fails, the store stays
// mounted with `lock` empty, a state that unbind accepts.
Bind& Bind::bind() {
  auto s = span("bind", *this);
  mount();
  cleanup();
  lock_store();
  return *this;
}

void Bind::mount() {
  auto s = span("mount", *this);
  if (!util::is_valid_utf8(mnt.native())) throw Error::any("mount error");
  if (device.empty() || device.front() == '-')
    throw Error::any("Unable to make storage " + device + " available at " + mnt.string() + ": not a device name");
  util::ExitStatus status;
  try {
    status = util::Command((config::consts::QUORV_SBIN_DIR() / "mount.lindra").string())
                 .args({"-o", "nogc", device, mnt.string()})
                 .stderr_mode(util::Stdio::Null)
                 .status();
  } catch (const util::SpawnError& e) {
    throw Error::io(e);
  }
  if (status.success()) return;
  // A tool ended by a signal has no exit code; the message then shows 0.
  throw Error::any("Unable to make storage " + device + " available at " + mnt.string() +
                   "\nExit Code: " + std::to_string(status.exited ? status.code : 0) + "\n");
}

void Bind::cleanup() { auto s = span("cleanup", *this); }

void Bind::lock_store() {
  auto s = span("lock", *this);
  Fd dir{open_hidden_dir(mnt, /*create=*/true)};
  // Each pass opens the name afresh. Leaving a pass by `continue` closes its descriptor and with
  // it drops the lock on the outdated file.
  for (;;) {
    Fd file{::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.get() < 0) {
      if (errno == EEXIST) throw Error::any(lock_file().string() + " is already locked");
      fail_errno("", errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail_errno("", errno);
    if (!S_ISREG(st.st_mode)) throw Error::any(lock_file().string() + " is not a regular file");
    // The mode passed to openat applies only to a newly created file, so one that already exists
    // with, say, 0644 is brought to 0600 here.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) fail_errno("", errno);
    int rc;
    do {
      rc = ::flock(file.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fail_errno("Unable to obtain lock: ", errno);
    // The holder before us may have removed the file and another process made a new one: lock that.
    struct stat now {};
    // flock holds an inode, not a name. Say we wait on inode 12 while its holder unlinks it, and
    // another process creates inode 15 under the name: our lock on 12 would then exclude nobody,
    // so the mismatch, or a missing name, starts another pass.
    if (::fstatat(dir.get(), kLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev)
      continue;
    // Written only when it differs: on a full store a write into a kept checkpoint needs new room.
    unsigned char have[sizeof kLockContent] = {};
    // A short read, as from a newly created empty file, counts as different content.
    if (::pread(file.get(), have, sizeof have, 0) != static_cast<ssize_t>(sizeof have) ||
        std::memcmp(have, kLockContent, sizeof have) != 0) {
      const ssize_t n = ::pwrite(file.get(), kLockContent, sizeof kLockContent, 0);
      // A short write sets no errno, so EIO stands in for it.
      if (n != static_cast<ssize_t>(sizeof kLockContent)) fail_errno("Unable to write lock: ", n < 0 ? errno : EIO);
    }
    // Ownership moves to `lock` only after every check and the write; a throw before this point
    // closes the descriptor and frees the lock.
    lock = file.release();
    return;
  }
}

// The name is removed while the lock is still held. Releasing first would let the next holder lock
// the file and then lose its name to our unlink; in this order a waiter finds the name gone and
// retries.
void Bind::unlock() {
  if (!lock) throw Error::any("BUG: unlock without a held lock");
  {
    Fd dir{open_hidden_dir(mnt, /*create=*/false)};
    if (::unlinkat(dir.get(), kLockName, 0) != 0) fail_errno("Unable to remove: ", errno);
  }
  if (::flock(*lock, LOCK_UN) != 0) fail_errno("Unable to release lock: ", errno);
  const int fd = *lock;
  // Cleared before close, so that a failing close does not leave unbind a descriptor number to
  // close a second time.
  lock.reset();
  if (::close(fd) != 0) fail_errno("Unable to close lock: ", errno);
}

void Bind::unbind() {
  auto s = span("unbind", *this);
  if (lock) {
    try {
      unlock();
    } catch (const Error& e) {
      logger::warn(kTarget, std::string("Unable to unlock: ") + e.what());
      // An open descriptor inside the store would keep umount from ending the mount.
      if (lock) {
        ::flock(*lock, LOCK_UN);
        ::close(*lock);
        lock.reset();
      }
    }
  }
  util::Output out;
  try {
    // output() captures stderr, which becomes the text of both the log entry and the error when
    // umount fails.
    out = util::Command("umount").arg(mnt.string()).output();
  } catch (const util::SpawnError& e) {
    throw Error::any(e.what());
  }
  if (out.status.success()) return;
  const std::string text = util::to_string_lossy(out.err);
  logger::error("unbind", text);
  throw Error::any(text);
}

}  // namespace quorv::vey::storage
