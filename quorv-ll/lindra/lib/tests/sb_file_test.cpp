// The super-block reader needs a block device: a regular file cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quorv-ll/lindra/lib/lindra_sb.h"

TEST(SuperBlockReadFile, RegularFileFailsWithoutLeaking) {
  char tmpl[] = "/tmp/lindra-sbfile-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  lindra_super_block* copies[2] = {reinterpret_cast<lindra_super_block*>(1), nullptr};
  errno = 0;
  EXPECT_EQ(__lindra_sb_read(fd, copies, nullptr), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(copies[0], nullptr);
  EXPECT_EQ(copies[1], nullptr);
  EXPECT_EQ(lindra_sb_read(fd), nullptr);
  close(fd);
  unlink(tmpl);
}
