/*
 * Maps kernel node ids to store objects through three indexes that change together under mu_:
 * nodes by id, ids by device and inode, and ids by path. remember adds a lookup and a name, forget
 * takes lookups away and clears a node from all indexes at zero, and renames move whole subtrees
 * of names. touch bounds the open descriptors with a least recently used list, and get reopens a
 * closed object on demand, releasing the lock while it does so.
 */
#include "quorv-fs/src/quorv/node_table.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

namespace quorv::fs {

namespace {

// `key` is `path` or lies below it (whole components).
bool same_or_below(const std::string& key, const std::string& path) {
  if (key.compare(0, path.size(), path) != 0) return false;
  // The byte after the prefix decides: for path "/a", "/a/b" is below it but "/ab" is not. "/"
  // needs its own case because it already ends in the separator. A key shorter than path failed
  // the comparison above, so the index is in range.
  return key.size() == path.size() || path == "/" || key[path.size()] == '/';
}

// The store's file handle of an object (struct file_handle with its bytes); empty when it has none.
std::string handle_of(int object) {
  alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* fh = reinterpret_cast<file_handle*>(buf);
  // Goes in as the room available and comes back as the length used.
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(object, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return {};
  // The header is kept with the bytes, so reopen can cast a copy of the string straight back to a
  // file_handle.
  return std::string(buf, sizeof(file_handle) + fh->handle_bytes);
}

}  // namespace

NodeTable::NodeTable(UniqueFd root) {
  // A readable descriptor, since open_by_handle_at does not accept an O_PATH one as its mount
  // reference. This and the other uses of root must precede its move into the node.
  mount_fd_ = UniqueFd(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  store_ = StoreFs(UniqueFd(::openat(root.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  struct stat st {};
  ::fstat(root.get(), &st);
  Node n;
  n.dev = st.st_dev;
  n.ino = st.st_ino;
  n.nlookup = 1;
  n.names.insert("/");
  n.last = "/";
  n.object = std::make_shared<const UniqueFd>(std::move(root));
  by_object_[{n.dev, n.ino}] = kRootNode;
  by_path_["/"] = kRootNode;
  // The root's handle stays empty and it never enters lru_, so touch cannot close its object.
  nodes_.emplace(kRootNode, std::move(n));
}

void NodeTable::drop_name(const std::string& path) {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  auto n = nodes_.find(it->second);
  // Only the name goes. The node and its last path stay, so get can still answer for an object
  // that was unlinked but not forgotten.
  if (n != nodes_.end()) n->second.names.erase(path);
  by_path_.erase(it);
}

NodeId NodeTable::remember(const std::string& path, UniqueFd object, const struct stat& st) {
  std::lock_guard lk(mu_);
  const Key key{st.st_dev, st.st_ino};
  NodeId id;
  if (auto known = by_object_.find(key); known != by_object_.end()) {
    id = known->second;
    Node& n = nodes_[id];
    ++n.nlookup;
    // Just opened: it serves the requests that follow.
    if (!n.object) n.object = std::make_shared<const UniqueFd>(std::move(object));
    if (!n.handle.empty()) touch(id, n);
  } else {
    id = next_++;
    Node n;
    n.handle = handle_of(object.get());
    n.object = std::make_shared<const UniqueFd>(std::move(object));
    n.dev = st.st_dev;
    n.ino = st.st_ino;
    n.is_symlink = S_ISLNK(st.st_mode);
    n.nlookup = 1;
    const bool closable = !n.handle.empty();
    Node& added = nodes_.emplace(id, std::move(n)).first->second;
    // touch stores a list position in the node, so it must be given the one inside the map, not
    // the local that was moved from.
    if (closable) touch(id, added);
    by_object_[key] = id;
  }
  auto at = by_path_.find(path);
  if (at == by_path_.end() || at->second != id) {
    // The path now leads to a different object, so the node that held it loses the name before
    // this one takes it.
    drop_name(path);
    by_path_[path] = id;
  }
  Node& n = nodes_[id];
  n.names.insert(path);
  n.last = path;
  return id;
}

void NodeTable::forget(NodeId node, std::uint64_t count) {
  if (node == kRootNode) return;
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  // Stops at zero instead of wrapping: forgetting 5 of 3 lookups leaves 0.
  n.nlookup = n.nlookup > count ? n.nlookup - count : 0;
  if (n.nlookup > 0) return;
  for (const auto& name : n.names) {
    auto bp = by_path_.find(name);
    if (bp != by_path_.end() && bp->second == node) by_path_.erase(bp);
  }
  auto bo = by_object_.find({n.dev, n.ino});
  if (bo != by_object_.end() && bo->second == node) by_object_.erase(bo);
  if (n.in_lru) lru_.erase(n.lru);
  nodes_.erase(it);
}

void NodeTable::touch(NodeId id, Node& n) {
  if (n.in_lru) {
    // splice moves the list element without invalidating n.lru.
    lru_.splice(lru_.begin(), lru_, n.lru);
    return;
  }
  lru_.push_front(id);
  n.lru = lru_.begin();
  n.in_lru = true;
  // With 4096 objects open, one more puts the oldest at the back over the limit and closes it. The
  // node just used is at the front and is not the one evicted.
  while (lru_.size() > kOpenObjects) {
    auto old = nodes_.find(lru_.back());
    lru_.pop_back();
    if (old == nodes_.end()) continue;
    old->second.in_lru = false;
    // A request under way keeps its own reference; the descriptor closes when it is done.
    old->second.object.reset();
  }
}

UniqueFd NodeTable::reopen(const std::string& handle, const std::string& path, dev_t dev, ino_t ino) const {
  std::string copy = handle;  // open_by_handle_at wants a writable handle
  UniqueFd fd(::open_by_handle_at(mount_fd_.get(), reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC));
  if (fd.valid() || path.empty()) return fd;
  // A handle the store no longer decodes (a FUSE store drops them with its inodes): the name, when it
  // still leads to this object.
  auto by_name = store_.open(path, O_PATH);
  struct stat st {};
  // The name may have been given to another object since, so device and inode must both match or
  // nothing is returned.
  if (!by_name || ::fstat(by_name->get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return {};
  return std::move(*by_name);
}

std::optional<NodeTable::Ref> NodeTable::get(NodeId node) {
  std::unique_lock lk(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  Ref r;
  {
    const Node& n = it->second;
    r.named = !n.names.empty();
    // The last name it was reached by, while it still has that name.
    r.path = r.named && !n.names.count(n.last) ? *n.names.begin() : n.last;
    r.ino = n.ino;
    r.is_symlink = n.is_symlink;
  }
  if (it->second.object) {
    r.object = it->second.object;
    if (it->second.in_lru) touch(node, it->second);
    return r;
  }
  // Copied because the lock is released for the reopen, during which another thread may forget the
  // node.
  const std::string handle = it->second.handle;
  const dev_t dev = it->second.dev;
  lk.unlock();
  UniqueFd fd = reopen(handle, r.named ? r.path : std::string(), dev, r.ino);
  lk.lock();
  // Looked up again, as the old iterator may no longer be valid. If another thread reopened the
  // object first, its descriptor is used and ours closes on return.
  it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  if (!it->second.object && fd.valid()) {
    it->second.object = std::make_shared<const UniqueFd>(std::move(fd));
    touch(node, it->second);
  }
  // Its object is gone from the store: nothing else may be reached in its place.
  if (!it->second.object) return std::nullopt;
  r.object = it->second.object;
  return r;
}

std::optional<NodeId> NodeTable::find(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

void NodeTable::unlinked(const std::string& path) {
  std::lock_guard lk(mu_);
  drop_name(path);
}

void NodeTable::renamed(const std::string& from, const std::string& to) {
  if (from == to) return;
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, NodeId>> moved;
  for (auto it = by_path_.lower_bound(from); it != by_path_.end();) {
    if (it->first.compare(0, from.size(), from) != 0) break;
    // Unrelated names can sort in between: "/a-b" comes after "/a" but before "/a/b". They are
    // skipped, not taken as the end of the range.
    if (!same_or_below(it->first, from)) {
      ++it;
      continue;
    }
    // Collected first and inserted after the walk, so that a new name cannot land in the range
    // still being walked.
    moved.emplace_back(it->first, it->second);
    auto n = nodes_.find(it->second);
    if (n != nodes_.end()) n->second.names.erase(it->first);
    it = by_path_.erase(it);
  }
  // What was named `to` or below it is replaced (an empty directory, or a file).
  std::vector<std::string> replaced;
  for (auto it = by_path_.lower_bound(to); it != by_path_.end() && it->first.compare(0, to.size(), to) == 0; ++it) {
    if (same_or_below(it->first, to)) replaced.push_back(it->first);
  }
  // Done once the moved names are out of the map and before they return under `to`, so only the
  // replaced objects lose names. drop_name erases from by_path_, hence the separate list.
  for (const auto& p : replaced) drop_name(p);
  for (auto& [p, id] : moved) {
    // Renaming "/a" to "/b" turns "/a/x" into "/b" plus "/x".
    std::string np = to + p.substr(from.size());
    by_path_[np] = id;
    Node& n = nodes_[id];
    n.names.insert(np);
    if (n.last == p) n.last = np;
  }
}

std::size_t NodeTable::size() const {
  std::lock_guard lk(mu_);
  return nodes_.size();
}

// Can exceed kOpenObjects, since the root and nodes without a file handle are counted too.
std::size_t NodeTable::open_objects() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, node] : nodes_) n += node.object ? 1 : 0;
  return n;
}

}  // namespace quorv::fs
