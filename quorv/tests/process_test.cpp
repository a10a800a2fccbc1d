// The process runner: argument vectors, captured streams, exit statuses and spawn errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorv/src/vey/util/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::vey::util::Command;
using quorv::vey::util::find_executable;
using quorv::vey::util::SpawnError;
using quorv::vey::util::Stdio;

TEST(Process, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  const std::size_t n = 100 * 1024;
  const auto r = Command(QUORV_TEST_PROBE).arg("streams").arg(std::to_string(n)).output();
  EXPECT_TRUE(r.status.success()) << r.status.describe();
  EXPECT_EQ(r.out, std::string(n, 'o'));
  EXPECT_EQ(r.err, std::string(n, 'e'));
}

TEST(Process, ExitStatusesAndSignals) {
  struct Case {
    std::vector<std::string> args;
    bool exited;
    int code, signal, shell_status;
  };
  const std::vector<Case> cases = {
      {{"exit", "0"}, true, 0, 0, 0},      {{"exit", "3"}, true, 3, 0, 3},        {{"exit", "255"}, true, 255, 0, 255},
      {{"signal", "9"}, false, 0, 9, 137}, {{"signal", "15"}, false, 0, 15, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto s = Command(QUORV_TEST_PROBE).args(c.args).status();
    EXPECT_EQ(s.exited, c.exited);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.signal, c.signal);
    EXPECT_EQ(s.code_or_signal(), c.shell_status);
    EXPECT_EQ(s.success(), c.shell_status == 0);
  }
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"a b", "$HOME", "'q'", "; exit 7", "", "\xff"};
  const auto r = Command("printf").arg("[%s]").args(args).output();
  ASSERT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "[a b][$HOME]['q'][; exit 7][][\xff]");
}

TEST(Process, SpawnErrorsCarryTheErrno) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/nonexistent/program", ENOENT},
      {"quorv-no-such-program-on-path", ENOENT},
      {"/etc", EACCES},
  };
  for (const auto& [program, err] : cases) {
    SCOPED_TRACE(program);
    try {
      Command(program).output();
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code().value(), err);
      EXPECT_EQ(e.program(), program);
    }
  }
}

TEST(Process, EnvironmentChangesAndDirectory) {
  setenv("QUORV_PROCESS_TEST_KEEP", "kept", 1);
  setenv("QUORV_PROCESS_TEST_DROP", "dropped", 1);
  auto r = Command("env").env("QUORV_PROCESS_TEST_NEW", "new").env_remove("QUORV_PROCESS_TEST_DROP").output();
  EXPECT_NE(r.out.find("QUORV_PROCESS_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(r.out.find("QUORV_PROCESS_TEST_NEW=new\n"), std::string::npos);
  EXPECT_EQ(r.out.find("QUORV_PROCESS_TEST_DROP"), std::string::npos);

  r = Command("/usr/bin/env").env_clear().env("ONLY", "1").output();
  EXPECT_EQ(r.out, "ONLY=1\n");

  r = Command("pwd").current_dir("/").output();
  EXPECT_EQ(r.out, "/\n");
}

TEST(Process, ChildGetsNoOtherDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  const auto r = Command(QUORV_TEST_PROBE).arg("fds").output();
  ::close(leaky);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "");
}

TEST(Process, NullStreams) {
  const auto r =
      Command(QUORV_TEST_PROBE).arg("streams").arg("10").stdout_mode(Stdio::Null).stderr_mode(Stdio::Capture).output();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(10, 'e'));
}

TEST(Process, FindExecutableOnPath) {
  char tmpl[] = "/tmp/quorv-path-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path a = fs::path(tmpl) / "a", b = fs::path(tmpl) / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(b / "tool") << "#!/bin/sh\n";
  fs::permissions(b / "tool", fs::perms::owner_all);
  fs::create_directories(a / "dir");
  fs::permissions(a / "dir", fs::perms::owner_all);

  const std::string path = a.string() + "::" + b.string();
  EXPECT_EQ(find_executable("tool", path), b / "tool");
  EXPECT_EQ(find_executable("dir", path), std::nullopt);
  EXPECT_EQ(find_executable("missing", path), std::nullopt);
  EXPECT_EQ(find_executable("b/tool", path), std::nullopt);
  EXPECT_EQ(find_executable("", path), std::nullopt);
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  fs::remove_all(tmpl);
}

}  // namespace
