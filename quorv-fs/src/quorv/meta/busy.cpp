/*
 * Keeps track of which paths are held and updates the holds when a path is renamed or removed. The
 * map stores raw pointers, so a hold must go through give_back() before its last shared_ptr is
 * gone. mu_ guards the map and the fields of the holds; records_mu_ is taken before it and keeps
 * renames and removals out while a with_path() callback runs.
 */
#include "quorv-fs/src/quorv/meta/busy.hpp"

#include <vector>

namespace quorv::fs {

// Compares whole components: /a/b is below /a, but /ab is not. A path ending in a slash already
// ends a component, so the prefix match is enough.
bool is_same_or_below(std::string_view key, std::string_view path) {
  if (key.size() < path.size() || key.substr(0, path.size()) != path) return false;
  if (key.size() == path.size()) return true;
  if (!path.empty() && path.back() == '/') return true;
  return key[path.size()] == '/';
}

namespace {

// Visits the entries of `held` at `path` or below it (whole components); `f` may erase the entry it is
// given and answers the iterator to continue from.
template <class Map, class F>
void for_below(Map& held, std::string_view path, F f) {
  for (auto it = held.lower_bound(path); it != held.end();) {
    if (it->first.compare(0, path.size(), path) != 0) break;
    // Siblings can sort between a path and its children: /a-b comes after /a and before /a/b. They
    // must be skipped, as stopping there would miss the children.
    if (!is_same_or_below(it->first, path)) {
      ++it;
      continue;
    }
    it = f(it);
  }
}

}  // namespace

std::shared_ptr<BusyPaths::Hold> BusyPaths::take(std::string_view path) {
  auto hold = std::make_shared<Hold>();
  hold->path = std::string(path);
  std::lock_guard lk(mu_);
  held_[hold->path].insert(hold.get());
  return hold;
}

void BusyPaths::give_back(const std::shared_ptr<Hold>& hold) {
  if (!hold) return;
  std::lock_guard lk(mu_);
  // renamed() updates the hold's path together with its map key, so this lookup still finds a hold
  // that was moved.
  auto it = held_.find(hold->path);
  if (it == held_.end()) return;
  it->second.erase(hold.get());
  if (it->second.empty()) held_.erase(it);
}

bool BusyPaths::is_busy(std::string_view path) const {
  std::lock_guard lk(mu_);
  bool busy = false;
  for_below(held_, path, [&](auto) {
    busy = true;
    // Answering end() stops the walk at the first match.
    return held_.end();
  });
  return busy;
}

std::size_t BusyPaths::count(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(path);
  return it == held_.end() ? 0 : it->second.size();
}

bool BusyPaths::renamed(std::string_view from, std::string_view to, const std::function<bool()>& change) {
  std::lock_guard records(records_mu_);
  // Runs under records_mu_ but before mu_ is taken, so take() and is_busy() are not blocked
  // meanwhile. If it answers false, no hold changes.
  if (change && !change()) return false;
  {
    std::lock_guard lk(mu_);
    if (from != to) {
      // What was at `to` is replaced.
      for_below(held_, to, [&](auto it) {
        for (Hold* h : it->second) h->dropped = true;
        return std::next(it);
      });
      // Collected first and inserted afterwards, since inserting during the walk could add keys
      // that it would visit again.
      std::vector<Hold*> moved;
      for_below(held_, from, [&](auto it) {
        moved.insert(moved.end(), it->second.begin(), it->second.end());
        return held_.erase(it);
      });
      for (Hold* h : moved) {
        // Renaming /a to /b turns a hold on /a/x into /b/x.
        h->path = std::string(to) + h->path.substr(from.size());
        h->dropped = false;
        held_[h->path].insert(h);
      }
    }
  }
  return true;
}

void BusyPaths::removed(std::string_view path) {
  std::lock_guard records(records_mu_);
  std::lock_guard lk(mu_);
  for_below(held_, path, [&](auto it) {
    for (Hold* h : it->second) h->dropped = true;
    return std::next(it);
  });
}

// Marks holds on exactly this path, not those below it.
void BusyPaths::supersede(std::string_view path) {
  std::lock_guard lk(mu_);
  if (auto it = held_.find(path); it != held_.end()) {
    for (Hold* h : it->second) h->superseded = true;
  }
}

bool BusyPaths::with_path(const Hold& hold, const std::function<void(const std::string&)>& f, bool even_dropped) const {
  std::lock_guard records(records_mu_);
  std::string path;
  {
    std::lock_guard lk(mu_);
    if (hold.dropped && !even_dropped) return false;
    path = hold.path;
  }
  // Called with mu_ released but records_mu_ still held, so renamed() cannot change the path while
  // the callback uses it.
  f(path);
  return true;
}

std::string BusyPaths::path_of(const Hold& hold) const {
  // Waits for a rename in progress, so the answer is not a path that is just being replaced.
  std::lock_guard records(records_mu_);
  std::lock_guard lk(mu_);
  return hold.path;
}

bool BusyPaths::dropped(const Hold& hold) const {
  std::lock_guard lk(mu_);
  return hold.dropped;
}

bool BusyPaths::superseded(const Hold& hold) const {
  std::lock_guard lk(mu_);
  return hold.superseded;
}

}  // namespace quorv::fs
