// The lindra ioctl commands of lindrad, called directly on the mount directory: listings, mode changes,
// deletion rules, and bad arguments that must fail cleanly while the daemon keeps serving.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "lindra-utils/lib/lindra.h"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/lindra_tree.hpp"

namespace {

using quorv::test::LindraDevice;

// Every test starts from a fresh device with checkpoints 1 to 5 and sends its ioctls through fd_,
// a read-only descriptor of the mount directory. The tests assert exact checkpoint numbers, so a
// checkpoint made by anything but the explicit syncs would break them.
class LindradIoctl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dev_.device().empty());
    live_ = dev_.mount("nogc,interval=3600");
    ASSERT_FALSE(live_.empty());
    fd_ = ::open(live_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd_, 0);
    // Checkpoints 2 to 5, each with one more file.
    for (int i = 2; i <= 5; ++i) {
      // File i holds i * 5000 bytes, so file3 has 15000. The temporary stream closes at the end of
      // the statement, before the sync that is to include the file.
      std::ofstream(live_ + "/file" + std::to_string(i)) << std::string(static_cast<std::size_t>(i) * 5000, 'q');
      std::uint64_t cno = 0;
      ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_SYNC, &cno), 0) << std::strerror(errno);
      ASSERT_EQ(cno, static_cast<std::uint64_t>(i));
    }
  }
  void TearDown() override {
    // An open descriptor would keep the mount busy, so it is closed here, before dev_ is
    // destroyed.
    if (fd_ >= 0) ::close(fd_);
  }

  // Lists up to n entries from index on. A failed ioctl is recorded but does not stop the test.
  std::vector<lindra_cpinfo> cpinfo(std::uint64_t index, std::uint16_t flags, std::uint32_t n) {
    std::vector<lindra_cpinfo> out(n);
    lindra_argv argv{};
    argv.v_base = reinterpret_cast<std::uintptr_t>(out.data());
    argv.v_nmembs = n;
    argv.v_size = sizeof(lindra_cpinfo);
    argv.v_flags = flags;
    argv.v_index = index;
    EXPECT_EQ(::ioctl(fd_, LINDRA_IOCTL_GET_CPINFO, &argv), 0) << std::strerror(errno);
    // The daemon replaces the capacity in v_nmembs with the number of entries it filled in, and
    // the vector shrinks to that.
    out.resize(argv.v_nmembs);
    return out;
  }

  std::vector<std::uint64_t> numbers(const std::vector<lindra_cpinfo>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& ci : v) out.push_back(ci.ci_cno);
    return out;
  }

  void set_mode(std::uint64_t cno, std::uint32_t mode) {
    lindra_cpmode cm{cno, mode, 0};
    // A failure here ends only the helper; the calling test goes on.
    ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_CHANGE_CPMODE, &cm), 0) << std::strerror(errno);
  }

  LindraDevice dev_;
  std::string live_;
  int fd_ = -1;
};

TEST_F(LindradIoctl, StatisticsAndListings) {
  lindra_cpstat st{};
  ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_GET_CPSTAT, &st), 0);
  // The value is the number the next checkpoint will get, one above the newest, while the count
  // beside it covers the five that exist.
  EXPECT_EQ(st.cs_cno, 6u);
  EXPECT_EQ(st.cs_ncps, 5u);
  EXPECT_EQ(st.cs_nsss, 0u);

  auto all = cpinfo(1, LINDRA_CHECKPOINT, 100);
  EXPECT_EQ(numbers(all), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].ci_inodes_count, all[i - 1].ci_inodes_count + 1);
    EXPECT_GT(all[i].ci_nblk_inc, 0u);
    // The tree only grows in the fixture, so each total is the previous total plus that
    // checkpoint's own increment.
    EXPECT_EQ(all[i].ci_blocks_count, all[i - 1].ci_blocks_count + all[i].ci_nblk_inc);
  }
  EXPECT_EQ(numbers(cpinfo(3, LINDRA_CHECKPOINT, 2)), (std::vector<std::uint64_t>{3, 4}));
  // Starting past the newest checkpoint is not an error: the call succeeds with no entries.
  EXPECT_TRUE(cpinfo(6, LINDRA_CHECKPOINT, 10).empty());

  set_mode(2, LINDRA_SNAPSHOT);
  set_mode(4, LINDRA_SNAPSHOT);
  auto snaps = cpinfo(0, LINDRA_SNAPSHOT, 10);
  ASSERT_EQ(numbers(snaps), (std::vector<std::uint64_t>{2, 4}));
  // Snapshots are chained by number: 2 points to 4, and 0 marks the end of the chain.
  EXPECT_EQ(snaps[0].ci_next, 4u);
  EXPECT_EQ(snaps[1].ci_next, 0u);
  EXPECT_EQ(snaps[0].ci_flags & LINDRA_CPINFO_SNAPSHOT, LINDRA_CPINFO_SNAPSHOT);
  // The index itself belongs to the range, so a listing from 4 still contains 4.
  EXPECT_EQ(numbers(cpinfo(4, LINDRA_SNAPSHOT, 10)), (std::vector<std::uint64_t>{4}));
  ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_GET_CPSTAT, &st), 0);
  EXPECT_EQ(st.cs_nsss, 2u);
  set_mode(4, LINDRA_CHECKPOINT);
  EXPECT_EQ(numbers(cpinfo(0, LINDRA_SNAPSHOT, 10)), (std::vector<std::uint64_t>{2}));

  lindra_sustat su{};
  ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_GET_SUSTAT, &su), 0);
  EXPECT_GT(su.ss_nsegs, 0u);
  EXPECT_EQ(su.ss_ncleansegs + su.ss_ndirtysegs, su.ss_nsegs);
  // Number 5 is the newest checkpoint at this point.
  EXPECT_EQ(su.ss_prot_seq, 5u);

  // A clean tree makes no new checkpoint.
  std::uint64_t cno = 0;
  ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_SYNC, &cno), 0);
  EXPECT_EQ(cno, 5u);
}

TEST_F(LindradIoctl, DeleteCheckpoint) {
  set_mode(2, LINDRA_SNAPSHOT);
  struct Case {
    std::uint64_t cno;
    int err;
  };
  // The rows run in order on one device, so the second deletion of 3 finds it already gone.
  const Case cases[] = {
      {2, EBUSY},                // a snapshot
      {5, EBUSY},                // the newest
      {9, ENOENT},               // none
      {3, 0},      {3, ENOENT},  // already gone
      {1, 0},
  };
  for (const auto& c : cases) {
    // The ioctl takes a pointer, so it gets a copy and the constant table stays as it is.
    std::uint64_t cno = c.cno;
    int rc = ::ioctl(fd_, LINDRA_IOCTL_DELETE_CHECKPOINT, &cno);
    // errno means something only after a failure, hence the 0 for a successful call.
    EXPECT_EQ(rc == 0 ? 0 : errno, c.err) << "checkpoint " << c.cno;
  }
  // Of 1 to 5 only 3 and 1 are gone; the refused deletions removed nothing.
  EXPECT_EQ(numbers(cpinfo(1, LINDRA_CHECKPOINT, 10)), (std::vector<std::uint64_t>{2, 4, 5}));
  // The remaining checkpoints keep their content.
  auto expected = quorv::test::picture_of(live_);
  // Checkpoint 2 was taken when only file2 had been written, so the later files are dropped from
  // the live picture before comparing.
  expected.erase("file3");
  expected.erase("file4");
  expected.erase("file5");
  std::string ro = dev_.mount("cp=2,ro");
  ASSERT_FALSE(ro.empty());
  auto got = quorv::test::picture_of(ro);
  // Equal sizes together with the loop below prove the same set of paths. The check comes first
  // because got[path] would add an empty entry for a path that is absent.
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [path, e] : expected) EXPECT_EQ(got[path].content, e.content) << path;
  dev_.unmount(ro);

  // A version that only one checkpoint holds goes with it; its neighbours keep theirs.
  auto objects = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dev_.data_dir() + "/objects")) ++n;
    return n;
  };
  for (int v = 6; v <= 8; ++v) {
    std::ofstream(live_ + "/file2") << "version " << v;
    std::uint64_t cno = 0;
    ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_SYNC, &cno), 0);
    // Numbering continues after 5, although lower numbers have been freed by the deletions.
    ASSERT_EQ(cno, static_cast<std::uint64_t>(v));
  }
  set_mode(6, LINDRA_SNAPSHOT);
  const std::size_t before = objects();
  std::uint64_t seven = 7;
  ASSERT_EQ(::ioctl(fd_, LINDRA_IOCTL_DELETE_CHECKPOINT, &seven), 0) << std::strerror(errno);
  // Only checkpoint 7 holds "version 7", while 6 and 8 have objects of their own, so exactly one
  // object file must disappear.
  EXPECT_EQ(objects(), before - 1);
  ro = dev_.mount("cp=6,ro");
  ASSERT_FALSE(ro.empty());
  EXPECT_EQ(quorv::test::picture_of(ro)["file2"].content, "version 6");
  EXPECT_EQ(quorv::test::picture_of(live_)["file2"].content, "version 8");
}

TEST_F(LindradIoctl, BadArgumentsFailCleanly) {
  // Mapping a page and unmapping it again gives an address that was valid a moment ago and now has
  // nothing behind it.
  void* hole = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  ::munmap(hole, 4096);
  lindra_cpinfo buf[8];
  struct Case {
    const char* what;
    std::uint64_t base;
    std::uint16_t size;
    std::uint16_t flags;
    int err;
  };
  const Case cases[] = {
      {"element size one short", reinterpret_cast<std::uintptr_t>(buf), sizeof(lindra_cpinfo) - 1, 0, EINVAL},
      {"element size zero", reinterpret_cast<std::uintptr_t>(buf), 0, 0, EINVAL},
      {"element size of another record", reinterpret_cast<std::uintptr_t>(buf), sizeof(lindra_suinfo), 0, EINVAL},
      {"unknown mode", reinterpret_cast<std::uintptr_t>(buf), sizeof(lindra_cpinfo), 7, EINVAL},
      {"array in unmapped memory", reinterpret_cast<std::uintptr_t>(hole), sizeof(lindra_cpinfo), 0, EFAULT},
      {"array at address 0", 0, sizeof(lindra_cpinfo), 0, EFAULT},
  };
  for (const auto& c : cases) {
    // Each row spoils one field and keeps the rest valid: room for 8 entries, starting at
    // checkpoint 1. The error can therefore come only from the field under test.
    lindra_argv argv{c.base, 8, c.size, c.flags, 1};
    // Clearing errno keeps a value left by the previous row from passing as this row's result.
    errno = 0;
    EXPECT_EQ(::ioctl(fd_, LINDRA_IOCTL_GET_CPINFO, &argv), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  // The argument itself in unmapped memory.
  errno = 0;
  EXPECT_EQ(::ioctl(fd_, LINDRA_IOCTL_GET_CPINFO, hole), -1);
  EXPECT_EQ(errno, EFAULT);

  // Commands that lindrad does not offer.
  const unsigned long others[] = {LINDRA_IOCTL_GET_SUINFO,        LINDRA_IOCTL_RESIZE,
                                  LINDRA_IOCTL_SET_ALLOC_RANGE,   LINDRA_IOCTL_SET_SUINFO,
                                  _IOR('n', 0x99, std::uint64_t), FIONREAD};
  for (unsigned long cmd : others) {
    // The buffer is 128 bytes of valid memory, so a refusal cannot be blamed on a bad address.
    std::uint64_t arg[16] = {};
    errno = 0;
    EXPECT_EQ(::ioctl(fd_, cmd, arg), -1) << std::hex << cmd;
    EXPECT_EQ(errno, ENOTTY) << std::hex << cmd;
  }
  // Still serving.
  struct stat st {};
  EXPECT_EQ(::stat((live_ + "/file3").c_str(), &st), 0);
  // The size is 3 * 5000 from the fixture. Together with the five checkpoints below it shows that
  // the refused calls changed nothing here.
  EXPECT_EQ(st.st_size, 15000);
  EXPECT_EQ(cpinfo(1, LINDRA_CHECKPOINT, 8).size(), 5u);
}

}  // namespace
