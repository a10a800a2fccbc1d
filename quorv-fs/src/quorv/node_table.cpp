#include "quorv-fs/src/quorv/node_table.hpp"

#include <vector>

namespace quorv::fs {

namespace {

// `key` is `path` or lies below it (whole components).
bool same_or_below(const std::string& key, const std::string& path) {
  if (key.compare(0, path.size(), path) != 0) return false;
  return key.size() == path.size() || path == "/" || key[path.size()] == '/';
}

}  // namespace

NodeTable::NodeTable(UniqueFd root) {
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
  nodes_.emplace(kRootNode, std::move(n));
}

void NodeTable::drop_name(const std::string& path) {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  auto n = nodes_.find(it->second);
  if (n != nodes_.end()) n->second.names.erase(path);
  by_path_.erase(it);
}

NodeId NodeTable::remember(const std::string& path, UniqueFd object, const struct stat& st) {
  std::lock_guard lk(mu_);
  const Key key{st.st_dev, st.st_ino};
  NodeId id;
  if (auto known = by_object_.find(key); known != by_object_.end()) {
    id = known->second;
    ++nodes_[id].nlookup;
  } else {
    id = next_++;
    Node n;
    n.object = std::make_shared<const UniqueFd>(std::move(object));
    n.dev = st.st_dev;
    n.ino = st.st_ino;
    n.is_symlink = S_ISLNK(st.st_mode);
    n.nlookup = 1;
    nodes_.emplace(id, std::move(n));
    by_object_[key] = id;
  }
  auto at = by_path_.find(path);
  if (at == by_path_.end() || at->second != id) {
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
  n.nlookup = n.nlookup > count ? n.nlookup - count : 0;
  if (n.nlookup > 0) return;
  for (const auto& name : n.names) {
    auto bp = by_path_.find(name);
    if (bp != by_path_.end() && bp->second == node) by_path_.erase(bp);
  }
  auto bo = by_object_.find({n.dev, n.ino});
  if (bo != by_object_.end() && bo->second == node) by_object_.erase(bo);
  nodes_.erase(it);
}

std::optional<NodeTable::Ref> NodeTable::get(NodeId node) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  const Node& n = it->second;
  Ref r;
  r.named = !n.names.empty();
  // The last name it was reached by, while it still has that name.
  r.path = r.named && !n.names.count(n.last) ? *n.names.begin() : n.last;
  r.object = n.object;
  r.ino = n.ino;
  r.is_symlink = n.is_symlink;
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
    if (!same_or_below(it->first, from)) {
      ++it;
      continue;
    }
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
  for (const auto& p : replaced) drop_name(p);
  for (auto& [p, id] : moved) {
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

}  // namespace quorv::fs
