// Start-up of the protected file system, and the fixture's end of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace quorv::test {
namespace {

TEST(FsMount, AMissingModelFailsTheMountAndLeavesNoHiddenArea) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  char tmpl[] = "/tmp/quorv-nolib-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  QuorvMountOptions o;
  o.lib_dir = tmpl;
  {
    QuorvMount m(o);
    EXPECT_FALSE(m.mounted());
    EXPECT_FALSE(m.error().empty());
    EXPECT_FALSE(is_mounted(m.mnt()));
    EXPECT_FALSE(std::filesystem::exists(m.store() / ".__.quorv."));
  }
  std::filesystem::remove_all(tmpl);
}

TEST(FsMount, MountsWithTheStagedModelsAndCreatesTheHiddenArea) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  QuorvMount m;
  ASSERT_TRUE(m.mounted()) << m.error();
  for (const char* d : {".__.quorv./.root/.workdir", ".__.quorv./.root/.meta", ".__.quorv./.root/.quarantine"}) {
    struct stat st {};
    ASSERT_EQ(::stat((m.store() / d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_TRUE(std::filesystem::exists(m.meta_db()));
  EXPECT_TRUE(m.unmount());
  EXPECT_FALSE(is_mounted(m.mnt()));
}

// A descriptor left open keeps a lazily unmounted file system alive: the fixture ends its connection
// through the FUSE control file system, which it mounts itself where the machine has none.
TEST(FsMount, AnUnmountEndsTheConnectionADescriptorStillHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  QuorvMount m;
  ASSERT_TRUE(m.mounted()) << m.error();
  ASSERT_EQ(write_file(m.mnt() / "held", "held\n"), 0);
  const int fd = ::open((m.mnt() / "held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(m.unmount());
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), -1);
  EXPECT_EQ(errno, ENOTCONN);
  ::close(fd);
}

}  // namespace
}  // namespace quorv::test
