// `quorv filesystem mount` over a user-space lindra store on a loop device: the daemon serves before the
// command returns, its records carry the store's checkpoint numbers, unmounting drains and unbinds, and
// failures leave nothing mounted, locked or running. The test runs in private /etc, /run and /var/log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/mount_table.hpp"
#include "tests/integration/support/proc_state.hpp"
#include "tests/integration/support/private_dirs.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorv::test::ProgramResult;

// The mount at exactly `dir` in this process's mount table.
std::optional<quorv::test::MountEntry> mount_at(const fs::path& dir) {
  for (auto& m : quorv::test::mount_table())
    if (m.point == dir) return m;
  return std::nullopt;
}

bool any_mount_from(const std::string& source) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" - ") != std::string::npos && line.find(" " + source + " ") != std::string::npos) return true;
  }
  return false;
}

using quorv::test::eventually;

using quorv::test::alive;

using quorv::test::read_file;

void write_file(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// by-source/<name> of a device path such as /dev/loop3.
std::string by_source(std::string source) {
  while (!source.empty() && source.front() == '/') source.erase(0, 1);
  for (char& c : source) {
    if (c == '/') c = '_';
  }
  return "by-source/" + source;
}

const std::string kLockContent("\x00\x00\x01LOCK\x08\x08", 9);

class MountDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = quorv::test::enter_private_system_dirs();
    if (!why.empty()) GTEST_SKIP() << "no private /etc, /run and /var/log: " << why;
    char tmpl[] = "/tmp/quorv-i14-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    mp_ = tmp_ / "mnt";
    fs::create_directories(mp_);
    ::setenv("QUORV_DATA_DIR", (tmp_ / "data").c_str(), 1);
    fs::create_directories("/etc/quorv");
    fs::copy(fs::path(quorv::test::stage_dir()) / "etc/quorv", "/etc/quorv",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists("/etc/quorv/logger.conf"));
  }

  void TearDown() override {
    // Whatever a failed expectation left: the mounts, then the daemon.
    for (const fs::path& dir : cleanup_mounts_) {
      if (mount_at(dir)) quorv::test::run_program({"/bin/umount", dir.string()}, 30);
      if (mount_at(dir)) ::umount2(dir.c_str(), MNT_DETACH);
    }
    for (pid_t pid : cleanup_pids_) {
      if (!eventually([&] { return !alive(pid); }, 30s)) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  ProgramResult quorv(const std::vector<std::string>& args, int timeout_s = 120) {
    std::vector<std::string> argv{fs::path(quorv::test::stage_dir()) / "bin/quorv"};
    argv.insert(argv.end(), args.begin(), args.end());
    return quorv::test::run_program(argv, timeout_s);
  }

  // The state directory as the mount table shows it (links resolved: /var/run may lead to /run).
  fs::path state_dir(const std::string& source) const {
    const fs::path dir = fs::path("/var/run/quorv") / by_source(source);
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(dir, ec);
    return ec ? dir : real;
  }

  // Nothing of a mount of `source` is left: no mount, no bound store, no lock, no daemon.
  void expect_nothing_left(const std::string& source) {
    const fs::path state = state_dir(source);
    EXPECT_FALSE(mount_at(state / "inner")) << "the store is still bound";
    EXPECT_FALSE(any_mount_from("quorv:" + source)) << "the protected file system is still mounted";
    EXPECT_FALSE(fs::exists(state / "mount.pid"));
    EXPECT_FALSE(fs::exists(state / "inner/.__.quorv./bind..lock"));
  }

  fs::path tmp_, mp_;
  std::vector<fs::path> cleanup_mounts_;
  std::vector<pid_t> cleanup_pids_;
};

TEST_F(MountDaemon, ServesTheStoreUntilUnmountedThenDrainsAndUnbinds) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string source = dev.device();
  const fs::path state = state_dir(source), inner = state / "inner";
  cleanup_mounts_ = {mp_, inner};

  auto init = quorv({"storage", "init", source});
  ASSERT_EQ(init.status, 0) << init.err;

  auto r = quorv({"filesystem", "mount", source, mp_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Served when the command returns: the protected file system and the bound store are in the table.
  auto top = mount_at(mp_);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->source, "quorv:" + source);
  auto bound = mount_at(inner);
  ASSERT_TRUE(bound.has_value());
  EXPECT_TRUE(bound->type == "fuse.lindra" || bound->type == "fuseblk.lindra") << bound->type;
  EXPECT_EQ(bound->source, source);
  const pid_t daemon = std::atoi(read_file(state / "mount.pid").c_str());
  ASSERT_TRUE(alive(daemon));
  cleanup_pids_.push_back(daemon);
  const pid_t lindrad = quorv::test::LindraDevice::daemon_pid(inner.string());
  if (lindrad > 0) cleanup_pids_.push_back(lindrad);
  EXPECT_EQ(read_file(inner / ".__.quorv./bind..lock"), kLockContent);
  struct stat st {};
  ASSERT_EQ(::stat((inner / ".__.quorv./bind..lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists(state / "info.log"));
  EXPECT_TRUE(fs::exists(state / "err.log"));

  // A second mount of the same source ends at once.
  fs::create_directories(tmp_ / "mnt2");
  cleanup_mounts_.push_back(tmp_ / "mnt2");
  auto again = quorv({"filesystem", "mount", source, (tmp_ / "mnt2").string()}, 30);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is already mounted on " + mp_.string()), std::string::npos) << again.err;
  EXPECT_FALSE(mount_at(tmp_ / "mnt2"));

  const auto before = quorv::fs::LindraStoreDriver(quorv::fs::lindra_store_new(source, inner)).get_latest_mp();
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(*before, 0u);

  // An ordinary file, and random bytes written as text (an attack).
  write_file(mp_ / "doc.txt", "a few plain words that the store keeps\nand a second line of them\n");
  fs::create_directories(mp_ / "docs");
  write_file(mp_ / "docs/a.txt", random_bytes(32 << 10, 7));
  const fs::path record = inner / ".__.quorv./.root/.quarantine/docs/a.txt/naive.zqf";
  EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << "no quarantine record";

  // Unmounting ends the daemon after it drained the analysis and unbound the store.
  auto um = quorv::test::run_program({"/bin/umount", mp_.string()}, 30);
  ASSERT_EQ(um.status, 0) << um.err;
  EXPECT_TRUE(eventually([&] { return !alive(daemon); })) << "the daemon did not end";
  expect_nothing_left(source);
  EXPECT_TRUE(eventually([&] { return !alive(lindrad); })) << "the store's lindrad did not end";
  EXPECT_FALSE(mount_at(mp_));

  const fs::path log = fs::path("/var/log/quorv") / by_source(source);
  std::string logs;
  for (const auto& e : fs::directory_iterator(log)) logs += read_file(e.path());
  EXPECT_NE(logs.find("QUORV mounted: QUORV:" + source + " mounted on " + mp_.string() +
                      " with options [fsname=quorv:" + source + ", default_permissions]; logging: off"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("QUORV: shutting down complete."), std::string::npos) << logs;

  // The records carry the store's checkpoint numbers, not 0.
  auto db = quorv::fs::MetaDb::open(tmp_ / "data" / by_source(source) / "data/meta/db");
  auto metric = db.get_op_metric("doc.txt", "naive");
  ASSERT_TRUE(metric.has_value()) << "the analysis of doc.txt was not drained";
  EXPECT_GE(metric->memory_point, *before);
  auto sus = db.get_sus("docs/a.txt", "naive");
  ASSERT_TRUE(sus.has_value());
  EXPECT_GE(sus->curr.memory_point, *before);

  // The store keeps the quarantine record and no lock file.
  const std::string live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(fs::exists(fs::path(live) / ".__.quorv./.root/.quarantine/docs/a.txt/naive.zqf"));
  EXPECT_FALSE(fs::exists(fs::path(live) / ".__.quorv./bind..lock"));
  dev.unmount(live);
}

TEST_F(MountDaemon, FailuresLeaveNothingMountedLockedOrRunning) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string mount_point;
    std::string message;
    bool state_dir_made;
  } cases[] = {
      {"mount.lindra fails", [] {}, mp_.string(),
       "Unable to make storage /dev/null available at " + (state_dir("/dev/null") / "inner").string() + "\nExit Code: ",
       true},
      {"logger configuration missing", [] { fs::remove("/etc/quorv/logger.conf"); }, mp_.string(),
       "): failed to load logging config from \"/etc/quorv/logger.conf\": ", false},
      {"mount point missing", [] {}, (tmp_ / "none").string(), "the mount point", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/var/run/quorv");
    fs::copy(fs::path(quorv::test::stage_dir()) / "etc/quorv", "/etc/quorv",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    c.prepare();
    auto r = quorv({"filesystem", "mount", "/dev/null", c.mount_point}, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(state_dir("/dev/null")), c.state_dir_made);
    expect_nothing_left("/dev/null");
    EXPECT_FALSE(mount_at(mp_));
  }
}

}  // namespace
