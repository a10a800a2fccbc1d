// Without default_permissions the file system refuses what the kernel would refuse.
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

// Checks a mount without default_permissions against fixed expectations: uid 1001 must be refused
// with a given errno, and the owner, uid 1000, must be let through. SetUp fills the store as root
// before the tests act on it through the mount, and as_user runs each operation under the caller's
// ids. Afterwards the tests look into the store itself, so a refusal that still changed something,
// or a success that changed nothing, is noticed.
class FsDac : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE and other users";
    QuorvMountOptions o;
    o.opts = {};
    o.prepare_store = [](const std::filesystem::path& s) {
      auto own = [](const std::filesystem::path& p, mode_t mode) {
        ::chown(p.c_str(), 1000, 100);
        ::chmod(p.c_str(), mode);
      };
      std::filesystem::create_directories(s / "home");
      own(s / "home", 0755);
      std::ofstream(s / "home" / "f") << "owned by 1000";
      own(s / "home" / "f", 0644);
      // The directory stays root's and is writable for everyone, but its sticky bit lets only the
      // owner of an entry, the owner of the directory or root remove or rename it. So g is refused
      // to uid 1001 with EPERM, even though the mode of g is 0666.
      std::filesystem::create_directories(s / "tmp");
      ::chmod((s / "tmp").c_str(), 01777);
      std::ofstream(s / "tmp" / "g") << "owned by 1000";
      own(s / "tmp" / "g", 0666);
    };
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
  }
  std::string mnt(const std::string& rel) const { return (m_->mnt() / rel).native(); }
  std::unique_ptr<QuorvMount> m_;
};

TEST_F(FsDac, AnotherUserIsRefused) {
  // EACCES is expected where permission bits refuse, EPERM where the operation belongs to the
  // owner. An op answers 0 when it was let through, which fails the case.
  struct Case {
    const char* what;
    std::function<int()> op;
    int expected;
  } cases[] = {
      {"open for writing", [&] { return ::open(mnt("home/f").c_str(), O_WRONLY) < 0 ? errno : 0; }, EACCES},
      {"truncate", [&] { return ::truncate(mnt("home/f").c_str(), 0) ? errno : 0; }, EACCES},
      {"chmod", [&] { return ::chmod(mnt("home/f").c_str(), 0666) ? errno : 0; }, EPERM},
      {"chown", [&] { return ::chown(mnt("home/f").c_str(), 1001, 1001) ? errno : 0; }, EPERM},
      {"utimens",
       [&] {
         struct timespec ts[2] = {{1, 0}, {1, 0}};
         return ::utimensat(AT_FDCWD, mnt("home/f").c_str(), ts, 0) ? errno : 0;
       },
       EPERM},
      {"unlink", [&] { return ::unlink(mnt("home/f").c_str()) ? errno : 0; }, EACCES},
      {"rename away", [&] { return ::rename(mnt("home/f").c_str(), mnt("tmp/f").c_str()) ? errno : 0; }, EACCES},
      {"create", [&] { return ::open(mnt("home/new").c_str(), O_CREAT | O_WRONLY, 0644) < 0 ? errno : 0; }, EACCES},
      {"mkdir", [&] { return ::mkdir(mnt("home/d").c_str(), 0755) ? errno : 0; }, EACCES},
      {"unlink in sticky dir", [&] { return ::unlink(mnt("tmp/g").c_str()) ? errno : 0; }, EPERM},
      {"rename in sticky dir", [&] { return ::rename(mnt("tmp/g").c_str(), mnt("tmp/h").c_str()) ? errno : 0; }, EPERM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_user(1001, 1001, {}, c.op), c.expected) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(::stat((m_->store() / "home" / "f").c_str(), &st), 0);
  // "owned by 1000" is 13 bytes long, so neither the truncation nor the open changed the file.
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(std::filesystem::exists(m_->store() / "tmp" / "g"));
}

TEST_F(FsDac, TheOwnerMayDoThem) {
  // Stops at the first refusal and hands back its errno. The unlink needs the rename before it, as
  // h does not exist until then.
  int rc = as_user(1000, 100, {100}, [&] {
    if (::truncate(mnt("home/f").c_str(), 2)) return errno;
    if (::chmod(mnt("home/f").c_str(), 0600)) return errno;
    // An owner may give a file to a group they belong to; -1 leaves the user alone.
    if (::chown(mnt("home/f").c_str(), -1, 100)) return errno;
    if (::rename(mnt("tmp/g").c_str(), mnt("tmp/h").c_str())) return errno;
    if (::unlink(mnt("tmp/h").c_str())) return errno;
    return 0;
  });
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  struct stat st {};
  ASSERT_EQ(::stat((m_->store() / "home" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace quorv::test
