// Handle on the lindra file system of a store: open it and read its checkpoint statistics.
#pragma once

#include <cstdint>
#include <string>

#include "quorv-ll/lindra/src/error.hpp"

struct lindra;

namespace quorv::ll {

struct CpStats {
  std::uint64_t cs_cno = 0;   // current checkpoint number
  std::uint64_t cs_ncps = 0;  // number of checkpoints
  std::uint64_t cs_nsss = 0;  // number of snapshots
};

class Lindra {
 public:
  // Builds the value and opens it (see open); throws the LindraError of open.
  Lindra(std::string dev, std::string dir, bool rw, int flags);
  // Builds an unopened value.
  Lindra(std::string dev, std::string dir);
  Lindra(Lindra&& other) noexcept;
  Lindra& operator=(Lindra&& other) noexcept;
  Lindra(const Lindra&) = delete;
  Lindra& operator=(const Lindra&) = delete;
  ~Lindra();

  // Opens the library handle: with rw the given flags, else LINDRA_OPEN_RDONLY only.
  // An empty dir lets the library find the mount by the device alone.
  // Throws NullPointer for a NUL byte inside dev or dir, OpenError when the library fails.
  void open(bool rw, int flags);

  // Statistics of the mounted file system; NotOpen without a handle, SystemError when the query fails.
  CpStats get_cp_stats() const;

  bool is_open() const noexcept { return handle_ != nullptr; }
  const std::string& dev() const noexcept { return dev_; }
  const std::string& dir() const noexcept { return dir_; }

 private:
  void close() noexcept;

  std::string dev_;
  std::string dir_;
  struct ::lindra* handle_ = nullptr;
};

}  // namespace quorv::ll
