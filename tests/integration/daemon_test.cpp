// quorv-fs as a subprocess: its command-line forms, its environment and a real mount.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv/src/vey/util/process.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace fs = std::filesystem;
using quorv::vey::util::Command;

namespace {

const std::string kBanner = "vey Plexic Vorn filesystem (QUORV) version 1.0.8-rc4\n";
const std::string kUsage = "usage: quorv-fs [-o options] <datastore> <mountpoint>";

std::string stage() {
  const char* root = std::getenv("QUORV_ROOT");
  return root ? root : std::string(std::getenv("QUORV_BUILD_DIR")) + "/stage";
}

std::string daemon_path() { return stage() + "/bin/quorv-fs"; }

using quorv::test::read_file;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    conf_ = dir_ / "etc";
    fs::create_directories(conf_);
    fs::create_directories(dir_ / "log");
    quorv::test::write_audit_log_config(conf_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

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

struct WordCase {
  std::vector<std::string> args;
  std::string stdout_text;
  std::string stderr_start;
  std::string innermost;
};

TEST_F(DaemonTest, WrongWordCountsFailWithTheUsageChain) {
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
      EXPECT_EQ(out.out.substr(0, c.stdout_text.size()), c.stdout_text);
    }
    EXPECT_EQ(out.err.substr(0, c.stderr_start.size()), c.stderr_start);
    const auto failed = out.err.find("Failed to mount filesystem");
    const auto usage = out.err.find(kUsage);
    const auto inner = out.err.find(c.innermost);
    ASSERT_NE(failed, std::string::npos) << out.err;
    ASSERT_NE(usage, std::string::npos) << out.err;
    ASSERT_NE(inner, std::string::npos) << out.err;
    EXPECT_LT(failed, usage);
    EXPECT_LT(usage, inner);
  }
}

TEST_F(DaemonTest, MissingLoggerConfigurationFailsBeforeTheBanner) {
  fs::remove(conf_ / "debug-logger.toml");
  auto out = daemon({}).output();
  EXPECT_EQ(out.status.code_or_signal(), 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err.rfind("Error: ", 0), 0u) << out.err;
  EXPECT_NE(out.err.find((conf_ / "debug-logger.toml").string()), std::string::npos) << out.err;
}

TEST_F(DaemonTest, ConfigurationDirectoryThatIsNotUtf8FallsBackToTheDefault) {
  auto out = daemon({}).env("QUORV_SYSCONF_DIR", std::string("/tmp/\xff\xfe")).output();
  EXPECT_EQ(out.status.code_or_signal(), 1);
  if (!fs::exists("/etc/quorv/debug-logger.toml")) {
    EXPECT_NE(out.err.find("/etc/quorv/debug-logger.toml"), std::string::npos) << out.err;
  }
}

TEST_F(DaemonTest, MissingMountPointFailsTheDaemon) {
  fs::create_directories(dir_ / "store");
  auto out = daemon({(dir_ / "store").string(), (dir_ / "no" / "such" / "dir").string()}).output();
  EXPECT_EQ(out.status.code_or_signal(), 1) << out.err;
  EXPECT_NE(out.err.find("Mounting " + (dir_ / "store").string() + " on "), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("Shutting down...\n"), std::string::npos) << out.err;
}

TEST_F(DaemonTest, ServesUntilUnmountedFromOutside) {
  const fs::path store = dir_ / "store", mnt = dir_ / "mnt";
  fs::create_directories(store);
  fs::create_directories(mnt);
  std::ofstream(store / "hello.txt") << "hello from the store\n";

  const std::string err_file = (dir_ / "daemon.err").string();
  quorv::vey::util::Child daemon = quorv::vey::util::Command(daemon_path())
                                       .args({"-o", "fsname=quorv-test", store.string(), mnt.string()})
                                       .env("QUORV_SYSCONF_DIR", conf_.string())
                                       .env("QUORV_LOG_DIR", (dir_ / "log").string())
                                       .env("QUORV_DATA_DIR", (dir_ / "data").string())
                                       .env("QUORV_LIB_DIR", stage() + "/lib")
                                       .stdout_mode(quorv::vey::util::Stdio::Null)
                                       .stderr_file(err_file, quorv::vey::util::FileMode::Truncate)
                                       .spawn();

  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = quorv::test::is_mounted(mnt);
  }
  if (!up) {
    daemon = {};  // killed and reaped
    FAIL() << "not mounted: " << read_file(err_file);
  }

  EXPECT_EQ(read_file(mnt / "hello.txt"), "hello from the store\n");
  { std::ofstream(mnt / "written.txt") << "written through the mount\n"; }
  EXPECT_EQ(read_file(store / "written.txt"), "written through the mount\n");

  ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
  std::optional<quorv::vey::util::ExitStatus> status;
  for (int i = 0; i < 600 && !status; ++i) {
    status = daemon.try_wait();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status) << "daemon did not end after the unmount";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string err = read_file(err_file);
  EXPECT_NE(err.find("Mounting " + store.string() + " on " + mnt.string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down...\n"), std::string::npos) << err;
}

}  // namespace
