// lindrad killed with SIGKILL: every checkpoint made before it is intact, what was acknowledged (closed
// files) is still there, and the file system mounts again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "lindra-utils/lib/lindra.h"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/lindra_tree.hpp"
#include "tests/integration/support/private_dirs.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace {

using quorv::test::LindraDevice;
using quorv::test::picture_of;
using quorv::test::TreePicture;

std::vector<lindra_cpinfo> checkpoints(const LindraDevice& dev) {
  lindra* l = lindra_open(dev.device().c_str(), nullptr, LINDRA_OPEN_RDONLY);
  EXPECT_NE(l, nullptr) << std::strerror(errno);
  if (l == nullptr) return {};
  std::vector<lindra_cpinfo> out(64);
  ssize_t n = lindra_get_cpinfo(l, 1, LINDRA_CHECKPOINT, out.data(), out.size());
  EXPECT_GE(n, 0) << std::strerror(errno);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  lindra_close(l);
  return out;
}

std::uint64_t sync_now(const LindraDevice& dev) {
  lindra* l = lindra_open(dev.device().c_str(), nullptr, LINDRA_OPEN_RDWR);
  if (l == nullptr) return 0;
  lindra_cno_t cno = 0;
  EXPECT_EQ(lindra_sync(l, &cno), 0) << std::strerror(errno);
  lindra_close(l);
  return cno;
}

void write_file(const std::string& path, std::size_t n, char c) {
  std::ofstream(path, std::ios::binary) << std::string(n, c);
}

TEST(LindradCrash, KilledDaemonKeepsEveryCheckpoint) {
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  // No timed checkpoints: only SYNC makes them, so the state at the kill is known exactly.
  std::string live = dev.mount("nogc,interval=3600");
  ASSERT_FALSE(live.empty());

  std::map<std::uint64_t, TreePicture> expected;
  for (int round = 0; round < 3; ++round) {
    write_file(live + "/f" + std::to_string(round), 20000 + round, static_cast<char>('a' + round));
    write_file(live + "/f0", 100 + round, static_cast<char>('k' + round));  // rewritten every round
    std::uint64_t cno = sync_now(dev);
    ASSERT_GT(cno, 1u);
    expected[cno] = picture_of(live);
  }
  const auto before = checkpoints(dev);
  // Changes after the last checkpoint: answered (the files are closed), but in no checkpoint yet.
  write_file(live + "/unsaved", 5000, 'u');
  write_file(live + "/f1", 10, 'z');
  const TreePicture acknowledged = picture_of(live);

  pid_t pid = LindraDevice::daemon_pid(live);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dev.unmount(live);

  live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  const auto after = checkpoints(dev);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].ci_cno, before[i].ci_cno);
    EXPECT_EQ(after[i].ci_create, before[i].ci_create);
    EXPECT_EQ(after[i].ci_blocks_count, before[i].ci_blocks_count);
    EXPECT_EQ(after[i].ci_inodes_count, before[i].ci_inodes_count);
  }
  // The live tree holds everything that was answered, and each checkpoint still mounts as it was.
  EXPECT_EQ(picture_of(live), acknowledged);
  for (const auto& [cno, pic] : expected) {
    auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), std::to_string(cno)});
    ASSERT_EQ(chcp.status, 0) << chcp.err;
    std::string ro = dev.mount("cp=" + std::to_string(cno) + ",ro");
    ASSERT_FALSE(ro.empty());
    EXPECT_EQ(picture_of(ro), pic) << "checkpoint " << cno;
    dev.unmount(ro);
  }
  // Writing goes on where it stopped.
  write_file(live + "/again", 10, 'x');
  EXPECT_GT(sync_now(dev), after.back().ci_cno);
}

// Right after a read of the root, the kernel answers stat of a dead mount's root from its cache: mount.lindra
// still tells the mount dead, takes it away and mounts on the same directory at once.
TEST(LindradCrash, DeadMountIsTakenAwayAtOnceThoughItsRootWasJustRead) {
  const std::string why = quorv::test::enter_private_system_dirs();
  if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  write_file(live + "/kept", 100, 'k');
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0) << std::strerror(errno);

  const pid_t pid = LindraDevice::daemon_pid(live);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(quorv::test::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(::stat(live.c_str(), &st), 0) << "the root's attributes are no longer cached";

  auto res = dev.tool("sbin/mount.lindra", {"-o", "nogc", dev.device(), live});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.err.find("removed the mount of a lindrad that had died on " + live), std::string::npos) << res.err;
  EXPECT_EQ(quorv::test::read_file(live + "/kept"), std::string(100, 'k'));
}

}  // namespace
