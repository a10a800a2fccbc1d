// The protected file system under pressure: a data directory that runs full, and a burst of releases
// against a small task queue.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

// The parameter picks who checks permissions: true keeps the default mount options, false empties
// them. Without root, the skip in SetUp ends the test before its body, so no mount is tried.
class FsPressure : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  }
  QuorvMountOptions options() const {
    QuorvMountOptions o;
    if (!GetParam()) o.opts = {};
    return o;
  }
};

TEST_P(FsPressure, AFullDataDirectoryLeavesNoPathBusy) {
  std::filesystem::path data;
  auto o = options();
  // The data directory goes beside the store on a 4 MiB tmpfs of its own, so filling it leaves the
  // store's room alone.
  o.prepare_store = [&](const std::filesystem::path& store) {
    data = store.parent_path() / "data";
    std::filesystem::create_directory(data);
    ASSERT_EQ(::mount("quorv-i19-data", data.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
  };
  {
    QuorvMount m(o);
    ASSERT_TRUE(m.mounted()) << m.error();
    auto db = fs::MetaDb::open(m.meta_db());
    // Fill the data directory.
    {
      std::ofstream fill(data / "filler", std::ios::binary);
      std::string chunk(1 << 16, 'x');
      // Up to 256 chunks of 64 KiB make 16 MiB, four times what the tmpfs holds, so a failed write
      // ends the loop before the count does.
      for (int i = 0; i < 256 && fill.write(chunk.data(), chunk.size()); ++i) {}
    }
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(write_file(m.mnt() / ("f" + std::to_string(i)), "text " + std::to_string(i) + "\n"), 0);
    }
    // A release reaches the daemon after close() has returned: its task may start after a first wait.
    bool busy = true;
    for (int i = 0; i < 50 && busy; ++i) {
      ASSERT_TRUE(m.wait_background(120s));
      busy = db.is_pinned("/");
      if (busy) std::this_thread::sleep_for(100ms);
    }
    // The room comes back only after busy was read, so that value speaks for the full directory,
    // while the renames and removals below have space again.
    std::filesystem::remove(data / "filler");
    EXPECT_FALSE(busy) << "a path stayed busy after its task";
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(::rename((m.mnt() / ("f" + std::to_string(i))).c_str(), (m.mnt() / ("g" + std::to_string(i))).c_str()),
                0)
          << std::strerror(errno);
      EXPECT_EQ(::unlink((m.mnt() / ("g" + std::to_string(i))).c_str()), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(m.wait_background(120s));
    EXPECT_TRUE(m.unmount());
  }
  // The mount object is gone by here. The tmpfs is detached before remove_all, since a directory
  // that is a mount point can't be removed.
  if (!data.empty()) {
    EXPECT_EQ(::umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    std::filesystem::remove_all(data.parent_path());
  }
}

// The queue is the same in both permission modes; the burst runs once (20 000 releases, under 20 s on a
// loaded machine).
TEST(FsBurst, ABurstOfReleasesKeepsTheQueueWithinItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  fs::RuntimeOptions ro;
  ro.workers = 8;
  ro.queue_capacity = 64;
  // The small runtime is installed before the mount is made, so that the mount's tasks go to it;
  // the previous one is kept and put back at the end.
  auto previous = fs::Runtime::global_shared();
  auto runtime = std::make_shared<fs::Runtime>(ro);
  fs::Runtime::install_global(runtime);
  {
    QuorvMount m;
    ASSERT_TRUE(m.mounted()) << m.error();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(write_file(m.mnt() / ("b" + std::to_string(i)), "b\n"), 0);
    for (int i = 0; i < 20000; ++i) {
      // The 20000 opens go round 100 files, 200 for each.
      int fd = ::open((m.mnt() / ("b" + std::to_string(i % 100))).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      ASSERT_EQ(::close(fd), 0);
    }
    ASSERT_TRUE(runtime->wait_idle_for(300s));
    EXPECT_TRUE(m.unmount());
  }
  EXPECT_LE(runtime->peak_queued(), 64u);
  // A peak above zero shows that tasks did wait in the queue; the upper bound alone would also
  // hold for a queue nobody used.
  EXPECT_GT(runtime->peak_queued(), 0u);
  fs::Runtime::install_global(previous);
}

INSTANTIATE_TEST_SUITE_P(Permissions, FsPressure, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "kernel" : "dac"; });

}  // namespace
}  // namespace quorv::test
