/*
 * Starts child programs with posix_spawn and collects their exit status and, if asked, their
 * output. A Command gathers settings, and start() turns them into spawn actions. status() and
 * output() go through run(), which starts the child, drains its pipes, applies the time limit and
 * reaps it; spawn() instead hands the running process to a Child, which kills and reaps it if
 * dropped. A process may be reaped only once, because its number can be reused afterwards, so
 * Child sets its pid to -1 as soon as that has happened.
 */
#include "quorv/src/vey/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "quorv/src/vey/util/path_text.hpp"
#include "quorv-logger/src/unique_fd.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quorv::vey::util {
namespace {

using Fd = quorv::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of other children. A stray copy of the write end would keep
  // drain from ever seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
 public:
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&fa_)) throw std::system_error(rc, std::generic_category());
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }
  // The posix_spawn family returns the error number instead of setting errno.
  void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions");
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(bool own_group) {
    if (int rc = posix_spawnattr_init(&attr_)) throw std::system_error(rc, std::generic_category());
    // Blocked and ignored signals survive exec. The empty mask and the default SIGPIPE give the
    // child an ordinary start whatever this process has set, so that writing to a closed pipe ends
    // it.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The attribute values take effect only when their flags are set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child the leader of a new group numbered after its own pid.
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

ExitStatus status_of(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ExitStatus wait_for(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status_of(status);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): -1 without one, 0 once it has passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and make the callers poll without
  // sleeping. The cap below keeps the value within an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the child has ended (without reaping it) or the deadline has passed; false on the latter.
bool wait_until(pid_t pid, Clock::time_point deadline) {
  // A pidfd becomes readable when the process ends, yet leaves it unreaped, so wait_for can still
  // fetch the status.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return true;  // no pidfd: the caller's blocking wait follows
  for (;;) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

// Reads both pipes until each reaches its end, so neither child stream can block on a full pipe.
// False when the deadline passed first.
bool drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err,
           const std::optional<Clock::time_point>& deadline) {
  std::array<char, 65536> buf;
  // A negative descriptor marks a stream that was not captured or has ended. The end comes only
  // when every holder of the write end has closed it, including processes the child has started.
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    // Both arrays run parallel to `fds`. Once stdout has ended, stderr moves to slot 0 in all
    // three.
    Fd* owners[2];
    std::string* sinks[2];
    if (out_fd.get() >= 0) {
      fds[n] = pollfd{out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd.get() >= 0) {
      fds[n] = pollfd{err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    // Checked in each round, because a child that keeps writing would make poll return early every
    // time and never let it time out.
    if (deadline && Clock::now() >= *deadline) return false;
    if (::poll(fds, n, poll_timeout(deadline)) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Hang-up and error events arrive without POLLIN too; the read then returns 0 or fails, and
      // that closes the stream.
      if (fds[i].revents == 0) continue;
      // A single read after poll reports the descriptor ready does not block; data beyond the
      // buffer is fetched in the next round.
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
  return true;
}

}  // namespace

std::string ExitStatus::describe() const {
  return exited ? "exit status " + std::to_string(code) : "killed by signal " + std::to_string(signal);
}

SpawnError::SpawnError(int err, const std::string& program)
    : std::system_error(err, std::generic_category(), "cannot start " + program), program_(program) {}

// The source is left with -1, so one object alone remains responsible for the process.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // `old` takes over the process held so far and, at the end of this block, kills and reaps it.
    Child old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Blocks until the process is gone. SIGKILL cannot be caught or ignored, so the child cannot
// refuse to end.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

// The pid is forgotten only after a successful wait; a second call throws instead of waiting on a
// number that may belong to another process.
ExitStatus Child::wait() {
  if (pid_ <= 0) throw std::logic_error("wait on a child that is not running");
  const ExitStatus result = wait_for(pid_);
  pid_ = -1;
  return result;
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0) throw std::logic_error("wait on a child that is not running");
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // Still running: the pid is kept, so the caller can ask again.
  if (got == 0) return std::nullopt;
  pid_ = -1;
  return status_of(status);
}

void Child::kill(int signal) {
  // The guard matters because a kill with pid -1 would signal every process this one is allowed to
  // signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// By convention the first argument is the program's own name.
Command::Command(std::string program) : program_(std::move(program)) { argv_.push_back(program_); }

Command& Command::arg(std::string value) {
  argv_.push_back(std::move(value));
  return *this;
}
Command& Command::args(const std::vector<std::string>& values) {
  argv_.insert(argv_.end(), values.begin(), values.end());
  return *this;
}
// Changes are kept in call order and applied by start(), so the last one for a key wins.
Command& Command::env(std::string key, std::string value) {
  env_changes_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::env_remove(std::string key) {
  env_changes_.emplace_back(std::move(key), std::nullopt);
  return *this;
}
// Drops the changes made so far as well: setting A, clearing and then setting B leaves B alone.
Command& Command::env_clear() {
  env_cleared_ = true;
  env_changes_.clear();
  return *this;
}
Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}
Command& Command::stdin_mode(Stdio mode) {
  in_ = mode;
  return *this;
}
Command& Command::stdout_mode(Stdio mode) {
  out_ = mode;
  return *this;
}
Command& Command::stderr_mode(Stdio mode) {
  err_ = mode;
  return *this;
}
Command& Command::stdout_file(std::filesystem::path file, FileMode mode) {
  out_file_.emplace(std::move(file), mode);
  return *this;
}
Command& Command::stderr_file(std::filesystem::path file, FileMode mode) {
  err_file_.emplace(std::move(file), mode);
  return *this;
}
// Read by run(), so it limits status() and output() but not spawn().
Command& Command::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}
Command& Command::own_process_group() {
  own_group_ = true;
  return *this;
}

ExitStatus Command::status() {
  return run(in_.value_or(Stdio::Inherit), out_.value_or(Stdio::Inherit), err_.value_or(Stdio::Inherit)).status;
}

// Standard input defaults to /dev/null, so a child that reads it gets end-of-file instead of
// waiting for a terminal.
Output Command::output() {
  return run(in_.value_or(Stdio::Null), out_.value_or(Stdio::Capture), err_.value_or(Stdio::Capture));
}

Child Command::spawn() {
  const Stdio in = in_.value_or(Stdio::Inherit);
  // A file takes precedence over the mode, so even Capture is accepted for a stream that goes to a
  // file.
  const Stdio out = out_file_ ? Stdio::Inherit : out_.value_or(Stdio::Inherit);
  const Stdio err = err_file_ ? Stdio::Inherit : err_.value_or(Stdio::Inherit);
  // Nobody would drain the pipe once spawn() has returned.
  if (in == Stdio::Capture || out == Stdio::Capture || err == Stdio::Capture) {
    throw std::invalid_argument("spawn cannot capture a stream of " + program_);
  }
  return Child(start(in, out, err, -1, -1));
}

std::string Command::describe() const {
  std::string text;
  for (const auto& a : argv_) {
    if (!text.empty()) text += ' ';
    text += debug_quote(a);
  }
  return text;
}

// Returns a pid that the caller has to reap. The pipe arguments are used only for captured streams
// and may otherwise be -1.
pid_t Command::start(Stdio in, Stdio out, Stdio err, int out_pipe, int err_pipe) {
  // Environment: the process's own, or a cleared one, with the changes applied in order.
  const bool own_env = env_cleared_ || !env_changes_.empty();
  std::vector<std::string> env_storage;
  if (own_env) {
    std::map<std::string, std::string> vars;
    if (!env_cleared_) {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // Split at the first "=", so "A=b=c" sets A to "b=c".
        vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      }
    }
    for (const auto& [key, value] : env_changes_) {
      if (value) {
        vars.insert_or_assign(key, *value);
      } else {
        vars.erase(key);
      }
    }
    for (const auto& [key, value] : vars) env_storage.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete, since a growing vector would move the
  // strings they point into.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage = argv_;
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions fa;
  SpawnAttr attr(own_group_);
  // Actions run in the child in the order added. Descriptors from 3 up are closed after this loop
  // because the dup2 actions still need the pipe ends. Inherit adds no action.
  const std::array<std::pair<Stdio, int>, 3> streams{{{in, 0}, {out, 1}, {err, 2}}};
  for (const auto& [mode, fd] : streams) {
    // For descriptor 0 this picks err_file_, which the fd test below keeps from being used.
    const auto& file = fd == 1 ? out_file_ : err_file_;
    if (fd != 0 && file) {
      const int flags = O_WRONLY | O_CREAT | (file->second == FileMode::Append ? O_APPEND : O_TRUNC);
      fa.check(posix_spawn_file_actions_addopen(fa.get(), fd, file->first.c_str(), flags, 0600));
    } else if (mode == Stdio::Null) {
      fa.check(posix_spawn_file_actions_addopen(fa.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0));
    } else if (mode == Stdio::Capture && fd != 0) {
      fa.check(posix_spawn_file_actions_adddup2(fa.get(), fd == 1 ? out_pipe : err_pipe, fd));
    } else if (mode == Stdio::Capture) {
      fa.check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
    }
  }
  // Descriptors that another part of the process opened without O_CLOEXEC do not reach the child.
  fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));
  // Added after the opens, so a relative output file is resolved against this process's directory
  // and not against `dir_`.
  if (dir_) fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), dir_->c_str()));

  pid_t pid = -1;
  char* const* envv = own_env ? envp.data() : environ;
  const bool search = program_.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program_.c_str(), fa.get(), attr.get(), argv.data(), envv)
                        : ::posix_spawn(&pid, program_.c_str(), fa.get(), attr.get(), argv.data(), envv);
  if (rc != 0) throw SpawnError(rc, program_);
  return pid;
}

Output Command::run(Stdio in, Stdio out, Stdio err) {
  Pipe out_pipe, err_pipe;
  // Pipes exist only for captured streams that do not go to a file; drain passes over the others.
  if (out == Stdio::Capture && !out_file_) out_pipe = make_pipe();
  if (err == Stdio::Capture && !err_file_) err_pipe = make_pipe();
  const pid_t pid = start(in, out, err, out_pipe.write.get(), err_pipe.write.get());
  // With our copies of the write ends open, drain would wait for an end that never comes.
  out_pipe.write.reset();
  err_pipe.write.reset();

  std::optional<Clock::time_point> deadline;
  if (timeout_) deadline = Clock::now() + *timeout_;
  Output result;
  try {
    // Draining comes before waiting: a child blocked on a full pipe would never exit. With nothing
    // captured, drain returns at once and wait_until enforces the limit.
    result.timed_out = !drain(out_pipe.read, result.out, err_pipe.read, result.err, deadline);
    if (!result.timed_out && deadline) result.timed_out = !wait_until(pid, *deadline);
  } catch (...) {
    // Without a reader, further writes by the child fail instead of blocking, so a full pipe
    // cannot hold up the wait below.
    out_pipe.read.reset();
    err_pipe.read.reset();
    wait_for(pid);
    throw;
  }
  // The child has not been reaped yet, so the pid is still its own. Output read before the
  // deadline stays in the result.
  if (result.timed_out) ::kill(pid, SIGKILL);
  out_pipe.read.reset();
  err_pipe.read.reset();
  result.status = wait_for(pid);
  return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_var) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing colon counts: in "/bin:" the second pass
  // starts at 5, the length, and yields an empty entry. An empty entry means the current
  // directory.
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view dir = path_var.substr(start, end - start);
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= std::string(name);
    struct stat st;
    // The regular-file test is needed because directories usually have execute permission too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quorv::vey::util
