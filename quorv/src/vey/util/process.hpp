// Child processes: posix_spawn with an argument vector (never a shell), standard streams inherited,
// captured or sent to /dev/null, descriptors above 2 closed in the child.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorv::vey::util {

enum class Stdio { Inherit, Capture, Null };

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
};

// The program could not be started; code() carries the errno of the spawn.
class SpawnError : public std::system_error {
 public:
  SpawnError(int err, const std::string& program);
  const std::string& program() const { return program_; }

 private:
  std::string program_;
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

  // Runs the program to its end. Streams not set explicitly: status() inherits all three;
  // output() captures standard output and error and gives the child /dev/null as input.
  // Both throw SpawnError when the program cannot be started.
  ExitStatus status();
  Output output();

  const std::string& program() const { return program_; }
  const std::vector<std::string>& argv() const { return argv_; }
  std::string describe() const;  // program and arguments, each quoted

 private:
  Output run(Stdio in, Stdio out, Stdio err);

  std::string program_;
  std::vector<std::string> argv_;
  bool env_cleared_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::filesystem::path> dir_;
  std::optional<Stdio> in_, out_, err_;
};

// First entry of the colon-separated `path_var` that holds an executable regular file `name`
// (an empty entry is the current directory). `name` must not contain "/".
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_var);

}  // namespace quorv::vey::util
