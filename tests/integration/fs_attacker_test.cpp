// Attacks by users of the protected file system, in both permission modes: writes through a handle
// whose name was removed or moved, which must still be classified and quarantined under a name the file
// has; and an unprivileged listing of a large directory, after which the mount serves everyone else
// with a bounded number of descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/analysis/channel.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/node_table.hpp"
#include "tests/integration/support/private_dirs.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

// The number of descriptors this process (the daemon: the mount is served in-process) holds.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Holds the classification of files named `name` until released (bounded waits). The state is shared
// with the hook, which a task may still be running when the holder is gone.
class HeldClassification {
 public:
  explicit HeldClassification(std::string name) : state_(std::make_shared<State>()) {
    fs::AiChannel::set_classify_hook([s = state_, name](const std::string&, const std::filesystem::path& p) {
      if (p.filename() != name) return;
      std::unique_lock lock(s->mu);
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait_for(lock, 60s, [&] { return s->released; });
    });
  }
  ~HeldClassification() {
    release();
    fs::AiChannel::set_classify_hook(nullptr);
  }
  bool entered() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, 60s, [&] { return state_->entered; });
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  std::shared_ptr<State> state_;
};

// The parameter: whether the kernel checks permissions (default_permissions) or the daemon does.
class FsAttacker : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
    if (auto why = enter_private_system_dirs(); !why.empty()) GTEST_SKIP() << why;
    QuorvMountOptions o;
    if (!GetParam()) o.opts = {};
    o.on_tmpfs = true;
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
    db_ = std::make_unique<fs::MetaDb>(fs::MetaDb::open(m_->meta_db()));
  }
  void TearDown() override {
    if (m_) EXPECT_TRUE(m_->wait_background(120s));
    db_.reset();
    m_.reset();
  }

 public:
  std::string v;  // the case's file: a name of its own, as the kernel may still cache an earlier one
  std::filesystem::path mnt(const std::string& rel) const { return m_->mnt() / rel; }
  std::filesystem::path store(const std::string& rel) const { return m_->store() / rel; }
  std::filesystem::path record_file(const std::string& rel) const {
    return m_->store() / ".__.quorv./.root/.quarantine" / rel / "naive.zqf";
  }

 protected:
  std::unique_ptr<QuorvMount> m_;
  std::unique_ptr<fs::MetaDb> db_;
};

// A handle opened on a file of prose (classified) writes random bytes after the case's step has moved or
// removed names; the record must land under the name the file then has.
struct EscapeCase {
  const char* name;
  // Runs between the open and the write; a non-zero errno fails the case.
  std::function<int(FsAttacker&)> before_write;
  // Runs after the close, while the task is held before it classifies.
  std::function<int(FsAttacker&)> before_task;
  const char* record_under;  // store-relative; empty: no name is left
};

TEST_P(FsAttacker, WriteThroughAMovedOrRemovedNameIsClassifiedUnderTheNameLeft) {
  const EscapeCase cases[] = {
      {"the opened name removed, a second link kept",
       [](FsAttacker& f) {
         if (int e = errno_of(::mkdir(f.mnt("keep").c_str(), 0755))) return e;
         if (int e = errno_of(::link(f.mnt(f.v).c_str(), f.mnt("keep/backup").c_str()))) return e;
         return errno_of(::unlink(f.mnt(f.v).c_str()));
       },
       nullptr, "keep/backup"},
      {"a second link made in the store, unknown to the mount",
       [](FsAttacker& f) {
         if (int e = errno_of(::link(f.store(f.v).c_str(), f.store("backup").c_str()))) return e;
         return errno_of(::unlink(f.mnt(f.v).c_str()));
       },
       nullptr, "backup"},
      {"renamed by another process",
       [](FsAttacker& f) {
         if (int e = errno_of(::mkdir(f.mnt("moved").c_str(), 0755))) return e;
         return as_user(0, 0, {}, [&] { return errno_of(::rename(f.mnt(f.v).c_str(), f.mnt("moved/w").c_str())); });
       },
       nullptr, "moved/w"},
      {"renamed behind the mount before the task", nullptr,
       [](FsAttacker& f) {
         std::filesystem::create_directories(f.store("behind"));
         return errno_of(::rename(f.store(f.v).c_str(), f.store("behind/x").c_str()));
       },
       "behind/x"},
      {"the last name removed", [](FsAttacker& f) { return errno_of(::unlink(f.mnt(f.v).c_str())); }, nullptr, ""},
  };
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    v = "v" + std::to_string(seed);
    ASSERT_EQ(write_file(mnt(v), prose(16 << 10, seed)), 0);
    ASSERT_TRUE(eventually([&] { return db_->get_op_metric(v, "naive").has_value(); }));
    ASSERT_TRUE(m_->wait_background(120s));

    const std::string attack = random_bytes(16 << 10, seed);
    int fd = ::open(mnt(v).c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.before_write) {
      EXPECT_EQ(c.before_write(*this), 0) << std::strerror(errno);
    }
    EXPECT_EQ(::pwrite(fd, attack.data(), attack.size(), 0), static_cast<ssize_t>(attack.size()));
    if (c.before_task) {
      HeldClassification held(v);
      EXPECT_EQ(::close(fd), 0);
      ASSERT_TRUE(held.entered());
      EXPECT_EQ(c.before_task(*this), 0) << std::strerror(errno);
    } else {
      EXPECT_EQ(::close(fd), 0);
    }
    // The release reaches the file system after close() returned: the record is waited for.
    const std::string rel = c.record_under;
    if (rel.empty()) {
      EXPECT_FALSE(eventually([&] { return db_->get_sus(v, "naive").has_value(); }, 3s));
      EXPECT_FALSE(std::filesystem::exists(record_file(v)));
    } else {
      EXPECT_TRUE(eventually([&] { return db_->get_sus(rel, "naive").has_value(); }))
          << "no suspicion recorded under " << rel;
      // The quarantine record is written after the suspicion.
      EXPECT_TRUE(eventually([&] { return std::filesystem::is_regular_file(record_file(rel)); }))
          << "not quarantined under " << rel;
      EXPECT_TRUE(read_file(store(rel)) == attack) << rel << " does not hold the written bytes";
    }
    ASSERT_TRUE(m_->wait_background(120s));
    if (!rel.empty()) std::filesystem::remove(store(rel));
  }
}

// `ls -l` of a large directory by an unprivileged user: the kernel remembers a node per entry, and the
// daemon's descriptors must not follow.
TEST_P(FsAttacker, UnprivilegedListingOfALargeDirectoryLeavesTheMountServingEveryone) {
  constexpr int kEntries = 20000;
  std::filesystem::create_directories(store("big"));
  for (int i = 0; i < kEntries; ++i) {
    int fd = ::open(store("big/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  const std::size_t before = open_descriptors();
  // What `ls -l` does: read the directory, then the attributes of every entry.
  const int listed = as_user(65534, 65534, {}, [&] {
    DIR* d = ::opendir(mnt("big").c_str());
    if (!d) return errno;
    int seen = 0;
    while (const dirent* e = ::readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++seen;
    }
    ::closedir(d);
    return seen == kEntries ? 0 : EIO;
  });
  ASSERT_EQ(listed, 0) << std::strerror(listed);
  EXPECT_LE(open_descriptors(), before + fs::NodeTable::kOpenObjects + 64);

  // Everyone else is still served.
  ASSERT_EQ(write_file(mnt("after.txt"), prose(4096, 3)), 0) << std::strerror(errno);
  EXPECT_TRUE(read_file(mnt("after.txt")) == prose(4096, 3));
  EXPECT_EQ(::mkdir(mnt("after.d").c_str(), 0755), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(::stat(mnt("big/f12345").c_str(), &st), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Permissions, FsAttacker, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "kernel" : "dac"; });

}  // namespace
}  // namespace quorv::test
