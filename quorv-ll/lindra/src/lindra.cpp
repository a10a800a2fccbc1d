/*
 * Opens a store through the lindra C library and owns the one handle that comes back, until close,
 * a move or destruction. The device and directory are stored first, open turns them into a handle,
 * and get_cp_stats needs that handle. Failures leave as LindraError, with the underlying cause
 * nested inside where one was thrown.
 */
#include "quorv-ll/lindra/src/lindra.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "lindra-utils/lib/lindra.h"

namespace quorv::ll {

Lindra::Lindra(std::string dev, std::string dir, bool rw, int flags) : dev_(std::move(dev)), dir_(std::move(dir)) {
  open(rw, flags);
}

Lindra::Lindra(std::string dev, std::string dir) : dev_(std::move(dev)), dir_(std::move(dir)) {}

Lindra::Lindra(Lindra&& other) noexcept
    : dev_(std::move(other.dev_)), dir_(std::move(other.dir_)), handle_(other.handle_) {
  // Without this both objects would close the same handle.
  other.handle_ = nullptr;
}

Lindra& Lindra::operator=(Lindra&& other) noexcept {
  if (this != &other) {
    close();
    dev_ = std::move(other.dev_);
    dir_ = std::move(other.dir_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Lindra::~Lindra() { close(); }

void Lindra::close() noexcept {
  if (handle_ != nullptr) {
    lindra_close(handle_);
    handle_ = nullptr;
  }
}

namespace {

// A path with a NUL byte inside cannot be passed to the library.
void check_c_string(const std::string& text) {
  // c_str() would be read only up to the first NUL, so "/dev/a\0b" would open "/dev/a".
  if (text.find('\0') != std::string::npos) {
    try {
      throw std::invalid_argument("nul byte found in provided data");
    } catch (...) {
      std::throw_with_nested(LindraError::null_pointer());
    }
  }
}

}  // namespace

void Lindra::open(bool rw, int flags) {
  check_c_string(dev_);
  check_c_string(dir_);
  // Reopening drops the old handle first, so a failed open leaves the object closed.
  close();
  int mode = rw ? flags : LINDRA_OPEN_RDONLY;
  handle_ = lindra_open(dev_.c_str(), dir_.empty() ? nullptr : dir_.c_str(), mode);
  if (handle_ == nullptr) {
    throw LindraError::open_error();
  }
}

CpStats Lindra::get_cp_stats() const {
  if (handle_ == nullptr) {
    throw LindraError::not_open();
  }
  struct lindra_cpstat cpstat {};
  if (lindra_get_cpstat(handle_, &cpstat) < 0) {
    // Saved at once, since throwing below may change errno.
    int err = errno;
    try {
      throw std::system_error(err, std::system_category());
    } catch (...) {
      std::throw_with_nested(LindraError::system_error(err));
    }
  }
  return CpStats{cpstat.cs_cno, cpstat.cs_ncps, cpstat.cs_nsss};
}

}  // namespace quorv::ll
