// New nodes belong to the caller; listings show each entry's type and owner.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"

namespace quorv::test {
namespace {

// Checks who owns nodes made through the mount by an unprivileged user, and that type, mode and
// owner agree between mount and store. The fixture seeds two world-writable directories, one of
// them set-group-ID, and runs each test with the default mount options and with none. A test does
// its creating inside as_user, whose callback reports an errno value, and the checks then run back
// in the test body. Without root everything is skipped, since mounting and switching users both
// need it.
class FsOwner : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE and other users";
    QuorvMountOptions o;
    if (!GetParam()) o.opts = {};  // the file system checks permissions itself
    o.prepare_store = [](const std::filesystem::path& s) {
      // The mode is set explicitly afterwards because the umask would otherwise trim the write
      // permission user 1000 needs here.
      std::filesystem::create_directories(s / "pub");
      ::chmod((s / "pub").c_str(), 0777);
      // Group 50 together with the set-group-ID bit in 02777 is what the second test expects new
      // entries to inherit.
      std::filesystem::create_directories(s / "team");
      ::chown((s / "team").c_str(), 0, 50);
      ::chmod((s / "team").c_str(), 02777);
    };
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
  }
  std::string mnt(const std::string& rel) const { return (m_->mnt() / rel).native(); }
  std::unique_ptr<QuorvMount> m_;
};

// A failed lstat leaves the structure zeroed, so a missing node shows up as type 0 and fails the
// type check.
struct stat lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST_P(FsOwner, NodesCreatedByAUserAreTheirs) {
  const std::string pub = mnt("pub");
  // The callback returns 0 or the errno of the first step that failed, which the assertion
  // afterwards prints as text.
  int rc = as_user(1000, 100, {100}, [&] {
    int fd = ::open((pub + "/f").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) return errno;
    if (::write(fd, "data", 4) != 4) return errno;
    if (::close(fd) != 0) return errno;
    if (::chmod((pub + "/f").c_str(), 0600) != 0) return errno;  // at once, as its owner
    if (::mkdir((pub + "/d").c_str(), 0750) != 0) return errno;
    if (::mkfifo((pub + "/p").c_str(), 0640) != 0) return errno;
    if (::symlink("f", (pub + "/l").c_str()) != 0) return errno;
    // The hard link shares the inode of f, so h must show the same 0600 mode and f must end with a
    // link count of 2.
    if (::link((pub + "/f").c_str(), (pub + "/h").c_str()) != 0) return errno;
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = pub + "/s";
    // Using >= keeps room for the terminating zero that strcpy writes. The value 200 marks a path
    // too long for the address, not an errno from a call.
    if (sp.size() >= sizeof addr.sun_path) return 200;
    std::strcpy(addr.sun_path, sp.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
    ::close(s);
    return 0;
  });
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  const auto store = m_->store() / "pub";
  struct Case {
    const char* name;
    mode_t type;
    mode_t perm;  // 0: not checked
  } cases[] = {
      {"f", S_IFREG, 0600}, {"d", S_IFDIR, 0750}, {"p", S_IFIFO, 0640},
      {"l", S_IFLNK, 0},    {"h", S_IFREG, 0600}, {"s", S_IFSOCK, 0},
  };
  // Keeps the type the directory listing itself reported, to be compared with what lstat says
  // about the node.
  std::map<std::string, unsigned char> types;
  DIR* dir = ::opendir(mnt("pub").c_str());
  ASSERT_NE(dir, nullptr);
  while (auto* e = ::readdir(dir)) types[e->d_name] = e->d_type;
  ::closedir(dir);
  for (const auto& c : cases) {
    auto st = lstat_of(store / c.name);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.name;
    EXPECT_EQ(st.st_uid, 1000u) << c.name;
    EXPECT_EQ(st.st_gid, 100u) << c.name;
    if (c.perm) {
      EXPECT_EQ(st.st_mode & 07777, c.perm) << c.name;
    }
    // The same node seen through the mount must have the full mode word of the store's node, type
    // bits included.
    auto through = lstat_of(m_->mnt() / "pub" / c.name);
    EXPECT_EQ(through.st_mode, st.st_mode) << c.name;
    EXPECT_EQ(through.st_uid, 1000u) << c.name;
    // DTTOIF shifts the listing's type into the file type bits of a mode: DT_REG is 8, and 8 << 12
    // is 0100000, which equals S_IFREG. A name missing from the listing yields 0 and fails.
    EXPECT_EQ(static_cast<mode_t>(DTTOIF(types[c.name])), c.type) << c.name;
  }
  EXPECT_EQ(lstat_of(store / "f").st_nlink, 2u);
}

TEST_P(FsOwner, SetGroupIdDirectoryGivesItsGroup) {
  const std::string team = mnt("team");
  // The caller is given group 100 only, so a group of 50 on the new nodes can come only from the
  // directory.
  int rc = as_user(1000, 100, {100}, [&] {
    int fd = ::open((team + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return ::mkdir((team + "/d").c_str(), 0755) == 0 ? 0 : errno;
  });
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  auto f = lstat_of(m_->store() / "team" / "f");
  EXPECT_EQ(f.st_uid, 1000u);
  EXPECT_EQ(f.st_gid, 50u);
  auto d = lstat_of(m_->store() / "team" / "d");
  EXPECT_EQ(d.st_gid, 50u);
  // A new subdirectory must take over the bit as well as the group, so that entries made deeper
  // down inherit the group too.
  EXPECT_TRUE(d.st_mode & S_ISGID);
}

// True keeps the default mount options and is named kernel; false clears them and is named dac.
INSTANTIATE_TEST_SUITE_P(Permissions, FsOwner, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "kernel" : "dac"; });

}  // namespace
}  // namespace quorv::test
