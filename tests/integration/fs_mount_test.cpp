// Start-up of the protected file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"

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

}  // namespace
}  // namespace quorv::test
