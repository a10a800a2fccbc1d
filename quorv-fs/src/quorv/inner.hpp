// The state of one mounted protected file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/concurrent_hash_map.h>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-fs/src/quorv/plumbing/settings.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv-fs/src/quorv/stats/stats_db.hpp"

namespace quorv::fs {

class AiChannel;  // analysis/channel.hpp

// File handle (the store descriptor) to the RequestInfo of its opener.
using Registry = tbb::concurrent_hash_map<std::uint64_t, RequestInfo>;

class Inner {
 public:
  // Builds the state in the documented order (paths, options, database, registry, statistics, neural
  // classifier and channel, naive classifier and channel, hidden area). Throws QuorvFSException.
  static std::shared_ptr<Inner> new_(InnerSettings settings);
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  InnerPaths paths;
  MetaDb meta;
  std::vector<std::string> options;
  std::shared_ptr<Registry> registry;
  std::unique_ptr<AiChannel> pca_channel;
  std::unique_ptr<AiChannel> naive_channel;
  StatsDb stats;
  // The store root held open; every store access resolves beneath it.
  StoreFs store;
  // Whether the mount carries "default_permissions" (the kernel checks permissions).
  bool kernel_checks = false;

  // The attributes of the store object: fstat of the handle, else a stat of the store path that does not
  // follow a final symbolic link.
  // With `object` (an O_PATH descriptor of the node) and no handle: fstat of that object.
  Res<struct stat> stat_real(std::string_view path, std::optional<std::uint64_t> fh, int object = -1) const;

  // File-handle registry.
  void register_req_fh(std::uint64_t fh, const RequestInfo& request);
  std::optional<RequestInfo> get_req_fh(std::uint64_t fh) const;
  // Removes the entry and answers what it held.
  std::optional<RequestInfo> take_req_fh(std::uint64_t fh);

 private:
  Inner(InnerPaths paths, MetaDb meta, StatsDb stats);
};

}  // namespace quorv::fs
