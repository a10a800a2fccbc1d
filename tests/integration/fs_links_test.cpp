// Symbolic links of the store are never followed on a caller's behalf.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"

namespace quorv::test {
namespace {

// Checks that symbolic links in the store neither open a way into the hidden area nor let an
// operation reach files outside the store. The fixture makes a victim file in a temporary
// directory, then seeds the store with links to the root directory, the hidden area and the
// victim. Tests act on the links through the mount, then inspect the store or the outside
// directory to see which object really changed. The last test swaps a directory for a link while
// the mount is running.
class FsLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/quorv-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    outside_ = tmpl;
    std::ofstream(outside_ / "victim") << "keep";
    ::chmod((outside_ / "victim").c_str(), 0644);
    const auto victim = outside_ / "victim";
    QuorvMountOptions o;
    o.prepare_store = [victim](const std::filesystem::path& s) {
      std::filesystem::create_directories(s / "docs");
      std::ofstream(s / "docs" / "x") << "x";
      std::filesystem::create_symlink("/", s / "up");
      std::filesystem::create_symlink(".__.quorv.", s / "hid");
      // Resolved from docs, the ".." leads back to the root, so this link reaches the hidden area
      // from one level down.
      std::filesystem::create_symlink("../.__.quorv./.root", s / "docs" / "back");
      std::filesystem::create_symlink(victim, s / "out");
    };
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
  }
  void TearDown() override {
    // The mount goes first, then the outside directory its links point to. After a skipped SetUp
    // both members are still empty, hence the check before remove_all.
    m_.reset();
    if (!outside_.empty()) std::filesystem::remove_all(outside_);
  }
  std::filesystem::path mnt(const std::string& rel) const { return m_->mnt() / rel; }

  struct stat victim_stat() const {
    struct stat st {};
    ::stat((outside_ / "victim").c_str(), &st);
    return st;
  }

  std::filesystem::path outside_;
  std::unique_ptr<QuorvMount> m_;
};

TEST_F(FsLinks, LinksAreReportedAsLinksAndLeadNowhereHidden) {
  struct stat st {};
  ASSERT_EQ(::lstat(mnt("up").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(mnt("up")), "/");
  ASSERT_EQ(::lstat(mnt("hid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A trailing slash makes path resolution follow the final link, so "hid/" asks for the link's
  // target where plain "hid" under lstat gave the link itself.
  const char* hidden[] = {"hid/", "hid/.root", "docs/back/", "docs/back/.quarantine"};
  for (const char* p : hidden) {
    // Cleared so that an EPERM left by the previous path can't satisfy the check.
    errno = 0;
    EXPECT_NE(::stat(mnt(p).c_str(), &st), 0) << p;
    EXPECT_EQ(errno, EPERM) << p;
    EXPECT_LT(::open(mnt(p).c_str(), O_RDONLY), 0) << p;
  }
}

TEST_F(FsLinks, ChownAndUtimensOfALinkLeaveItsTargetAlone) {
  const auto before = victim_stat();
  ASSERT_EQ(::lchown(mnt("out").c_str(), 1234, 1234), 0) << std::strerror(errno);
  // The first entry is the access time and the second the modification time, so the link's mtime
  // should become 2000.
  struct timespec ts[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, mnt("out").c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
  const auto after = victim_stat();
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Confirms that the calls took effect on the link itself; an unchanged victim alone would also
  // result from calls that did nothing.
  struct stat link {};
  ASSERT_EQ(::lstat((m_->store() / "out").c_str(), &link), 0);
  EXPECT_EQ(link.st_uid, 1234u);
  EXPECT_EQ(link.st_mtim.tv_sec, 2000);
}

TEST_F(FsLinks, ADirectorySwappedForALinkIsNotFollowed) {
  struct stat st {};
  // Makes the kernel look up docs/x now, while docs is still a real directory; the calls after the
  // swap depend on that node.
  ASSERT_EQ(::stat(mnt("docs/x").c_str(), &st), 0);
  // Behind the file system's back: docs now points outside the store, where a file of the same name lies.
  std::filesystem::rename(m_->store() / "docs", m_->store() / "docs.old");
  std::filesystem::copy_file(outside_ / "victim", outside_ / "x");
  std::filesystem::create_symlink(outside_, m_->store() / "docs");
  const auto before = victim_stat();
  // A node the kernel still holds works on the store object it was looked up as (now docs.old/x);
  // a request by name through docs fails.
  EXPECT_EQ(::lchown(mnt("docs/x").c_str(), 1234, 1234), 0) << std::strerror(errno);
  EXPECT_EQ(::truncate(mnt("docs/x").c_str(), 0), 0) << std::strerror(errno);
  // Unlink works on a parent and a name rather than on the file's node, so it has to go through
  // docs, which is now a link.
  EXPECT_NE(::unlink(mnt("docs/x").c_str()), 0);
  struct stat old {};
  ASSERT_EQ(::lstat((m_->store() / "docs.old/x").c_str(), &old), 0);
  EXPECT_EQ(old.st_uid, 1234u);
  EXPECT_EQ(old.st_size, 0);
  struct stat x {};
  ASSERT_EQ(::stat((outside_ / "x").c_str(), &x), 0);
  EXPECT_EQ(x.st_uid, before.st_uid);
  // The outside x is a copy of the victim's "keep", so 4 bytes means the truncate didn't reach it,
  // while docs.old/x went from 1 byte to 0.
  EXPECT_EQ(x.st_size, 4);
}

}  // namespace
}  // namespace quorv::test
