// `quorv filesystem mount` over a user-space lindra store on a loop device: the daemon serves before the
// command returns, its records carry the store's checkpoint numbers, unmounting or a stop signal drains
// and unbinds, a killed daemon's leftovers are cleared by the next mount, and failures leave nothing
// mounted, locked or running. The test runs in private /etc, /run and /var/log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
  // The comparison is exact, so a mount on a parent or on a directory below does not count. An
  // empty result means that nothing is mounted on the directory itself.
  for (auto& m : quorv::test::mount_table())
    if (m.point == dir) return m;
  return std::nullopt;
}

bool any_mount_from(const std::string& source) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // This finds a mount wherever it sits, unlike mount_at. The spaces around the source keep
    // /dev/loop1 from matching a line about /dev/loop10.
    if (line.find(" - ") != std::string::npos && line.find(" " + source + " ") != std::string::npos) return true;
  }
  return false;
}

using quorv::test::eventually;

using quorv::test::alive;

using quorv::test::read_file;

void write_file(const fs::path& p, const std::string& bytes) {
  // The function returns void because the ASSERT macros leave with a plain return. A caller goes
  // on after a failure here unless it checks for one.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  // The same seed gives the same bytes on each run, so a failing case can be repeated. Each
  // character takes the low eight bits of one draw.
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// by-source/<name> of a device path such as /dev/loop3.
std::string by_source(std::string source) {
  while (!source.empty() && source.front() == '/') source.erase(0, 1);
  // For /dev/loop3 the leading slash is already gone, and dev/loop3 becomes dev_loop3; the result
  // is by-source/dev_loop3.
  for (char& c : source) {
    if (c == '/') c = '_';
  }
  return "by-source/" + source;
}

// The length is passed because the content begins with a zero byte; without it the constructor
// would stop there and give an empty string.
const std::string kLockContent("\x00\x00\x01LOCK\x08\x08", 9);

// Each test drives the staged quorv binary and gets a fresh mount point and data directory under
// tmp_. Tests enter their mounts and process IDs in the two clean-up lists, so TearDown can undo a
// mount even when an assertion ended the test early.
class MountDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = quorv::test::enter_private_system_dirs();
    // The skip leaves SetUp before tmp_ is set, which is why TearDown checks for an empty path.
    if (!why.empty()) GTEST_SKIP() << "no private /etc, /run and /var/log: " << why;
    char tmpl[] = "/tmp/quorv-i14-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    mp_ = tmp_ / "mnt";
    // The private /var/log outlives a test: logs start empty for each.
    std::error_code ec;
    fs::remove_all("/var/log/quorv", ec);
    fs::create_directories(mp_);
    ::setenv("QUORV_DATA_DIR", (tmp_ / "data").c_str(), 1);
    fs::create_directories("/etc/quorv");
    // The configuration is copied from the stage for each test and overwrites what is there, since
    // /etc is shared by the tests of this process and one of them deletes logger.conf.
    fs::copy(fs::path(quorv::test::stage_dir()) / "etc/quorv", "/etc/quorv",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists("/etc/quorv/logger.conf"));
  }

  void TearDown() override {
    // Whatever a failed expectation left: the mounts, then the daemon.
    for (const fs::path& dir : cleanup_mounts_) {
      // An ordinary unmount is tried first so that the daemon can finish its work. If the
      // directory is still a mount point afterwards, it is detached at once, even when busy.
      if (mount_at(dir)) quorv::test::run_program({"/bin/umount", dir.string()}, 30);
      if (mount_at(dir)) ::umount2(dir.c_str(), MNT_DETACH);
    }
    for (pid_t pid : cleanup_pids_) {
      // An unmounted daemon gets 30 seconds to end by itself before it is killed.
      if (!eventually([&] { return !alive(pid); }, 30s)) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    // The directory is removed only after the unmounts, because a recursive removal would
    // otherwise descend into a live mount and delete the files it serves.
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
    // weakly_canonical accepts a path whose last parts do not exist, so the state directory can be
    // computed before the first mount has created it.
    const fs::path real = fs::weakly_canonical(dir, ec);
    return ec ? dir : real;
  }

  // Nothing of a mount of `source` is left: no mount, no bound store, no lock, no daemon.
  void expect_nothing_left(const std::string& source) {
    const fs::path state = state_dir(source);
    EXPECT_FALSE(mount_at(state / "inner")) << "the store is still bound";
    // The protected file system is listed under the name "quorv:" plus the source, which tells it
    // apart from the store bound from the same device.
    EXPECT_FALSE(any_mount_from("quorv:" + source)) << "the protected file system is still mounted";
    EXPECT_FALSE(fs::exists(state / "mount.pid"));
    EXPECT_FALSE(fs::exists(state / "inner/.__.quorv./bind..lock"));
  }

  // Mounts `source` on `mnt` (status 0 expected) and answers the daemon's pid; registers the clean-up.
  pid_t mount_store(const std::string& source, const fs::path& mnt) {
    // Registered before the command runs, so that a mount which fails halfway is cleaned up too.
    // The protected mount comes before the store beneath it, the order in which TearDown unmounts
    // them.
    cleanup_mounts_.push_back(mnt);
    cleanup_mounts_.push_back(state_dir(source) / "inner");
    auto r = quorv({"filesystem", "mount", source, mnt.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const pid_t daemon = std::atoi(read_file(state_dir(source) / "mount.pid").c_str());
    EXPECT_GT(daemon, 0);
    // A missing or empty PID file yields 0 through atoi. It must stay out of the list, since kill
    // with 0 would signal the test's own process group.
    if (daemon > 0) cleanup_pids_.push_back(daemon);
    const pid_t lindrad = quorv::test::LindraDevice::daemon_pid((state_dir(source) / "inner").string());
    if (lindrad > 0) cleanup_pids_.push_back(lindrad);
    return daemon;
  }

  // Every log line of the mounts of `source` (the JSON files and the daemon's console).
  std::string logs(const std::string& source) {
    std::string text;
    // With an error code, a log directory that does not exist simply gives no entries instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/var/log/quorv") / by_source(source), ec))
      text += read_file(e.path());
    return text + read_file(state_dir(source) / "info.log") + read_file(state_dir(source) / "err.log");
  }

  fs::path tmp_, mp_;
  std::vector<fs::path> cleanup_mounts_;
  std::vector<pid_t> cleanup_pids_;
};

// One full life of a mount: it serves, refuses a second mount of its source, records an attack,
// drains on unmount and leaves its records behind. The store and the database are inspected only
// after the daemon has ended.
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
  // The mount point is a different, free directory, so the refusal can only concern the source,
  // and the message has to name where it is already mounted.
  auto again = quorv({"filesystem", "mount", source, (tmp_ / "mnt2").string()}, 30);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is already mounted on " + mp_.string()), std::string::npos) << again.err;
  EXPECT_FALSE(mount_at(tmp_ / "mnt2"));

  // The newest checkpoint before any file is written serves as the baseline. It is above 0, so a
  // record that is not below it cannot carry a 0.
  const auto before = quorv::fs::LindraStoreDriver(quorv::fs::lindra_store_new(source, inner)).get_latest_mp();
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(*before, 0u);

  // An ordinary file, and random bytes written as text (an attack).
  write_file(mp_ / "doc.txt", "a few plain words that the store keeps\nand a second line of them\n");
  fs::create_directories(mp_ / "docs");
  write_file(mp_ / "docs/a.txt", random_bytes(32 << 10, 7));
  // Waiting for this record shows that a.txt was analysed while the mount was live. Nothing waits
  // for doc.txt, whose metric is checked after the unmount to show that pending work was drained.
  const fs::path record = inner / ".__.quorv./.root/.quarantine/docs/a.txt/naive.zqf";
  EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << "no quarantine record";

  // Unmounting ends the daemon after it drained the analysis and unbound the store.
  auto um = quorv::test::run_program({"/bin/umount", mp_.string()}, 30);
  ASSERT_EQ(um.status, 0) << um.err;
  EXPECT_TRUE(eventually([&] { return !alive(daemon); })) << "the daemon did not end";
  expect_nothing_left(source);
  // The process behind the store may take a moment to end after the store is unbound, so this is
  // awaited and not checked at once.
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
    // Whether the failure comes late enough for the state directory to exist. Only the first case
    // gets as far as binding the store; the other two stop before the directory is made.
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
    // State left by the previous case would spoil the check on whether this one created the
    // directory.
    fs::remove_all("/var/run/quorv");
    // Brings back the logger.conf that the second case deletes; without it the third would fail
    // over the configuration instead of the mount point.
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

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes behind each hit, so overlapping matches count once: "aa" occurs once in
  // "aaa". The text searched for must not be empty, or the position would never advance.
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A lookup of a name never seen: answered only after every request the kernel queued before it (the
// release of a file just closed among them) was read by the session.
void round_trip(const fs::path& mnt) {
  // The counter makes each name new, so the kernel cannot answer from a lookup it remembers and
  // has to ask the daemon.
  static int n = 0;
  struct stat st {};
  ::stat((mnt / ("never-there-" + std::to_string(++n))).c_str(), &st);
}

TEST_F(MountDaemon, StopSignalsDrainTheAnalysisUnbindAndLetTheNextMountIn) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string source = dev.device();
  ASSERT_EQ(quorv({"storage", "init", source}).status, 0);
  const fs::path data = tmp_ / "data" / by_source(source) / "data/meta/db";

  const struct {
    int signo;
    const char* file;
  } cases[] = {{SIGTERM, "term.txt"}, {SIGINT, "int.txt"}, {SIGHUP, "hup.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each round mounts the same store again, so a lock, a PID file or a mount left by the
    // previous signal would make this step fail.
    const pid_t daemon = mount_store(source, mp_);  // after the first case: the mount after a stop
    ASSERT_GT(daemon, 0);
    const pid_t lindrad = quorv::test::LindraDevice::daemon_pid((state_dir(source) / "inner").string());
    // A random rewrite just before the signal: its classification is still queued or running.
    write_file(mp_ / c.file, random_bytes(32 << 10, static_cast<std::uint64_t>(c.signo)));
    // Without this the signal could overtake the release of the file just closed. The daemon would
    // then stop before the classification was queued, and the test would wrongly call it lost.
    round_trip(mp_);
    ASSERT_EQ(::kill(daemon, c.signo), 0);
    // A longer wait than elsewhere, because the daemon finishes its queued analysis before it
    // ends.
    ASSERT_TRUE(eventually([&] { return !alive(daemon); }, 60s)) << "the daemon did not end";
    expect_nothing_left(source);
    EXPECT_FALSE(mount_at(mp_));
    EXPECT_TRUE(eventually([&] { return !alive(lindrad); })) << "the store's lindrad did not end";
    auto db = quorv::fs::MetaDb::open(data);
    EXPECT_TRUE(db.get_sus(c.file, "naive").has_value()) << "the queued classification was lost";
  }
  const std::string log = logs(source);
  // The logs are cleared in SetUp and not between the cases, so one message for each of the three
  // signals adds up to 3.
  EXPECT_EQ(count_of(log, "QUORV: shutting down complete."), 3u) << log;
  for (const char* name : {"SIGTERM", "SIGINT", "SIGHUP"}) EXPECT_NE(log.find(name), std::string::npos) << name;

  // The quarantine records were written into the store before it was unbound.
  const std::string live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  for (const auto& c : cases) {
    // The daemon has to write into the store while it is still bound, so a record found here
    // proves that draining came before unbinding.
    EXPECT_TRUE(fs::exists(fs::path(live) / ".__.quorv./.root/.quarantine" / c.file / "naive.zqf")) << c.file;
  }
  dev.unmount(live);
}

TEST_F(MountDaemon, NextMountClearsWhatAKilledDaemonLeft) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string source = dev.device();
  const fs::path state = state_dir(source), inner = state / "inner";
  ASSERT_EQ(quorv({"storage", "init", source}).status, 0);

  // A root read just before the kill keeps its attributes in the kernel's cache: stat of the dead mount
  // still answers then, statfs never does.
  const struct {
    const char* name;
    bool root_read;
  } cases[] = {{"root not read before the kill", false}, {"root read just before the kill", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t daemon = mount_store(source, mp_);
    ASSERT_GT(daemon, 0);
    write_file(mp_ / (std::string(c.name) + ".txt"), "written before the crash\n");
    // This stat is what brings the root's attributes into the kernel's cache; it has to come right
    // before the kill, as cached attributes expire.
    if (c.root_read) {
      struct stat st {};
      ASSERT_EQ(::stat(mp_.c_str(), &st), 0) << std::strerror(errno);
    }

    // SIGKILL cannot be caught, so the daemon gets no chance to unmount, unbind the store or
    // remove its PID file.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !alive(daemon); }));
    struct stat st {};
    if (c.root_read) {
      EXPECT_EQ(::stat(mp_.c_str(), &st), 0) << "the root's attributes are no longer cached";
    } else {
      // With nothing cached, stat has to ask the dead daemon and fails. A check that relied on
      // stat alone would see this case but miss the cached one, where the call succeeds.
      EXPECT_EQ(::stat(mp_.c_str(), &st), -1);
      EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << std::strerror(errno);
    }
    struct statfs sfs {};
    EXPECT_EQ(::statfs(mp_.c_str(), &sfs), -1);
    EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << std::strerror(errno);
    // The store is served by a process of its own, which the kill did not touch.
    EXPECT_TRUE(mount_at(inner)) << "the store should still be bound";
    EXPECT_TRUE(fs::exists(state / "mount.pid"));

    // At once, as a service manager restarting the daemon would.
    auto r = quorv({"filesystem", "mount", source, mp_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A single newline means that the notice is one line and nothing else was printed to standard
    // error.
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(
        r.err.find("QUORV: cleared what a dead mount daemon of " + source + " left: its dead mount on " + mp_.string()),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::to_string(daemon)), std::string::npos) << r.err;
    const pid_t again = std::atoi(read_file(state / "mount.pid").c_str());
    ASSERT_NE(again, daemon);
    // This mount was not made through mount_store, so its daemon has to be registered by hand.
    cleanup_pids_.push_back(again);
    // The content written under the killed daemon must be readable through the new one.
    EXPECT_EQ(read_file(mp_ / (std::string(c.name) + ".txt")), "written before the crash\n");
    write_file(mp_ / "after.txt", "the mount serves again\n");

    // An ordinary unmount ends the round, so the next case starts with nothing left over.
    ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 30).status, 0);
    EXPECT_TRUE(eventually([&] { return !alive(again); }));
    expect_nothing_left(source);
  }
}

// A plain text is recorded under one mount and overwritten with random bytes under the next, each
// time with the device given as a relative name. rectify can bring the text back only if the
// records hold usable checkpoint numbers.
TEST_F(MountDaemon, RelativeSourceRecordsCheckpointsThatRectifyRestoresFrom) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string source = dev.device();
  // The relative name is cut out with substr(5), which fits only a path that starts with /dev/:
  // /dev/loop3 gives loop3.
  ASSERT_EQ(source.rfind("/dev/", 0), 0u);
  ASSERT_EQ(quorv({"storage", "init", source}).status, 0);
  const std::string text = read_file("/usr/share/common-licenses/GPL-3");
  ASSERT_GT(text.size(), 4096u);
  cleanup_mounts_ = {mp_, state_dir(source) / "inner"};
  // The source as typed in /dev.
  const auto mount_relative = [&] {
    const std::string quorv_bin = (fs::path(quorv::test::stage_dir()) / "bin/quorv").string();
    // The paths are passed as $0, $1 and $2 and not pasted into the script, so the shell does not
    // interpret them. exec replaces the shell, and the status seen is that of quorv itself.
    auto r = quorv::test::run_program({"/bin/sh", "-c", "cd /dev && exec \"$0\" filesystem mount \"$1\" \"$2\"",
                                       quorv_bin, source.substr(5), mp_.string()},
                                      120);
    ASSERT_EQ(r.status, 0) << r.err;
    // The mount table must show the full device path although only its last part was typed.
    EXPECT_EQ(mount_at(mp_)->source, "quorv:" + source);
    cleanup_pids_.push_back(std::atoi(read_file(state_dir(source) / "mount.pid").c_str()));
  };
  const auto unmount = [&] {
    // The PID is read before the unmount, because the daemon removes the file when it ends.
    const pid_t daemon = std::atoi(read_file(state_dir(source) / "mount.pid").c_str());
    ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 30).status, 0);
    ASSERT_TRUE(eventually([&] { return !alive(daemon); }));
  };

  // A fatal assertion inside a lambda leaves only the lambda. This wrapper turns it into the end
  // of the test.
  ASSERT_NO_FATAL_FAILURE(mount_relative());
  write_file(mp_ / "licence.txt", text);
  // Makes a checkpoint that holds the plain text before the second mount overwrites it; the result
  // must be above 0.
  ASSERT_GT(quorv::test::sync_now(source), 0u);
  ASSERT_NO_FATAL_FAILURE(unmount());  // drains the first classification
  ASSERT_NO_FATAL_FAILURE(mount_relative());
  // The random content is as long as the text, so the size alone gives no hint of the change.
  write_file(mp_ / "licence.txt", random_bytes(text.size(), 29));
  ASSERT_GT(quorv::test::sync_now(source), 0u);
  ASSERT_NO_FATAL_FAILURE(unmount());

  auto db = quorv::fs::MetaDb::open(tmp_ / "data" / by_source(source) / "data/meta/db");
  auto sus = db.get_sus("licence.txt", "naive");
  ASSERT_TRUE(sus.has_value());
  EXPECT_GT(sus->curr.memory_point, 0u);
  // The current record describes the random content and the previous one the plain text. Both need
  // a checkpoint number above 0.
  ASSERT_TRUE(sus->prev.has_value());
  EXPECT_GT(sus->prev->memory_point, 0u);

  ASSERT_NO_FATAL_FAILURE(mount_relative());
  auto now = quorv({"rectify", mp_.string(), "now", "-v"});
  EXPECT_EQ(now.status, 0) << now.out << now.err;
  EXPECT_EQ(read_file(mp_ / "licence.txt"), text) << now.out << now.err;
  ASSERT_NO_FATAL_FAILURE(unmount());
  expect_nothing_left(source);
}

TEST_F(MountDaemon, MountPointThatIsAlreadyAMountPointIsRefused) {
  quorv::test::LindraDevice first, second;
  ASSERT_FALSE(first.device().empty());
  ASSERT_FALSE(second.device().empty());
  for (const auto* dev : {&first, &second}) ASSERT_EQ(quorv({"storage", "init", dev->device()}).status, 0);
  const fs::path covered = tmp_ / "covered";
  fs::create_directories(covered);
  // A mount that has nothing to do with quorv; the refusal must hold for this as well as for
  // quorv's own mount.
  ASSERT_EQ(::mount("tmpfs", covered.c_str(), "tmpfs", 0, "size=1m"), 0);
  cleanup_mounts_.push_back(covered);
  const pid_t daemon = mount_store(first.device(), mp_);
  ASSERT_GT(daemon, 0);

  const struct {
    fs::path mount_point;
    std::string shown;  // what the message names as mounted there
  } cases[] = {{mp_, "quorv:" + first.device()}, {covered, "tmpfs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point);
    // The second device is free and initialised, so the mount point is the only reason left to
    // refuse.
    auto r = quorv({"filesystem", "mount", second.device(), c.mount_point.string()}, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.mount_point.string() + " is already a mount point: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    // The refused source must not stay bound or locked, even though its device was in order.
    expect_nothing_left(second.device());
  }
  // The first mount still serves.
  EXPECT_EQ(mount_at(mp_)->source, "quorv:" + first.device());
  write_file(mp_ / "still.txt", "served\n");
  ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 30).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(daemon); }));
}

TEST_F(MountDaemon, MountPointInQuorvsOwnDirectoriesIsRefusedBeforeAnythingIsBound) {
  quorv::test::LindraDevice served, refused;
  ASSERT_FALSE(served.device().empty());
  ASSERT_FALSE(refused.device().empty());
  for (const auto* dev : {&served, &refused}) ASSERT_EQ(quorv({"storage", "init", dev->device()}).status, 0);
  const std::string source = refused.device();
  const pid_t daemon = mount_store(served.device(), mp_);
  ASSERT_GT(daemon, 0);
  const fs::path served_inner = state_dir(served.device()) / "inner";
  // What an earlier mount of the refused source left: its state and data directories.
  const fs::path own_inner = fs::path("/run/quorv") / by_source(source) / "inner";
  const fs::path own_data = tmp_ / "data" / by_source(source) / "data";
  // The directories are made in advance so that each mount point exists; otherwise the command
  // could fail because one is missing.
  fs::create_directories(own_inner);
  fs::create_directories(own_data);
  // Gives quorv's state directory a name under tmp_, so a comparison of the typed path alone would
  // not notice it. The case that uses it drops the ten characters of "by-source/" from the
  // source's directory name.
  fs::create_directory_symlink("/var/run/quorv/by-source", tmp_ / "by-source");

  const struct {
    fs::path mount_point;
    const char* covered;
  } cases[] = {
      {own_inner, "state directory"},
      {fs::path("/var/run/quorv") / by_source(served.device()) / "inner", "state directory"},  // bound, served
      {"/var/run/quorv", "state directory"},
      {tmp_ / "by-source" / by_source(source).substr(10), "state directory"},  // through a link
      {own_data, "data directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point);
    // The message names the path with its links resolved, so the expected text is built from the
    // resolved path too.
    const fs::path real = fs::canonical(c.mount_point);
    // The type of what is mounted there before the attempt, or an empty string. It must be the
    // same afterwards, which also covers the case where the served store already sits on the
    // directory.
    const std::string top_before = mount_at(real) ? mount_at(real)->type : "";
    auto r = quorv({"filesystem", "mount", source, c.mount_point.string()}, 60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("QUORV: refusing to mount on " + real.string() + ": it lies in quorv's " + c.covered),
              std::string::npos)
        << r.err;
    expect_nothing_left(source);
    EXPECT_EQ(mount_at(real) ? mount_at(real)->type : "", top_before);
    // A missing log directory shows that the refusal came before the logger was set up.
    EXPECT_FALSE(fs::exists(fs::path("/var/log/quorv") / by_source(source))) << "the logger was started";
  }

  // The served store is still bound and served.
  EXPECT_EQ(mount_at(served_inner)->source, served.device());
  write_file(mp_ / "still.txt", "served\n");
  // Reading the file through the bound store shows that the protected mount still passes writes
  // down to it.
  EXPECT_EQ(read_file(served_inner / "still.txt"), "served\n");
  ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 30).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(daemon); }));
}

TEST_F(MountDaemon, DaemonThatDoesNotServeInTimeIsEndedAndUndone) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string source = dev.device();
  ASSERT_EQ(quorv({"storage", "init", source}).status, 0);
  // An install root whose neural model is a FIFO that nobody writes: loading the models never ends.
  const fs::path stage = quorv::test::stage_dir(), root = tmp_ / "root";
  // lib and lib/models are real directories filled with links, because linking either one as a
  // whole would bring in the real model file along with the rest.
  fs::create_directories(root / "lib/models/pca");
  for (const char* dir : {"bin", "sbin", "etc"}) fs::create_directory_symlink(stage / dir, root / dir);
  for (const auto& e : fs::directory_iterator(stage / "lib")) {
    if (e.path().filename() != "models") fs::create_symlink(e.path(), root / "lib" / e.path().filename());
  }
  for (const auto& e : fs::directory_iterator(stage / "lib/models")) {
    if (e.path().filename() != "pca") fs::create_symlink(e.path(), root / "lib/models" / e.path().filename());
  }
  fs::create_symlink(stage / "lib/models/pca/labels.json", root / "lib/models/pca/labels.json");
  // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does here.
  ASSERT_EQ(::mkfifo((root / "lib/models/pca/4096_1.json").c_str(), 0600), 0);
  cleanup_mounts_ = {mp_, state_dir(source) / "inner"};

  const auto started = std::chrono::steady_clock::now();
  // env sets the install root and the limit of 3 seconds for this one command only, so the other
  // tests are not affected.
  auto r = quorv::test::run_program({"/usr/bin/env", "QUORV_ROOT=" + root.string(), "QUORV_MOUNT_TIMEOUT=3",
                                     (root / "bin/quorv").string(), "filesystem", "mount", source, mp_.string()},
                                    60);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("did not serve " + mp_.string() + " within 3 s"), std::string::npos) << r.err;
  // The lower bound shows that the limit really ran out and that the command did not fail early
  // for another reason. The upper bound shows that ending the stuck daemon does not take long.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s);
  expect_nothing_left(source);
  EXPECT_FALSE(mount_at(mp_));
}

TEST_F(MountDaemon, FullStoreStillTakesRecordsWarnsOnceAndMountsAgain) {
  // The store's data on a small tmpfs of its own.
  const fs::path data_root = tmp_ / "lindra-data";
  fs::create_directories(data_root);
  // 24 MiB is little enough for the writes below to use up, and a separate tmpfs keeps the full
  // state away from other directories.
  ASSERT_EQ(::mount("tmpfs", data_root.c_str(), "tmpfs", 0, "size=24m"), 0);
  // The fixture's root, when this process made none yet; the tools read the variable.
  quorv::test::set_lindra_data_root(data_root.string());
  // Kept so that the variable can be set back to the fixture's root at the end of the test.
  const std::string earlier = quorv::test::lindra_data_root();
  ::setenv("LINDRA_DATA_DIR", data_root.c_str(), 1);
  {
    // The device lives in an inner block so that it is gone before the tmpfs holding its data is
    // detached.
    quorv::test::LindraDevice dev;
    ASSERT_FALSE(dev.device().empty());
    const std::string source = dev.device();
    ASSERT_EQ(quorv({"storage", "init", source}).status, 0);
    const pid_t daemon = mount_store(source, mp_);
    ASSERT_GT(daemon, 0);

    // A file rewritten with random bytes through a handle that stays open: it is classified at its
    // release, once the store is full.
    write_file(mp_ / "victim.txt", read_file("/usr/share/common-licenses/GPL-3"));
    int victim = -1;
    ASSERT_TRUE(eventually([&] {  // the truncation waits until the first classification is done
      victim = ::open((mp_ / "victim.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      // EBUSY means that the first classification still holds the file, so the open is tried
      // again. Any other error ends the wait and is reported by the assertion below.
      return victim >= 0 || errno != EBUSY;
    }));
    ASSERT_GE(victim, 0) << std::strerror(errno);
    const std::string noise = random_bytes(32 << 10, 41);
    // Written while there is still room. The descriptor stays open, which puts off the
    // classification until the store has been filled.
    ASSERT_EQ(::pwrite(victim, noise.data(), noise.size(), 0), static_cast<ssize_t>(noise.size()));

    // Fill the store: writes of a shrinking size until even the smallest is refused.
    const int fill = ::open((mp_ / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fill, 0);
    int refused = 0;
    // After a large write is refused, smaller ones may still fit, so the size goes from 1 MiB to
    // 64 KiB to 4 KiB. The 64 rounds of 1 MiB alone ask for far more than the 24 MiB available.
    for (std::size_t chunk : {1u << 20, 64u << 10, 4u << 10}) {
      const std::string bytes = random_bytes(chunk, chunk);
      for (int i = 0; i < 64; ++i) {
        if (::write(fill, bytes.data(), bytes.size()) < 0) {
          ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
          ++refused;
          break;
        }
      }
    }
    // Each of the three sizes must have been refused once; otherwise space is left and the rest of
    // the test would prove nothing.
    ASSERT_EQ(refused, 3) << "the store did not fill up";
    ::close(fill);
    // This close releases the rewritten file and so starts its classification on the full store.
    ASSERT_EQ(::close(victim), 0);

    const fs::path inner = state_dir(source) / "inner";
    EXPECT_TRUE(eventually([&] { return fs::exists(inner / ".__.quorv./.root/.quarantine/victim.txt/naive.zqf"); }))
        << "no quarantine record on the full store\n"
        << logs(source);
    ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 30).status, 0);
    ASSERT_TRUE(eventually([&] { return !alive(daemon); }));
    expect_nothing_left(source);
    const std::string log = logs(source);
    // The warning must not be repeated for each write: one event appears in both logs and gives a
    // count of 2.
    EXPECT_EQ(count_of(log, "The store is full: removing files frees no space while checkpoints hold them"), 2u)
        << "once in the JSON log, once on the console\n"
        << log;
    EXPECT_EQ(log.find("Failed to quarantine"), std::string::npos) << log;
    // The console lines are the daemon's standard output, without terminal colour codes.
    const std::string console = read_file(state_dir(source) / "info.log");
    EXPECT_NE(console.find("WARN"), std::string::npos) << console;
    EXPECT_NE(console.find("The store is full"), std::string::npos) << console;
    // The escape character starts terminal colour sequences, so its absence shows that the console
    // log is plain text.
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;

    // The full store mounts again: the bind lock is written into the reserve.
    const pid_t again = mount_store(source, mp_);
    ASSERT_GT(again, 0);
    // The lock file has its full content although the store refused even 4 KiB of ordinary data
    // before.
    EXPECT_EQ(read_file(state_dir(source) / "inner/.__.quorv./bind..lock"), kLockContent);
    ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 30).status, 0);
    ASSERT_TRUE(eventually([&] { return !alive(again); }));
    expect_nothing_left(source);
  }
  ::setenv("LINDRA_DATA_DIR", earlier.c_str(), 1);
  ::umount2(data_root.c_str(), MNT_DETACH);
}

}  // namespace
