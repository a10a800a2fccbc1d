// quorv-fs as a subprocess: its command-line forms, its environment, a real mount ended from outside
// and by the stop signals. The mounts are made in a mount namespace of the test's own.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv/src/vey/util/process.hpp"
#include "tests/integration/support/private_dirs.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace fs = std::filesystem;
using quorv::vey::util::Command;

namespace {

const std::string kBanner = "vey Plexic Vorn filesystem (QUORV) version 1.0.8-rc4\n";
const std::string kUsage = "usage: quorv-fs [-o options] <datastore> <mountpoint>";

// QUORV_ROOT wins when set. Otherwise QUORV_BUILD_DIR has to be set, because a std::string can't
// be made from a null pointer.
std::string stage() {
  const char* root = std::getenv("QUORV_ROOT");
  return root ? root : std::string(std::getenv("QUORV_BUILD_DIR")) + "/stage";
}

std::string daemon_path() { return stage() + "/bin/quorv-fs"; }

using quorv::test::read_file;

// Each test gets a fresh directory for configuration, logs, data, store and mount point, and
// daemon() points the subprocess at it through the environment.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    conf_ = dir_ / "etc";
    fs::create_directories(conf_);
    fs::create_directories(dir_ / "log");
    // The daemon refuses to start without its logger configuration, so every test begins with a
    // valid one; the test of that refusal removes it again.
    quorv::test::write_audit_log_config(conf_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts quorv-fs on <dir>/store and <dir>/mnt, its standard error in <dir>/daemon.err, and waits
  // (bounded) until it serves. Skips the test without a private mount namespace.
  quorv::vey::util::Child serve(const fs::path& store, const fs::path& mnt) {
    const std::string why = quorv::test::enter_private_system_dirs();
    if (!why.empty()) {
      // Recorded without returning by itself, since fatal assertions work only in functions that
      // return void. The caller gets an empty Child and stops when it finds nothing mounted.
      ADD_FAILURE() << "no private mount namespace: " << why;
      return {};
    }
    fs::create_directories(store);
    fs::create_directories(mnt);
    quorv::vey::util::Child child = daemon({"-o", "fsname=quorv-test", store.string(), mnt.string()})
                                        .stdout_mode(quorv::vey::util::Stdio::Null)
                                        .stderr_file(err_file(), quorv::vey::util::FileMode::Truncate)
                                        .spawn();
    // Waits up to 10 s (200 rounds of 50 ms). Spawning returns before the mount exists, and a file
    // touched too early would land in the plain directory beneath it.
    for (int i = 0; i < 200 && !quorv::test::is_mounted(mnt); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!quorv::test::is_mounted(mnt)) {
      ADD_FAILURE() << "not mounted: " << read_file(err_file());
      return {};  // killed and reaped
    }
    return child;
  }

  // Waits (bounded) for the daemon's end.
  static std::optional<quorv::vey::util::ExitStatus> wait_end(quorv::vey::util::Child& child) {
    std::optional<quorv::vey::util::ExitStatus> status;
    // Up to 30 s (600 rounds of 50 ms). An empty result means that the daemon still runs, which
    // callers report as a failure instead of hanging.
    for (int i = 0; i < 600 && !status; ++i) {
      status = child.try_wait();
      if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  }

  std::string err_file() const { return (dir_ / "daemon.err").string(); }

  // Returns the command unstarted, so a test can change its environment further or choose how to
  // run it.
  Command daemon(const std::vector<std::string>& args) {
    Command cmd(daemon_path());
    cmd.args(args)
        .env("QUORV_SYSCONF_DIR", conf_.string())
        .env("QUORV_LOG_DIR", (dir_ / "log").string())
        .env("QUORV_DATA_DIR", (dir_ / "data").string())
        .env("QUORV_LIB_DIR", stage() + "/lib");
    return cmd;
  }

  fs::path dir_, conf_;
};

// An empty stdout_text demands that nothing was printed there. The innermost text is the last
// cause in the printed error chain.
struct WordCase {
  std::vector<std::string> args;
  std::string stdout_text;
  std::string stderr_start;
  std::string innermost;
};

TEST_F(DaemonTest, WrongWordCountsFailWithTheUsageChain) {
  // Options do not count as words: "-o ro /srv/store" has three arguments but leaves one word, so
  // it fails like "/srv/store" alone. Only the call with no arguments prints the banner.
  const std::vector<WordCase> cases = {
      {{}, kBanner, "Error: ", "Not enough arguments"},
      {{"/srv/store"}, "", "\nError: ", "Invalid arguments"},
      {{"-o", "ro", "/srv/store"}, "", "\nError: ", "Invalid arguments"},
      {{"a", "b", "c", "d", "e"}, "", "\nError: ", "Invalid arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto out = daemon(c.args).output();
    EXPECT_EQ(out.status.code_or_signal(), 1);
    if (c.stdout_text.empty()) {
      EXPECT_EQ(out.out, "");
    } else {
      // Only the beginning is compared, as more text may follow the banner.
      EXPECT_EQ(out.out.substr(0, c.stdout_text.size()), c.stdout_text);
    }
    EXPECT_EQ(out.err.substr(0, c.stderr_start.size()), c.stderr_start);
    const auto failed = out.err.find("Failed to mount filesystem");
    const auto usage = out.err.find(kUsage);
    const auto inner = out.err.find(c.innermost);
    // A missing text gives npos, the largest value, which could satisfy the order checks below;
    // presence is therefore required first.
    ASSERT_NE(failed, std::string::npos) << out.err;
    ASSERT_NE(usage, std::string::npos) << out.err;
    ASSERT_NE(inner, std::string::npos) << out.err;
    // The chain reads from the outermost message to the cause: the failed mount, then the usage,
    // then the specific reason.
    EXPECT_LT(failed, usage);
    EXPECT_LT(usage, inner);
  }
}

TEST_F(DaemonTest, MissingLoggerConfigurationFailsBeforeTheBanner) {
  fs::remove(conf_ / "debug-logger.toml");
  auto out = daemon({}).output();
  EXPECT_EQ(out.status.code_or_signal(), 1);
  // Without arguments the daemon would normally print the banner, so an empty output shows that it
  // stopped before that.
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err.rfind("Error: ", 0), 0u) << out.err;
  EXPECT_NE(out.err.find((conf_ / "debug-logger.toml").string()), std::string::npos) << out.err;
}

TEST_F(DaemonTest, ConfigurationDirectoryThatIsNotUtf8FallsBackToTheDefault) {
  // The bytes 0xff and 0xfe never occur in UTF-8. This setting comes after the one made by
  // daemon() and is meant to replace it.
  auto out = daemon({}).env("QUORV_SYSCONF_DIR", std::string("/tmp/\xff\xfe")).output();
  EXPECT_EQ(out.status.code_or_signal(), 1);
  // The default directory belongs to the host. Where it has a configuration, the start gets past
  // the logger and then fails for want of arguments, so only the exit code can be checked.
  if (!fs::exists("/etc/quorv/debug-logger.toml")) {
    EXPECT_NE(out.err.find("/etc/quorv/debug-logger.toml"), std::string::npos) << out.err;
  }
}

TEST_F(DaemonTest, MissingMountPointFailsTheDaemon) {
  fs::create_directories(dir_ / "store");
  // The store exists and only the mount point is missing, so the failure can't come from the
  // store.
  auto out = daemon({(dir_ / "store").string(), (dir_ / "no" / "such" / "dir").string()}).output();
  EXPECT_EQ(out.status.code_or_signal(), 1) << out.err;
  // Both messages are expected although the mount fails: the attempt is announced first, and the
  // shutdown is reported on the failing path too.
  EXPECT_NE(out.err.find("Mounting " + (dir_ / "store").string() + " on "), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("Shutting down...\n"), std::string::npos) << out.err;
}

TEST_F(DaemonTest, ServesUntilUnmountedFromOutside) {
  const fs::path store = dir_ / "store", mnt = dir_ / "mnt";
  fs::create_directories(store);
  // Written before the daemon starts, so reading it through the mount shows that existing content
  // of the store is served.
  std::ofstream(store / "hello.txt") << "hello from the store\n";
  quorv::vey::util::Child daemon = serve(store, mnt);
  // serve() has already recorded the failure; going on would only test the bare directory.
  if (!quorv::test::is_mounted(mnt)) return;

  EXPECT_EQ(read_file(mnt / "hello.txt"), "hello from the store\n");
  { std::ofstream(mnt / "written.txt") << "written through the mount\n"; }
  // The inner block above closed the stream, so the data has been flushed and can be compared in
  // the store itself.
  EXPECT_EQ(read_file(store / "written.txt"), "written through the mount\n");

  ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
  const auto status = wait_end(daemon);
  ASSERT_TRUE(status) << "daemon did not end after the unmount";
  // A process killed by a signal has no exit code of its own, so a normal exit is checked before
  // the code.
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string err = read_file(err_file());
  EXPECT_NE(err.find("Mounting " + store.string() + " on " + mnt.string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down...\n"), std::string::npos) << err;
}

TEST_F(DaemonTest, StopSignalsUnmountDrainTheAnalysisAndExitZero) {
  // The rounds share one store and mount point, so each also shows that the signal before it left
  // them fit for a new mount.
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    const fs::path store = dir_ / "store", mnt = dir_ / "mnt";
    quorv::vey::util::Child daemon = serve(store, mnt);
    if (!quorv::test::is_mounted(mnt)) return;
    // Random bytes written just before the signal; the lookup of a new name is answered only after the
    // session read the file's release.
    const std::string name = "noise-" + std::to_string(signo);
    {
      std::mt19937_64 rng(static_cast<std::uint64_t>(signo));
      std::string bytes(32 << 10, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng());
      std::ofstream(mnt / name, std::ios::binary) << bytes;
    }
    struct stat st {};
    ::stat((mnt / (name + ".none")).c_str(), &st);

    ASSERT_EQ(::kill(daemon.pid(), signo), 0);
    const auto status = wait_end(daemon);
    ASSERT_TRUE(status) << "daemon did not end after the signal";
    // The default action of all three signals is to end the process, so a normal exit shows that
    // the daemon handled the signal.
    EXPECT_TRUE(status->exited) << "ended by the signal";
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(quorv::test::is_mounted(mnt));
    EXPECT_NE(read_file(err_file()).find("Shutting down...\n"), std::string::npos) << read_file(err_file());
    // Looked for in the store after the daemon has ended: with no process left to write it, the
    // record must have been finished before the exit.
    EXPECT_TRUE(fs::exists(store / ".__.quorv./.root/.quarantine" / name / "naive.zqf"))
        << "the queued classification was lost";
  }
}

}  // namespace
