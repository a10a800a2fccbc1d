// With workers, several session threads serve at once: while reads are held in the data path, lookups
// and getattr are still answered.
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

constexpr int kHeld = 4;

TEST(FsWorkers, GetattrIsAnsweredWhileABurstOfReadsIsHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int blocked = 0;
  int entered = 0;
  bool open_gate = false;
  // The first kHeld data requests wait at the gate; the later ones pass.
  fs::Dispatcher::set_data_request_hook([&] {
    std::unique_lock lk(mu);
    threads.insert(std::this_thread::get_id());
    if (++entered > kHeld) return;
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
      std::ofstream(s / ("f" + std::to_string(i)), std::ios::binary) << std::string(kSize, static_cast<char>('a' + i));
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
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return blocked == kHeld; })) << blocked;
  }
  // Four session threads are held; a lookup and getattr still go through.
  struct stat st {};
  EXPECT_EQ(::stat((m.mnt() / "probe").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(blocked, kHeld);
    open_gate = true;
  }
  cv.notify_all();
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), kFiles);
  std::lock_guard lk(mu);
  // No more session threads than the workers and the room beyond them.
  EXPECT_LE(threads.size(), 4u + 4u);
  EXPECT_GE(threads.size(), static_cast<std::size_t>(kHeld));
}

}  // namespace
}  // namespace quorv::test
