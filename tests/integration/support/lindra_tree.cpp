/*
 * Walks a directory tree and records each entry's metadata and content under its path relative to
 * the root, so that two trees in different places can be compared as maps.
 */
#include "tests/integration/support/lindra_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorv::test {

TreePicture picture_of(const std::string& root) {
  TreePicture pic;
  namespace fs = std::filesystem;
  // The root itself gets no entry, and symbolic links to directories are recorded but not
  // followed, which is the iterator's default.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    struct stat st {};
    // An entry that cannot be examined is left out of the picture.
    if (::lstat(path.c_str(), &st) != 0) continue;
    TreeEntry e;
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.nlink = st.st_nlink;
    e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      e.content = ss.str();
    } else if (S_ISLNK(st.st_mode)) {
      e.content = fs::read_symlink(it->path()).string();
    }
    pic[fs::relative(it->path(), root).string()] = std::move(e);
  }
  return pic;
}

// GoogleTest calls this when a comparison fails; it gives the content's size rather than its bytes
// to keep messages short.
void PrintTo(const TreeEntry& e, std::ostream* os) {
  *os << "{mode " << std::oct << e.mode << std::dec << ", uid " << e.uid << ", gid " << e.gid << ", nlink " << e.nlink
      << ", mtime " << e.mtime_ns << ", " << e.content.size() << " bytes}";
}

}  // namespace quorv::test
