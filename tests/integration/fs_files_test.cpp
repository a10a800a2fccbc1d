// Files through a real mount: the hidden area, positioned and concurrent writes, the root listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"

namespace quorv::test {
namespace {

// Drives a FUSE mount through ordinary system calls and checks the results in the backing store
// directory, so each side can contradict the other. The fixture mounts a store seeded with
// docs/a.txt, and the suite runs once per worker setting. The tests either act through the mount
// and read the store, or place files in the store and read them through the mount. Nothing is
// carried between tests, as the fixture builds a new mount object for each one. Without root,
// SetUp skips before the mount exists.
class FsFiles : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
    QuorvMountOptions o;
    o.workers = GetParam();
    // Receives the store path and seeds it before the tests touch the mount; docs/a.txt later
    // serves as the source of the refused rename.
    o.prepare_store = [](const std::filesystem::path& s) {
      std::filesystem::create_directories(s / "docs");
      std::ofstream(s / "docs" / "a.txt") << "hello";
    };
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
  }
  std::filesystem::path mnt(const std::string& rel) const { return m_->mnt() / rel; }
  // Stays null when SetUp skips, so nothing may use it without a completed SetUp.
  std::unique_ptr<QuorvMount> m_;
};

// Takes the call's result as its argument, so the call has finished before errno is read, and no
// other call comes between them. Success gives 0, which can't pass for EPERM in the table below.
int err_of(int rc) { return rc < 0 ? errno : 0; }

TEST_P(FsFiles, HiddenAreaIsRefusedAndItsNameElsewhereIsOrdinary) {
  ASSERT_TRUE(std::filesystem::exists(m_->store() / ".__.quorv." / ".root" / ".quarantine"));
  struct stat st {};
  // The braced initialisers run from top to bottom, so all the calls have been made before the
  // first expectation is checked.
  struct Case {
    const char* what;
    int err;
  } cases[] = {
      {"stat", err_of(::stat(mnt(".__.quorv.").c_str(), &st))},
      {"stat below", err_of(::stat(mnt(".__.quorv./.root/.meta").c_str(), &st))},
      {"open", err_of(::open(mnt(".__.quorv./.root/x").c_str(), O_RDONLY))},
      {"create", err_of(::open(mnt(".__.quorv.").c_str(), O_CREAT | O_WRONLY, 0644))},
      {"mkdir", err_of(::mkdir(mnt(".__.quorv.").c_str(), 0755))},
      {"rename into", err_of(::rename(mnt("docs/a.txt").c_str(), mnt(".__.quorv.").c_str()))},
      {"symlink", err_of(::symlink("x", mnt(".__.quorv.").c_str()))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err, EPERM) << c.what;
  // The refused rename must not have moved its source: a.txt has to be where the fixture put it.
  EXPECT_TRUE(std::filesystem::exists(m_->store() / "docs" / "a.txt"));

  // The same name below the root is an ordinary entry.
  std::ofstream(mnt("docs/.__.quorv.")) << "plain";
  // The temporary output stream was destroyed at the end of its statement, which flushed and
  // closed the file, so this read sees the full content.
  std::ifstream in(mnt("docs/.__.quorv."));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "plain");
  // Only the exact name is reserved in the root: one more character makes it an ordinary file that
  // reaches the store.
  std::ofstream(mnt(".__.quorv.x")) << "x";
  EXPECT_TRUE(std::filesystem::exists(m_->store() / ".__.quorv.x"));
}

// Collects names in a set because readdir order may differ between the mount and the store. The
// entries "." and ".." are kept, and a directory that can't be opened gives an empty set.
std::set<std::string> names_of(const std::filesystem::path& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) out.insert(e->d_name);
  ::closedir(d);
  return out;
}

TEST_P(FsFiles, RootListingHidesOnlyTheHiddenEntry) {
  std::ofstream(m_->store() / "top.txt") << "t";
  std::ofstream(m_->store() / "docs" / ".__.quorv.") << "t";
  auto store_names = names_of(m_->store());
  ASSERT_TRUE(store_names.count(".__.quorv."));
  // With this one name removed, the store's listing is exactly what the mounted root should show.
  // The docs comparison below removes nothing, so the same name has to be listed there.
  store_names.erase(".__.quorv.");
  EXPECT_EQ(names_of(m_->mnt()), store_names);
  EXPECT_EQ(names_of(mnt("docs")), names_of(m_->store() / "docs"));
}

TEST_P(FsFiles, PositionedReadsAndWrites) {
  int fd = ::open(mnt("docs/sparse").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Writes past the end of an empty file, leaving a hole in front: 4096 + 10 gives the 4106 bytes
  // checked below, and the hole must read back as zeros.
  ASSERT_EQ(::pwrite(fd, "0123456789", 10, 4096), 10);
  ASSERT_EQ(::close(fd), 0);
  std::ifstream in(m_->store() / "docs" / "sparse", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 4106u);
  EXPECT_EQ(bytes.substr(0, 4096), std::string(4096, '\0'));
  EXPECT_EQ(bytes.substr(4096), "0123456789");

  std::ofstream(m_->store() / "docs" / "short", std::ios::binary) << std::string(150, 'b');
  fd = ::open(mnt("docs/short").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  // The file has 150 bytes, so a read at 100 gets the remaining 50 despite the larger buffer, and
  // one at 200 lies past the end and returns 0.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 100), 50);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 200), 0);
  ::close(fd);
}

TEST_P(FsFiles, ConcurrentWritesToOneHandleLandAtTheirOffsets) {
  constexpr int kThreads = 8;
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr int kRounds = 8;
  int fd = ::open(mnt("docs/shared").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([fd, t] {
      std::string data(kChunk, static_cast<char>('A' + t));
      for (int r = 0; r < kRounds; ++r) {
        // Gives each thread its own slot in every round, so no two writes overlap. For round 1 and
        // thread 2 the slot is 1 * 8 + 2 = 10, at offset 10 * 65536 = 655360.
        off_t off = static_cast<off_t>((r * kThreads + t) * kChunk);
        ::pwrite(fd, data.data(), data.size(), off);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(::close(fd), 0);
  std::ifstream in(m_->store() / "docs" / "shared", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // 8 threads times 8 rounds times 65536 bytes is 4194304. A lost or misplaced chunk shows up here
  // as a wrong size, or below as a slot without its thread's letter.
  ASSERT_EQ(bytes.size(), kThreads * kRounds * kChunk);
  for (int r = 0; r < kRounds; ++r) {
    for (int t = 0; t < kThreads; ++t) {
      std::size_t off = (r * kThreads + t) * kChunk;
      EXPECT_EQ(bytes.substr(off, kChunk), std::string(kChunk, static_cast<char>('A' + t))) << r << "/" << t;
    }
  }
}

TEST_P(FsFiles, NodesFollowRenamesAndOutliveAnUnlink) {
  std::filesystem::create_directories(mnt("dir/sub"));
  std::ofstream(mnt("dir/sub/f")) << "f";
  struct stat st {};
  // Looks the file up under its old path, so the kernel knows the node before its parent directory
  // is renamed.
  ASSERT_EQ(::stat(mnt("dir/sub/f").c_str(), &st), 0);
  ASSERT_TRUE(m_->wait_background());
  ASSERT_EQ(::rename(mnt("dir").c_str(), mnt("moved").c_str()), 0) << std::strerror(errno);
  // The kernel keeps the node it knew; its path moved with the directory.
  ASSERT_EQ(::chmod(mnt("moved/sub/f").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::stat((m_->store() / "moved" / "sub" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The descriptor is opened before the unlink and has to stay usable after the name is gone.
  int fd = ::open(mnt("moved/sub/f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(m_->wait_background());
  ASSERT_EQ(::unlink(mnt("moved/sub/f").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, "after", 5, 0), 5);
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The file held the single byte "f"; five bytes written at offset 0 replace it and extend the
  // size to 5.
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_FALSE(std::filesystem::exists(m_->store() / "moved" / "sub" / "f"));
}

// The parameter becomes the worker count, and the name generator turns the two runs into workers0
// and workers4.
INSTANTIATE_TEST_SUITE_P(Workers, FsFiles, ::testing::Values(0u, 4u),
                         [](const auto& info) { return "workers" + std::to_string(info.param); });

}  // namespace
}  // namespace quorv::test
