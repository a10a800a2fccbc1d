// The checkpoint number of a store, as the hooks record it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"

namespace quorv::fs {

// Something that knows a store's latest checkpoint number.
class StorageDriver {
 public:
  virtual ~StorageDriver() = default;
  virtual std::optional<std::uint64_t> get_latest_mp() const = 0;
};

// A lindra store seen as a driver: opens the checkpoint library read-only for each query, reads `cs_cno`
// of the checkpoint statistics and closes it again. Any failure answers nothing.
class LindraStoreDriver : public StorageDriver {
 public:
  explicit LindraStoreDriver(LindraStore store) : store_(std::move(store)) {}
  std::optional<std::uint64_t> get_latest_mp() const override;
  const LindraStore& store() const noexcept { return store_; }

 private:
  LindraStore store_;
};

LindraStore lindra_store_new(std::filesystem::path dev_path, std::filesystem::path mount_point);
// A store description of kind Lindra (the mount command builds its store with it).
BackingStore lindra_store(std::filesystem::path device, std::filesystem::path mount_point);

// The checkpoint number the hooks record: the lindra store's latest checkpoint number, 0 when it cannot
// be read, and always 0 for a plain directory.
std::uint64_t checkpoint_number(const BackingStore& store);

}  // namespace quorv::fs
