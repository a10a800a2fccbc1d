// What the FUSE layer keeps for one mount beside the operations' own state: the node table, the open
// directory handles with their listings, and the store-file versions behind the kernel's cached pages.
// It also makes the replies that need them (an entry hands a node to the kernel). The dispatcher's
// handlers reach it through their request; every method may be called from any session thread.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorv-fs/src/quorv/node_table.hpp"
#include "quorv-fs/src/quorv/ops/dir.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"

namespace quorv::fs {

// An open directory: its stream and the listing readdir answers from (read afresh at offset 0).
struct DirHandle {
  std::string path;
  std::unique_ptr<DirStream> stream;
  std::vector<DirEntry> entries;
  bool filled = false;
};

class MountState {
 public:
  explicit MountState(std::shared_ptr<Inner> inner);

  // The state of the mount a request came from (the session's user data).
  static MountState& of(fuse_req_t req) { return *static_cast<MountState*>(fuse_req_userdata(req)); }

  Inner& inner() const { return *inner_; }
  // Who made the request, with a fresh request number.
  Caller caller(fuse_req_t req);

  // One node per store object; each holds its object open (O_PATH).
  NodeTable nodes;
  // The node `ino`; an unknown node answers EINVAL, and the handler only returns.
  std::optional<NodeTable::Ref> node_or_reply(fuse_req_t req, fuse_ino_t ino);
  // The kernel dropped `n` lookups of `ino`.
  void forget(fuse_ino_t ino, std::uint64_t n);

  // Replies with the entry `name` in the directory node `parent` after an operation answered `r`: the
  // object's node and its attributes as they are now.
  void reply_entry(fuse_req_t req, const NodeTable::Ref& parent, std::string_view name, const Res<Entry>& r);
  // The same for a create, with the new handle in `fi`; the handle is released again when no reply
  // reaches the kernel.
  void reply_create(fuse_req_t req, const NodeTable::Ref& parent, std::string_view name, const Res<ops::Created>& r,
                    fuse_file_info* fi);

  // Whether the kernel's pages of `ino` still show the store file behind the handle `fh` (it did not
  // change since it was last opened or written through the mount); records its current version.
  bool cache_still_valid(fuse_ino_t ino, std::uint64_t fh);
  // A handle that wrote to `ino` was released: its store file as it is now is what the kernel caches.
  void written(fuse_ino_t ino, std::uint64_t fh);
  // The daemon itself changed the attributes of `ino` (a write cleared set-ID bits): the kernel reads
  // them again.
  void attributes_changed(fuse_ino_t ino);

  // The session serving the mount, for notifications to the kernel; set before it serves.
  fuse_session* session = nullptr;

  // Directory handles. A handle's entry stays where it is until take_dir, so readdir uses it unlocked.
  std::uint64_t add_dir(DirHandle h);
  DirHandle* dir(std::uint64_t id);
  std::optional<DirHandle> take_dir(std::uint64_t id);

 private:
  // What the store file looked like when the kernel last cached its pages through a node.
  struct StoreVersion {
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const StoreVersion& o) const;
  };
  static std::optional<StoreVersion> store_version(std::uint64_t fh);

  // Without "default_permissions" the kernel must look every name up again (each lookup checks search
  // permission in the caller's name), so entries are not kept.
  double entry_ttl(double ttl) const;
  // Fills `p` with the node and attributes of `name` in `parent`; an errno when it cannot be opened.
  int entry_param(const NodeTable::Ref& parent, std::string_view name, const Entry& e, fuse_entry_param& p);

  std::shared_ptr<Inner> inner_;
  std::atomic<std::uint64_t> unique_{0};

  // Guards the directory handles and the store versions: requests run on several session threads.
  mutable std::mutex mu_;
  std::unordered_map<fuse_ino_t, StoreVersion> cached_;
  std::unordered_map<std::uint64_t, DirHandle> dirs_;
  std::uint64_t next_dir_ = 1;
};

}  // namespace quorv::fs
