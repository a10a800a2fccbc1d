/*
 * Checks the console channel by pointing descriptor 1 at a file, a pseudo-terminal or a broken
 * pipe, running a logger inside that redirection and examining the text that comes out. Each
 * logger starts inside the redirected body, and its guard goes before the descriptor is restored,
 * so start, output and shutdown all see the same target. Descriptor 1, the global subscriber and
 * the tracer provider belong to the whole process, which is why they are put back between cases
 * and tests. The broken-pipe test runs in a forked child, since a failure there could kill the
 * process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/logger.hpp"
#include "quorv-logger/src/trace.hpp"

namespace quorv::logger {
namespace {

namespace fs = std::filesystem;

// Runs `body` with standard output on `fd`, which it closes.
void with_stdout(int fd, const std::function<void()>& body) {
  // Text still buffered in stdio would otherwise reach `fd` and mix with what the body writes.
  std::fflush(stdout);
  // The duplicate keeps the original output open while descriptor 1 refers to something else.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  body();
  // Must come before the restore, or text the body left in the stdio buffer would go to the
  // original output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

// Runs `body` with standard output on a terminal (a pseudo-terminal) and returns what was written.
std::string capture_terminal(const std::function<void()>& body) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave side can be opened only after the grant and unlock. On failure the message stands in
  // for the output, so the caller's search for "hello" fails and prints it.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo-terminal";
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw mode turns off output processing, so a newline arrives as written and not as a carriage
  // return plus newline.
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // Nothing reads the master while the body runs, so its output has to fit in the terminal's
  // kernel buffer.
  with_stdout(slave, body);
  std::string text;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  // Ends after 100 ms without data, or when a read returns nothing or fails, as it can once the
  // slave side is closed.
  while (::poll(&p, 1, 100) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  return text;
}

// Runs `body` with standard output sent to a file and returns what was written.
std::string capture_stdout(const std::function<void()>& body) {
  // The process id keeps test processes running at the same time from sharing a file.
  fs::path path = fs::temp_directory_path() / ("quorv-console-" + std::to_string(getpid()));
  with_stdout(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), body);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(path);
  return text.str();
}

class ConsoleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_global_subscriber(nullptr);
    shutdown_tracer_provider();
  }
  // Builds a logger without starting it. The format is the only thing that varies; the subscriber
  // passes info and above to one console channel.
  static Logger logger(const std::string& format) {
    return Logger(Config::from_str("config-version = 1\n[global]\ndefault-level = 3\n"
                                   "[[subscriber]]\nname = \"c\"\ndefault-level = \"info\"\n"
                                   "connect-to = [\"console\"]\n"
                                   "[channel.console]\ntype = \"console\"\nformat = \"" +
                                   format + "\"\n"),
                  std::string("test"), Substitutions{{"PID", "7"}});
  }
};

TEST_F(ConsoleTest, FormatsOnStandardOutput) {
  struct Case {
    std::string format;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases{
      {"text",
       [](const std::string& out) {
         // One newline means one event on one line, which also shows that the debug call was
         // filtered out.
         EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
         EXPECT_EQ(out.find('\x1b'), std::string::npos) << "coloured, but not a terminal: " << out;
         EXPECT_NE(out.find(" INFO "), std::string::npos) << out;
         EXPECT_NE(out.find("quorv::fs"), std::string::npos) << out;
         EXPECT_NE(out.find("hello"), std::string::npos) << out;
         EXPECT_NE(out.find("=7"), std::string::npos) << out;
       }},
      {"pretty",
       [](const std::string& out) {
         EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 3) << out;
         EXPECT_EQ(out.find('\x1b'), std::string::npos) << "coloured, but not a terminal: " << out;
         EXPECT_NE(out.find("console_test.cpp:"), std::string::npos) << out;
       }},
      {"json",
       [](const std::string& out) {
         EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
         // Parsing rejects trailing content, so a second event in the output would fail here too.
         auto json = nlohmann::json::parse(out);
         EXPECT_EQ(json["fields"]["message"], "hello");
         EXPECT_EQ(json["fields"]["n"], 7);
         EXPECT_EQ(json["target"], "quorv::fs");
         EXPECT_FALSE(json["timestamp"].get<std::string>().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto out = capture_stdout([&] {
      auto guard = logger(c.format).validate_and_start();
      info("quorv::fs", "hello", {{"n", std::int64_t{7}}});
      debug("quorv::fs", "never shown");
    });
    c.check(out);
    // Leaves no subscriber installed when the next format starts.
    set_global_subscriber(nullptr);
  }
}

TEST_F(ConsoleTest, ColoursOnlyOnATerminal) {
  // SGR code 32 is green and 0 resets. An empty `coloured` means that no escape character may
  // appear at all.
  const struct {
    std::string format;
    std::string coloured;  // present on a terminal
  } cases[] = {{"text", "\x1b[32m INFO\x1b[0m"}, {"pretty", "\x1b[32m INFO\x1b[0m"}, {"json", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto out = capture_terminal([&] {
      auto guard = logger(c.format).validate_and_start();
      info("quorv::fs", "hello", {{"n", std::int64_t{7}}});
    });
    set_global_subscriber(nullptr);
    // Stops here if nothing was logged, because the check for missing colour would pass on empty
    // output.
    ASSERT_NE(out.find("hello"), std::string::npos) << out;
    if (c.coloured.empty()) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.coloured), std::string::npos) << out;
    }
  }
}

TEST_F(ConsoleTest, OpenTelemetryWritesFinishedSpansUntilTheGuardGoes) {
  auto out = capture_stdout([&] {
    {
      auto guard = logger("open-telemetry").validate_and_start();
      // Declared after the guard and so destroyed before it: the span finishes while export still
      // works.
      Span outer("quorv::vey::util", Level::Info, "mount_point_to_dev", {{"mount_point", std::string("/mnt/q")}});
      { Span inner("quorv::vey::util", Level::Info, "inner"); }
      // `inner` has already ended, so this event belongs to `outer`.
      warn("quorv::vey::util", "inside");
    }
    // The guard is gone by now, so this span must add no line.
    Span later("quorv", Level::Info, "later");
  });
  std::istringstream lines(out);
  std::vector<nlohmann::json> spans;
  for (std::string line; std::getline(lines, line);) spans.push_back(nlohmann::json::parse(line));
  // The two spans arrive in the order they finish, inner first. The warning gets no line of its
  // own but appears among the outer span's events.
  ASSERT_EQ(spans.size(), 2u) << out;
  EXPECT_EQ(spans[0]["name"], "inner");
  EXPECT_EQ(spans[1]["name"], "mount_point_to_dev");
  EXPECT_EQ(spans[0]["parent_span_id"], spans[1]["span_id"]);
  EXPECT_EQ(spans[0]["trace_id"], spans[1]["trace_id"]);
  EXPECT_EQ(spans[1]["attributes"]["mount_point"], "/mnt/q");
  EXPECT_EQ(spans[1]["events"][0]["name"], "inside");
  EXPECT_EQ(spans[1]["resource"]["PID"], "7");
}

// Linux lists one directory entry per thread here, so the number of entries is the number of
// threads.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Starting and exporting start no thread, so a program may daemonise after its logger started.
TEST_F(ConsoleTest, StartAndExportStartNoThread) {
  fs::path dir = fs::temp_directory_path() / ("quorv-threads-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Later counts are compared with this baseline, so threads that already exist don't matter.
  auto before = thread_count();
  auto out = capture_stdout([&] {
    auto guard = Logger(Config::from_str("config-version = 1\n[global]\ndefault-level = 3\n"
                                         "[[subscriber]]\nname = \"c\"\nconnect-to = [\"c\", \"f\", \"j\"]\n"
                                         "[channel.c]\ntype = \"console\"\n"
                                         "[channel.f]\ntype = \"file\"\npath = \"${D}/t.log\"\n"
                                         "[channel.j]\ntype = \"jaeger\"\n"),
                        std::string("test"), Substitutions{{"D", dir.string()}})
                     .validate_and_start();
    Span span("quorv", Level::Info, "op");
    info("quorv", "event");
    // Counted while all three channels are running, when a worker thread would be visible.
    EXPECT_EQ(thread_count(), before);
  });
  // Counted again after the span has finished and the guard has gone, which covers the export at
  // the span's end.
  EXPECT_EQ(thread_count(), before);
  EXPECT_NE(out.find("event"), std::string::npos);
  fs::remove_all(dir);
}

// A reader that went away (`quorv ... | head -1`) turns console lines into failed writes: the
// process keeps running and neither the signal mask nor a pending SIGPIPE is left behind.
TEST_F(ConsoleTest, ClosedPipeIsAFailedWriteNotADeath) {
  // The child inherits a copy of the stdio buffer, so pending text could otherwise be printed
  // twice.
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    // With the read end closed, each write to standard output fails with EPIPE and raises SIGPIPE,
    // whose default action ends the process.
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    {
      auto guard = logger("text").validate_and_start();
      // Repeated so that later lines are written after an earlier write has already failed.
      for (int i = 0; i < 3; ++i) info("quorv::fs", "nobody reads this");
    }
    sigset_t mask, pending;
    // A null new set changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    ::_exit(sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE) ? 3 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) ASSERT_EQ(errno, EINTR);
  // Exit code 2 means the pipe could not be made, 3 that SIGPIPE was left blocked or pending.
  // Death by signal is reported here.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorv::logger
