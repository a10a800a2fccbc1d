/*
 * Finds a store's current checkpoint number by visiting its storage variant; a lindra store is
 * opened afresh through a temporary driver, so no handle outlives the call.
 */
#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"

#include <exception>
#include <type_traits>

#include "quorv-ll/lindra/src/lindra.hpp"

namespace quorv::fs {

std::optional<std::uint64_t> LindraStoreDriver::get_latest_mp() const {
  try {
    // Read-only open; the handle is closed when `fs` goes away, on every path.
    quorv::ll::Lindra fs(store_.dev_path.string(), store_.mount_point.string(), /*rw=*/false, 0);
    return fs.get_cp_stats().cs_cno;
  } catch (const std::exception&) {
    // Exceptions not derived from std::exception still reach the caller.
    return std::nullopt;
  }
}

LindraStore lindra_store_new(std::filesystem::path dev_path, std::filesystem::path mount_point) {
  return LindraStore{std::move(dev_path), std::move(mount_point)};
}

BackingStore lindra_store(std::filesystem::path device, std::filesystem::path mount_point) {
  return BackingStore::new_(lindra_store_new(std::move(device), std::move(mount_point)));
}

std::uint64_t checkpoint_number(const BackingStore& store) {
  return std::visit(
      [](const auto& s) -> std::uint64_t {
        // Decided at compile time: the lambda is instantiated for each alternative, and the
        // driver's constructor takes a LindraStore.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, LindraStore>) {
          // Callers cannot tell an unreadable store from a plain directory, as both give 0.
          return LindraStoreDriver(s).get_latest_mp().value_or(0);
        } else {
          return 0;
        }
      },
      store.storage);
}

}  // namespace quorv::fs
