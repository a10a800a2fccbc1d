// The daemon killed with SIGKILL while classification tasks run: no torn quarantine record is left, and
// the next mount starts with no path held busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "tests/integration/support/quorv_mount.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real daemon is started over a temporary store, flooded with file rewrites and killed, then
// started again over the same directories. The fixture owns the directories and the daemon:
// start() returns once the mount is visible, and stop() signals the process and waits for it.
// After the kill the quarantine files are loaded one by one and the database is read directly,
// since both must be usable by the second start. stage() locates the installed binaries, and its
// fallback path does not exist, so the fixture skips the test when neither variable is set.
std::string stage() {
  if (const char* root = std::getenv("QUORV_ROOT")) return root;
  if (const char* build = std::getenv("QUORV_BUILD_DIR")) return std::string(build) + "/stage";
  return "/nonexistent";
}

// The same seed gives the same bytes, so a failing run can be repeated with identical content.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Whole words are added until n is reached, so the result can be up to five bytes longer than
// asked.
std::string text(std::size_t n, int seed) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "files", "are", "kept", "here"};
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::string s;
  while (s.size() < n) s += std::string(words[rng() % 8]) + ((rng() % 9) ? " " : "\n");
  return s;
}

// A failed ASSERT leaves only this helper, and the calling test carries on.
void write_file(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

// Busy counters left in the database, read directly (opening it through MetaDb would clear them).
long busy_counters(const fs::path& data) {
  sqlite3* db = nullptr;
  const std::string file = (data / "meta/db/store.sqlite3").string();
  // SQLite can hand out a handle even when opening fails, so it is closed on this path too. The
  // result -1 means "could not be read" and stays distinct from a count of 0.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  long n = -1;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM \"tree_bzq\"", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    n = sqlite3_column_int64(s, 0);
  }
  // The statement has to go before its connection is closed. Finalizing null, after a failed
  // prepare, does nothing.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir_ empty, and TearDown still runs, which is why it checks dir_ before
    // deleting.
    if (::access((stage() + "/bin/quorv-fs").c_str(), X_OK) != 0) GTEST_SKIP() << "quorv-fs is not staged";
    char tmpl[] = "/tmp/quorv-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"store", "mnt", "etc", "log", "data"}) fs::create_directories(dir_ / d);
    quorv::test::write_audit_log_config(dir_ / "etc");
  }
  // The order matters: the daemon goes first, then the mount it may leave behind, and the tree
  // last, so that the removal does not walk into a live mount.
  void TearDown() override {
    stop(SIGKILL);
    if (quorv::test::is_mounted(mnt())) ::umount2(mnt().c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path store() const { return dir_ / "store"; }
  fs::path mnt() const { return dir_ / "mnt"; }
  fs::path qdir() const { return store() / ".__.quorv./.root/.quarantine"; }

  // Starts the daemon over the store and waits (bounded) for its mount.
  void start() {
    using quorv::vey::util::Command;
    // The variables keep configuration, logs and data inside the temporary directory. Standard
    // error is appended, so the second start does not wipe the messages of the first.
    daemon_ = Command(stage() + "/bin/quorv-fs")
                  .args({"-o", "default_permissions", store().string(), mnt().string()})
                  .env("QUORV_SYSCONF_DIR", (dir_ / "etc").string())
                  .env("QUORV_LOG_DIR", (dir_ / "log").string())
                  .env("QUORV_DATA_DIR", (dir_ / "data").string())
                  .env("QUORV_LIB_DIR", stage() + "/lib")
                  .stdout_mode(quorv::vey::util::Stdio::Null)
                  .stderr_file(dir_ / "daemon.err", quorv::vey::util::FileMode::Append)
                  .spawn();
    // At most 300 waits of 50 ms, about 15 seconds.
    for (int i = 0; i < 300 && !quorv::test::is_mounted(mnt()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(quorv::test::is_mounted(mnt())) << "the daemon did not mount";
  }

  // Waits up to 600 times 50 ms, about 30 seconds, for the process to end. Signal 0 delivers
  // nothing, so stop(0) simply waits for a daemon that is leaving by itself after an unmount.
  void stop(int sig) {
    if (!daemon_.running()) return;
    daemon_.kill(sig);
    for (int i = 0; i < 600; ++i) {
      if (daemon_.try_wait()) break;
      std::this_thread::sleep_for(50ms);
    }
    // An empty Child makes a later stop(), such as the one in TearDown, return at once.
    daemon_ = {};
  }

  // Every file of the quarantine tree is a record that loads; nothing else is there.
  void expect_only_whole_records(int* count) {
    *count = 0;
    // No quarantine directory counts as zero records, since the kill may come before the first one
    // is written.
    if (!fs::exists(qdir())) return;
    for (const auto& e : fs::recursive_directory_iterator(qdir())) {
      if (e.is_directory()) continue;
      // Also catches a half-finished temporary file left under another name.
      EXPECT_EQ(e.path().extension(), ".zqf") << e.path();
      EXPECT_NO_THROW(quorv::fs::QuarantineFile::load(e.path())) << e.path();
      ++*count;
    }
  }

  fs::path dir_;
  quorv::vey::util::Child daemon_;
};

TEST_F(CrashTest, KillDuringTasksLeavesNoTornRecordAndNoBusyPath) {
  start();
  constexpr int kFiles = 300;
  // Plain text goes in first, so the random bytes that follow are a change from known content.
  for (int i = 0; i < kFiles; ++i) write_file(mnt() / ("f" + std::to_string(i) + ".txt"), text(8192, i));
  // Rewrites with random bytes: each raises a suspicion and writes a record.
  for (int i = 0; i < kFiles; ++i) {
    write_file(mnt() / ("f" + std::to_string(i) + ".txt"), random_bytes(8192, static_cast<std::uint64_t>(i)));
  }
  // Sent straight after the last write, without waiting for the tasks, so that some may still be
  // under way.
  stop(SIGKILL);
  ::umount2(mnt().c_str(), MNT_DETACH);

  int records = 0;
  expect_only_whole_records(&records);
  // How far the tasks got depends on timing, so both numbers are only reported, not asserted.
  RecordProperty("records_at_kill", records);
  RecordProperty("busy_at_kill", static_cast<int>(busy_counters(dir_ / "data")));
  // Busy counters of the interrupted tasks may be left behind; the next mount clears them.
  start();
  // An unreadable database gives -1 and fails here as well.
  EXPECT_EQ(busy_counters(dir_ / "data"), 0);
  write_file(mnt() / "after.txt", text(4096, 1));
  ASSERT_EQ(::unlink((mnt() / "f0.txt").c_str()), 0) << "no path stays busy after a crash";
  // Without MNT_DETACH the unmount fails if anything still uses the mount, so success shows that
  // nothing holds it.
  ASSERT_EQ(::umount2(mnt().c_str(), 0), 0);
  stop(0);
  int after = 0;
  expect_only_whole_records(&after);
  // The restart may add records but must not lose those that survived the kill.
  EXPECT_GE(after, records);
}

}  // namespace
