#include "quorv-fs/src/quorv/analysis/object_names.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"

namespace quorv::fs {
namespace {

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string child_path(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// Looks through the directory `dir` for a name of `object`; with `subdirs`, collects its subdirectories on
// the object's device (the hidden area at the root left out).
std::optional<std::string> scan(const StoreFs& store, const std::string& dir, const struct stat& object,
                                std::vector<std::string>* subdirs) {
  auto fd = store.open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  struct stat here {};
  if (::fstat(fd->get(), &here) != 0 || here.st_dev != object.st_dev) return std::nullopt;
  const int dfd = fd->get();
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dfd), ::closedir);
  if (!stream) return std::nullopt;
  fd->release();  // the stream owns it now
  while (const dirent* e = ::readdir(stream.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (dir == "/" && PREFIX == e->d_name) continue;
    struct stat st {};
    if (e->d_ino == object.st_ino) {
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_object(st, object)) {
        return child_path(dir, e->d_name);
      }
    }
    if (!subdirs) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN)
      is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) subdirs->push_back(child_path(dir, e->d_name));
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
  const std::string near = parent_of(hint);
  if (auto found = scan(store, near, object, nullptr)) return found;
  // Breadth first: a name near the root is found before a deep tree is read.
  std::vector<std::string> queue{"/"};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::string dir = queue[i];
    if (auto found = scan(store, dir, object, &queue)) return found;
  }
  return std::nullopt;
}

}  // namespace quorv::fs
