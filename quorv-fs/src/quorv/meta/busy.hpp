// Busy counters: the paths that background tasks are working on, kept in memory (they mean nothing
// after the process ends). A hold follows renames of its path and learns of the path's removal, so a
// task classifies a file under the name it has when the task runs and records under the name it has
// when the records are written.
//
// Lock order: records_mu_ (record writes and record moves), then mu_ (the table). Taking, giving back
// and the busy test use mu_ only, so they never wait for a record write.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quorv::fs {

class BusyPaths {
 public:
  // One task's hold on a path. Fields are read and written under the table's lock.
  struct Hold {
    std::string path;         // FUSE form ("/a/b"); follows renames
    bool dropped = false;     // the path was removed or replaced by another object
    bool superseded = false;  // the file was renamed over another one: a new task judges it as that one's rewrite
  };

  // Takes a hold on `path` (raw bytes, any encoding).
  std::shared_ptr<Hold> take(std::string_view path);
  // Gives `hold` back; a second call does nothing.
  void give_back(const std::shared_ptr<Hold>& hold);

  // Whether a hold on `path` itself or on a path below it exists.
  bool is_busy(std::string_view path) const;
  // The number of holds on exactly `path`.
  std::size_t count(std::string_view path) const;

  // Renames the object at `from` to `to` with `change` (the store rename and the move of its records;
  // true when the rename happened), serialised with record writes and with path_of(), so no record is
  // written under a name the rename gives up. After a rename, holds on `from` (and every path below it)
  // are at `to`; holds that were at `to` or below are dropped (their objects were replaced). Answers
  // what `change` answered.
  bool renamed(std::string_view from, std::string_view to, const std::function<bool()>& change = {});
  // The object at `path` (and everything below) is gone: holds on it are dropped.
  void removed(std::string_view path);
  // The holds on exactly `path` are superseded: their file is judged by another task.
  void supersede(std::string_view path);

  // Runs `f` with the hold's current path, serialised with renamed(); answers false (and does not run
  // `f`) when the hold was dropped, unless `even_dropped` (then `f` gets the hold's last path).
  bool with_path(const Hold& hold, const std::function<void(const std::string&)>& f, bool even_dropped = false) const;
  // The hold's current name; waits for a rename under way.
  std::string path_of(const Hold& hold) const;
  bool dropped(const Hold& hold) const;
  bool superseded(const Hold& hold) const;

 private:
  mutable std::mutex records_mu_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<Hold*>, std::less<>> held_;
};

// Whether `key` is `path` itself or lies below it (whole path components).
bool is_same_or_below(std::string_view key, std::string_view path);

}  // namespace quorv::fs
