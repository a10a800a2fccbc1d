// The process runner: argument vectors, captured streams, exit statuses and spawn errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "quorv/src/vey/util/process.hpp"

namespace {

namespace fs = std::filesystem;

// Real child processes are run through Command, and what comes back is checked. A command is built
// by chained calls and then finished in one of three ways: output() waits and returns the status
// with the captured text, status() returns the status alone, and spawn() hands back a Child that
// the test waits for or kills. The probe program supplies children with known output and exit
// codes, and ordinary system tools supply the rest. slurp() reads back the files that streams were
// redirected to.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
using quorv::vey::util::Child;
using quorv::vey::util::Command;
using quorv::vey::util::FileMode;
using quorv::vey::util::find_executable;
using quorv::vey::util::SpawnError;
using quorv::vey::util::Stdio;

TEST(Process, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  // 102400 bytes per stream is more than a Linux pipe holds by default (64 KiB). The probe
  // alternates 4096-byte writes to both, so a parent that drained one stream to its end before
  // touching the other would leave the child blocked forever.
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
  // A signalled child reports code 0, so exited must be checked before code is trusted. The last
  // column is the shell's convention of 128 plus the signal: 9 gives 137 and 15 gives 143.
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
  // printf reuses its format for each further argument, so every argument shows up in its own
  // brackets. The empty one must appear as [], and a shell in between would have expanded $HOME or
  // run "exit 7".
  const auto r = Command("printf").arg("[%s]").args(args).output();
  ASSERT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "[a b][$HOME]['q'][; exit 7][][\xff]");
}

TEST(Process, SpawnErrorsCarryTheErrno) {
  // A failed start is an exception, not an exit status. /etc exists but is a directory, which exec
  // refuses with EACCES, not ENOENT.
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
  // Set in the test's own process, so the child can get them only by inheritance.
  setenv("QUORV_PROCESS_TEST_KEEP", "kept", 1);
  setenv("QUORV_PROCESS_TEST_DROP", "dropped", 1);
  auto r = Command("env").env("QUORV_PROCESS_TEST_NEW", "new").env_remove("QUORV_PROCESS_TEST_DROP").output();
  EXPECT_NE(r.out.find("QUORV_PROCESS_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(r.out.find("QUORV_PROCESS_TEST_NEW=new\n"), std::string::npos);
  EXPECT_EQ(r.out.find("QUORV_PROCESS_TEST_DROP"), std::string::npos);

  // The absolute path keeps the lookup independent of PATH, which env_clear() drops. The exact
  // comparison shows that nothing else was passed on.
  r = Command("/usr/bin/env").env_clear().env("ONLY", "1").output();
  EXPECT_EQ(r.out, "ONLY=1\n");

  r = Command("pwd").current_dir("/").output();
  EXPECT_EQ(r.out, "/\n");
}

TEST(Process, ChildGetsNoOtherDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // The probe lists its descriptors above 2, leaving out the one it uses for listing, so a single
  // inherited descriptor makes the output non-empty.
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

TEST(Process, SpawnedChildRunsOnItsOwnAndIsWaitedOrKilled) {
  Child done = Command(QUORV_TEST_PROBE).args({"exit", "4"}).spawn();
  // The probe may already have exited by now, so running() has to mean "not yet reaped" and not
  // "still executing".
  ASSERT_TRUE(done.running());
  const auto s = done.wait();
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 4);
  EXPECT_FALSE(done.running());

  Child sleeper = Command("sleep").arg("600").spawn();
  // try_wait() must return at once with no value while the child lives.
  EXPECT_EQ(sleeper.try_wait(), std::nullopt);
  sleeper.kill(SIGTERM);
  const auto t = sleeper.wait();
  EXPECT_FALSE(t.exited);
  EXPECT_EQ(t.signal, SIGTERM);
  sleeper.kill(SIGTERM);  // reaped: nothing happens

  // Capture belongs to output(); spawn() rejects it before there is a child to look after.
  EXPECT_THROW(Command("sleep").arg("1").stdout_mode(Stdio::Capture).spawn(), std::invalid_argument);
  EXPECT_THROW(Command("/nonexistent/quorv-probe").spawn(), SpawnError);
}

TEST(Process, ChildStillRunningIsKilledAndReapedWhenDestroyed) {
  pid_t pid = -1;
  {
    Child c = Command("sleep").arg("600").spawn();
    pid = c.pid();
    // After the move only the new object owns the process. The old one must report nothing
    // running, or both destructors would act on the same pid.
    Child moved = std::move(c);
    EXPECT_FALSE(c.running());
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, TimeLimitKillsAChildThatRunsOn) {
  using namespace std::chrono_literals;
  // "exec" makes sleep replace the shell, so the kill hits the process that holds the output pipe.
  // A separate sleep could survive the shell and keep the pipe open. Text written before the limit
  // is still returned.
  const auto r = Command("sh").args({"-c", "echo started; exec sleep 600"}).timeout(300ms).output();
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.status.exited);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");

  // Nothing captured: the limit holds for the wait alone.
  const auto s = Command("sleep").arg("600").stdout_mode(Stdio::Null).stderr_mode(Stdio::Null).timeout(300ms).output();
  EXPECT_TRUE(s.timed_out);
  EXPECT_EQ(s.status.signal, SIGKILL);

  const auto quick = Command(QUORV_TEST_PROBE).args({"exit", "3"}).timeout(120s).output();
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status.code, 3);
}

TEST(Process, OutputStreamsToFiles) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/quorv-process-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path out = fs::path(tmpl) / "out", err = fs::path(tmpl) / "err";
  std::ofstream(out) << "old\n";
  std::ofstream(err) << "old\n";
  // Two runs tell the modes apart. Truncate keeps the last run's three bytes, "ooo", while Append
  // leaves "old" and adds 3 + 3 bytes.
  for (int i = 0; i < 2; ++i) {
    auto s = Command(QUORV_TEST_PROBE)
                 .args({"streams", "3"})
                 .stdout_file(out, FileMode::Truncate)
                 .stderr_file(err, FileMode::Append)
                 .spawn()
                 .wait();
    EXPECT_TRUE(s.success());
  }
  EXPECT_EQ(slurp(out), "ooo");
  EXPECT_EQ(slurp(err), "old\neeeeee");
  EXPECT_EQ(fs::status(fs::path(tmpl) / "new").type(), fs::file_type::not_found);
  EXPECT_TRUE(Command(QUORV_TEST_PROBE)
                  .args({"streams", "2"})
                  .stderr_file(fs::path(tmpl) / "new", FileMode::Append)
                  .output()
                  .status.success());
  EXPECT_EQ(slurp(fs::path(tmpl) / "new"), "ee");
  // A file created for a stream is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(fs::path(tmpl) / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(tmpl);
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

  // The doubled colon makes an empty entry, which must not stop the search from reaching b.
  const std::string path = a.string() + "::" + b.string();
  // a comes first, but its file has no execute bit and is passed over.
  EXPECT_EQ(find_executable("tool", path), b / "tool");
  // Its execute bits are set, so only being a directory rules it out.
  EXPECT_EQ(find_executable("dir", path), std::nullopt);
  EXPECT_EQ(find_executable("missing", path), std::nullopt);
  EXPECT_EQ(find_executable("b/tool", path), std::nullopt);
  EXPECT_EQ(find_executable("", path), std::nullopt);
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  fs::remove_all(tmpl);
}

}  // namespace
