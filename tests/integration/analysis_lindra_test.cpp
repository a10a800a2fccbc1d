// Records made through a mount over a lindra store carry the store's checkpoint number; over a lindra
// store whose device is not mounted they carry 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/quorv.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/quorv_mount.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A set but empty QUORV_LIB_DIR still counts and gives an empty path: only an unset variable
// selects the stage directory.
fs::path lib_dir() {
  if (const char* v = std::getenv("QUORV_LIB_DIR")) return v;
  return fs::path(quorv::test::stage_dir()) / "lib";
}

// The protected file system over `store`, mounted on its own thread until destroyed.
class StoreMount {
 public:
  // Returns once the mount is visible, once mount() has ended, or after about 15 s (300 rounds of
  // 50 ms). A failed mount is not thrown to the caller, so a test checks mounted() before it
  // touches mnt().
  explicit StoreMount(quorv::fs::BackingStore store) {
    char tmpl[] = "/tmp/quorv-lindra-mount-XXXXXX";
    // On failure root_ stays empty and no thread starts, which is why the destructor tests both
    // joinable() and root_.empty().
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    fs::create_directories(root_ / "mnt");
    auto q = std::make_shared<quorv::fs::QUORV>(quorv::fs::QUORV::builder()
                                                    .mount_point((root_ / "mnt").native())
                                                    .sysconf_dir(root_)
                                                    .lib_dir(lib_dir())
                                                    .data_dir(root_ / "data")
                                                    .store(std::move(store))
                                                    .opts(quorv::fs::FSOpts::single("default_permissions"))
                                                    .build());
    // The thread holds its own shared_ptr, so the file system object outlives this constructor. It
    // also captures `this`, so the destructor has to join it before the members go.
    thread_ = std::thread([q, this] {
      try {
        q->mount();
      } catch (const std::exception& e) {
        // Stored before done_ is set, so a constructor that leaves its wait because of done_ finds
        // the text complete.
        error_ = e.what();
      }
      done_ = true;
    });
    for (int i = 0; i < 300 && !done_ && !quorv::test::is_mounted(mnt()); ++i) std::this_thread::sleep_for(50ms);
  }
  ~StoreMount() {
    // A busy mount refuses the plain unmount; the lazy detach then takes it out of the tree. This
    // comes before the join, because the thread ends only when mount() returns.
    if (quorv::test::is_mounted(mnt()) && ::umount2(mnt().c_str(), 0) != 0) ::umount2(mnt().c_str(), MNT_DETACH);
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    // Deleted only after the unmount and the join, while nothing serves below root_ any more. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  bool mounted() const { return quorv::test::is_mounted(mnt()); }
  const std::string& error() const { return error_; }
  fs::path mnt() const { return root_ / "mnt"; }
  fs::path meta_db() const { return root_ / "data/meta/db"; }

 private:
  fs::path root_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string error_;
};

// The assertions return from this helper alone; the calling test goes on after a failure and
// notices it at its next check.
void write_file(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::close(fd), 0);
}

// Polls for up to 30 s (600 rounds of 50 ms). The value returned is the record as first seen:
// whatever a task stores during the idle wait is not in it.
std::optional<quorv::fs::OpMetric> wait_metric(const quorv::fs::MetaDb& db, const std::string& rel) {
  for (int i = 0; i < 600; ++i) {
    if (auto m = db.get_op_metric(rel, "naive")) {
      EXPECT_TRUE(quorv::fs::Runtime::global().wait_idle_for(60s));
      return m;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

const std::string kText = "a few plain words that the store keeps\nand a second line of them\n";

TEST(LindraStoreRecords, CarryTheStoresCheckpointNumber) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  // A second driver on the same device, apart from the one inside the mount, so the test can read
  // the store's number before and after the write.
  quorv::fs::LindraStoreDriver driver(quorv::fs::lindra_store_new(dev.device(), live));
  const auto before = driver.get_latest_mp();
  ASSERT_TRUE(before.has_value()) << "the checkpoint number of a mounted store is readable";
  // Zero is what an unmounted device gives, so a positive start makes the range check below
  // meaningful.
  EXPECT_GT(*before, 0u);
  {
    StoreMount m(quorv::fs::lindra_store(dev.device(), live));
    ASSERT_TRUE(m.mounted()) << m.error();
    auto db = quorv::fs::MetaDb::open(m.meta_db());
    write_file(m.mnt() / "doc.txt", kText);
    auto metric = wait_metric(db, "doc.txt");
    ASSERT_TRUE(metric.has_value());
    const auto after = driver.get_latest_mp();
    ASSERT_TRUE(after.has_value());
    // The store may make checkpoints while the file is written and judged, so only a range can be
    // required: with 40 read before and 43 after, a record with 40, 41, 42 or 43 passes.
    EXPECT_GE(metric->memory_point, *before);
    EXPECT_LE(metric->memory_point, *after);

    // A change of attributes keeps the records' checkpoint numbers: a record says which checkpoint holds
    // the content it classified, and a write that was not judged yet may lie between.
    for (int i = 0; i < 100 && driver.get_latest_mp().value_or(0) <= metric->memory_point; ++i) {
      write_file(m.mnt() / ("more" + std::to_string(i) + ".txt"), kText);
      ::sync();
      std::this_thread::sleep_for(100ms);
    }
    const auto later = driver.get_latest_mp();
    ASSERT_TRUE(later.has_value());
    // With the number unchanged, a record that kept its value and one that took the current value
    // would look alike, so the comparison below would prove nothing.
    if (*later <= metric->memory_point) GTEST_SKIP() << "the store made no new checkpoint";
    EXPECT_TRUE(quorv::fs::Runtime::global().wait_idle_for(60s));
    ASSERT_EQ(::chmod((m.mnt() / "doc.txt").c_str(), 0600), 0);
    EXPECT_TRUE(quorv::fs::Runtime::global().wait_idle_for(60s));
    const auto kept = db.get_op_metric("doc.txt", "naive");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->memory_point, metric->memory_point);
  }
  dev.unmount(live);
}

TEST(LindraStoreRecords, UnmountedDeviceGivesCheckpointZero) {
  char tmpl[] = "/tmp/quorv-lindra-plain-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    // The directory is an ordinary one and the device name does not exist, so the mount itself has
    // to work without a checkpoint source.
    StoreMount m(quorv::fs::lindra_store("/dev/quorv-no-such-device", dir));
    ASSERT_TRUE(m.mounted()) << m.error();
    auto db = quorv::fs::MetaDb::open(m.meta_db());
    write_file(m.mnt() / "doc.txt", kText);
    auto metric = wait_metric(db, "doc.txt");
    ASSERT_TRUE(metric.has_value()) << "the release succeeds and the task runs";
    EXPECT_EQ(metric->memory_point, 0u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
