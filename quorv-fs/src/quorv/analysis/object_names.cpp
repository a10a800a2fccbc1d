#include "quorv-fs/src/quorv/analysis/object_names.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"

namespace quorv::fs {
namespace {

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string child_path(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// Called for each entry of a listed directory with its FUSE path and the directory's descriptor; true
// ends the walk at that entry.
using Visit = std::function<bool(const std::string& path, int dirfd, const dirent& entry)>;

// Lists the directory `dir` if it lies on `dev`, calling `visit` for each entry; with `subdirs`, collects
// its subdirectories (the hidden area at the root left out). Answers the path `visit` stopped at.
std::optional<std::string> scan(const StoreFs& store, const std::string& dir, dev_t dev, const Visit& visit,
                                std::vector<std::string>* subdirs) {
  auto fd = store.open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  struct stat here {};
  if (::fstat(fd->get(), &here) != 0 || here.st_dev != dev) return std::nullopt;
  const int dfd = fd->get();
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dfd), ::closedir);
  if (!stream) return std::nullopt;
  fd->release();  // the stream owns it now
  while (const dirent* e = ::readdir(stream.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (dir == "/" && PREFIX == e->d_name) continue;
    const std::string path = child_path(dir, e->d_name);
    if (visit(path, dfd, *e)) return path;
    if (!subdirs) continue;
    struct stat st {};
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN)
      is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) subdirs->push_back(path);
  }
  return std::nullopt;
}

// Breadth first from the root, so a name near the root is found before a deep tree is read.
std::optional<std::string> walk(const StoreFs& store, dev_t dev, const Visit& visit) {
  std::vector<std::string> queue{"/"};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::string dir = queue[i];
    if (auto found = scan(store, dir, dev, visit, &queue)) return found;
  }
  return std::nullopt;
}

std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

bool names_object(const StoreFs& store, std::string_view path, const struct stat& object) {
  auto st = store.lstat(path);
  return st && same_object(*st, object);
}

std::optional<std::string> find_object_name(const StoreFs& store, const struct stat& object, std::string_view hint) {
  const Visit is_object = [&](const std::string&, int dfd, const dirent& e) {
    struct stat st {};
    return e.d_ino == object.st_ino && ::fstatat(dfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_object(st, object);
  };
  if (auto found = scan(store, parent_of(hint), object.st_dev, is_object, nullptr)) return found;
  return walk(store, object.st_dev, is_object);
}

void index_linked_files(const StoreFs& store, MetaDb& db) {
  struct stat root {};
  if (::fstat(store.root_fd(), &root) != 0) return;
  walk(store, root.st_dev, [&](const std::string& path, int dfd, const dirent& e) {
    struct stat st {};
    if ((e.d_type == DT_REG || e.d_type == DT_UNKNOWN) && ::fstatat(dfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_nlink > 1) {
      db.index_name(st.st_ino, path);
    }
    return false;
  });
}

}  // namespace quorv::fs
