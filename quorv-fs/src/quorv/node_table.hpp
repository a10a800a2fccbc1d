// The FUSE layer's node table: one node per store object (device and inode number), whatever name it
// was reached by. A node knows its object by the store's file handle, so requests on it reach that
// object even after its name was removed or given to another object; its names (FUSE paths) are kept
// for the checks that go by path. Only the most recently used nodes keep their object open (O_PATH),
// so the descriptors held do not grow with the nodes the kernel remembers; a node whose store gives no
// file handle keeps its descriptor. Every method may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"

namespace quorv::fs {

using NodeId = std::uint64_t;  // the FUSE node id; 1 is the root
inline constexpr NodeId kRootNode = 1;

class NodeTable {
 public:
  // What a request needs of a node: a current name (the last one when every name is gone), its object
  // and whether it still has a name.
  struct Ref {
    std::string path;
    std::shared_ptr<const UniqueFd> object;
    ino_t ino = 0;  // the store object's inode number (shown as the file's)
    bool named = true;
    bool is_symlink = false;
    int fd() const { return object ? object->get() : -1; }
  };

  // Nodes that keep their object open beside those that must (the root, stores without file handles).
  static constexpr std::size_t kOpenObjects = 4096;

  // `root` is an O_PATH descriptor of the store root.
  explicit NodeTable(UniqueFd root);

  // The node of the object `object` (O_PATH, taken over; `st` its attributes) reached by `path`: the
  // object's node when it has one (one lookup more, `path` added to its names), else a new node with one
  // lookup. A node that held `path` before loses that name.
  NodeId remember(const std::string& path, UniqueFd object, const struct stat& st);
  // The kernel dropped `n` lookups; the node goes away at 0 (the root never does).
  void forget(NodeId node, std::uint64_t n);

  // Nothing for an unknown node, and for one whose object can no longer be opened.
  std::optional<Ref> get(NodeId node);
  // The node that has `path` as one of its names.
  std::optional<NodeId> find(const std::string& path) const;

  // The name `path` was removed.
  void unlinked(const std::string& path);
  // The object named `from` (and everything below it) is now named `to`; what was named `to` (and below)
  // lost those names.
  void renamed(const std::string& from, const std::string& to);

  std::size_t size() const;
  // The nodes whose object is open now (tests).
  std::size_t open_objects() const;

 private:
  struct Node {
    std::shared_ptr<const UniqueFd> object;  // empty while closed
    std::string handle;                      // the store's file handle; empty: none (the object stays open)
    std::list<NodeId>::iterator lru;         // its place among the open objects, when it has one
    bool in_lru = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool is_symlink = false;
    std::uint64_t nlookup = 0;
    std::set<std::string> names;
    std::string last;  // the last name it had, for a node without names
  };
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };

  // Takes `path` away from whichever node has it. Caller holds mu_.
  void drop_name(const std::string& path);
  // Marks the node's object as just used, closing the least recently used ones beyond kOpenObjects.
  // Caller holds mu_.
  void touch(NodeId id, Node& n);
  // Opens the object of a closed node again: by its file handle, else by its name when that still leads
  // to the same object. Called without mu_.
  UniqueFd reopen(const std::string& handle, const std::string& path, dev_t dev, ino_t ino) const;

  UniqueFd mount_fd_;  // the store root, opened for open_by_handle_at
  StoreFs store_;      // the store root, for lookups by name
  mutable std::mutex mu_;
  std::list<NodeId> lru_;  // nodes with an open object that may be closed, most recent first
  std::unordered_map<NodeId, Node> nodes_;
  std::map<Key, NodeId> by_object_;
  std::map<std::string, NodeId> by_path_;
  NodeId next_ = kRootNode + 1;
};

}  // namespace quorv::fs
