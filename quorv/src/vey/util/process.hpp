// Child processes: posix_spawn with an argument vector (never a shell), standard streams inherited,
// captured, sent to /dev/null or to a file, descriptors above 2 closed in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorv::vey::util {

enum class Stdio { Inherit, Capture, Null };

// How an output stream sent to a file opens it (created with mode 0600 when missing).
enum class FileMode { Truncate, Append };

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = 0;
  int signal = 0;

  bool success() const { return exited && code == 0; }
  // The shell's convention: the exit code, or 128 + the signal number.
  int code_or_signal() const { return exited ? code : 128 + signal; }
  std::string describe() const;  // "exit status 3", "killed by signal 9"
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed (SIGKILL) when the time limit ran out
};

// The program could not be started; code() carries the errno of the spawn.
class SpawnError : public std::system_error {
 public:
  SpawnError(int err, const std::string& program);
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

// A started program that runs on its own. A Child still running when destroyed is killed (SIGKILL)
// and reaped.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }  // started and not reaped yet

  // Waits for the end (reaps the child). Throws std::logic_error on a Child that is not running.
  ExitStatus wait();
  // The status when the child has ended (reaping it), otherwise nothing; never blocks.
  std::optional<ExitStatus> try_wait();
  // Sends `signal` to a running child; does nothing once it is reaped.
  void kill(int signal);

 private:
  pid_t pid_ = -1;
};

class Command {
 public:
  // A program without "/" is looked up on PATH.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  Command& stdin_mode(Stdio mode);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);
  // Standard output or error written to `file` instead (takes the place of the stream's mode).
  Command& stdout_file(std::filesystem::path file, FileMode mode);
  Command& stderr_file(std::filesystem::path file, FileMode mode);
  // status()/output(): a child still running (or holding its captured streams open) after `limit` is
  // killed with SIGKILL and reaped; what it wrote until then is kept.
  Command& timeout(std::chrono::milliseconds limit);
  // The child gets a process group of its own, so that a terminal's interrupt does not reach it (the
  // caller decides what to do when it is interrupted).
  Command& own_process_group();

  // Runs the program to its end. Streams not set explicitly: status() inherits all three;
  // output() captures standard output and error and gives the child /dev/null as input.
  // Both throw SpawnError when the program cannot be started.
  ExitStatus status();
  Output output();
  // Starts the program and returns at once; streams not set explicitly are inherited. Capture is not
  // available here (std::invalid_argument). Throws SpawnError when the program cannot be started.
  Child spawn();

  const std::string& program() const { return program_; }
  const std::vector<std::string>& argv() const { return argv_; }
  std::string describe() const;  // program and arguments, each quoted

 private:
  Output run(Stdio in, Stdio out, Stdio err);
  // Spawns with the given stream modes; `out_pipe`/`err_pipe` are the write ends for Capture (else -1).
  pid_t start(Stdio in, Stdio out, Stdio err, int out_pipe, int err_pipe);

  std::string program_;
  std::vector<std::string> argv_;
  bool env_cleared_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::filesystem::path> dir_;
  std::optional<Stdio> in_, out_, err_;
  std::optional<std::pair<std::filesystem::path, FileMode>> out_file_, err_file_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool own_group_ = false;
};

// First entry of the colon-separated `path_var` that holds an executable regular file `name`
// (an empty entry is the current directory). `name` must not contain "/".
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_var);

}  // namespace quorv::vey::util
