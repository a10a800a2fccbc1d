// With workers, several session threads serve at once: while reads that wait for the disk are held in
// the data path, lookups and getattr are still answered; with every session thread held, nothing more is taken until one is
// let go, and then every request is answered.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/dispatcher.hpp"
#include "tests/integration/support/quorv_mount.hpp"

namespace quorv::test {
namespace {

constexpr int kFiles = 12;
constexpr std::size_t kSize = 256 * 1024;

// Session threads of a mount with 4 workers: the workers and the room beyond them.
constexpr int kSessionThreads = 4 + 4;

struct HeldCase {
  const char* name;
  int held;    // data requests held at the gate
  bool probe;  // a lookup and getattr are answered meanwhile
};

class FsWorkers : public ::testing::TestWithParam<HeldCase> {};

TEST_P(FsWorkers, ABurstOfReadsIsServedAroundTheHeldOnes) {
  const int held = GetParam().held;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int blocked = 0;
  int entered = 0;
  bool open_gate = false;
  // The first `held` data requests wait at the gate; the later ones pass.
  fs::Dispatcher::set_data_request_hook([&] {
    std::unique_lock lk(mu);
    threads.insert(std::this_thread::get_id());
    if (++entered > held) return;
    ++blocked;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return open_gate; });
    --blocked;
  });
  struct Reset {
    ~Reset() { fs::Dispatcher::set_data_request_hook({}); }
  } reset;

  QuorvMountOptions o;
  o.workers = 4;
  o.prepare_store = [](const std::filesystem::path& s) {
    for (int i = 0; i < kFiles; ++i) {
      const auto f = s / ("f" + std::to_string(i));
      std::ofstream(f, std::ios::binary) << std::string(kSize, static_cast<char>('a' + i));
      // Out of the page cache, so that reading it waits for the disk.
      const int fd = ::open(f.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fdatasync(fd), 0);
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      ::close(fd);
    }
    std::ofstream(s / "probe") << "p";
  };
  QuorvMount m(o);
  ASSERT_TRUE(m.mounted()) << m.error();

  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kFiles; ++i) {
    readers.emplace_back([&, i] {
      int fd = ::open((m.mnt() / ("f" + std::to_string(i))).c_str(), O_RDONLY);
      if (fd < 0) return;
      std::string buf(kSize, '\0');
      std::size_t done = 0;
      while (done < kSize) {
        ssize_t n = ::read(fd, buf.data() + done, kSize - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (done == kSize && buf == std::string(kSize, static_cast<char>('a' + i))) ++good;
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return blocked == held; })) << blocked;
  }
  if (GetParam().probe) {
    // Some session threads are held; a lookup and getattr still go through.
    struct stat st {};
    EXPECT_EQ(::stat((m.mnt() / "probe").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(blocked, held);
    // With every thread held, no further data request was taken.
    if (held == kSessionThreads) {
      EXPECT_EQ(entered, held);
    }
    open_gate = true;
  }
  cv.notify_all();
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), kFiles);
  std::lock_guard lk(mu);
  // No more session threads than the workers and the room beyond them.
  EXPECT_LE(threads.size(), static_cast<std::size_t>(kSessionThreads));
  EXPECT_GE(threads.size(), static_cast<std::size_t>(held));
}

INSTANTIATE_TEST_SUITE_P(Held, FsWorkers,
                         ::testing::Values(HeldCase{"some", 4, true}, HeldCase{"every", kSessionThreads, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorv::test
