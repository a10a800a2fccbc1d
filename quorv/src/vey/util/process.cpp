#include "quorv/src/vey/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "quorv/src/vey/util/path_text.hpp"
#include "quorv-logger/src/unique_fd.hpp"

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
  void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions");
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (int rc = posix_spawnattr_init(&attr_)) throw std::system_error(rc, std::generic_category());
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

ExitStatus wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Reads both pipes until each reaches its end, so neither child stream can block on a full pipe.
void drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
  std::array<char, 65536> buf;
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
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
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
}

}  // namespace

std::string ExitStatus::describe() const {
  return exited ? "exit status " + std::to_string(code) : "killed by signal " + std::to_string(signal);
}

SpawnError::SpawnError(int err, const std::string& program)
    : std::system_error(err, std::generic_category(), "cannot start " + program), program_(program) {}

Command::Command(std::string program) : program_(std::move(program)) { argv_.push_back(program_); }

Command& Command::arg(std::string value) {
  argv_.push_back(std::move(value));
  return *this;
}
Command& Command::args(const std::vector<std::string>& values) {
  argv_.insert(argv_.end(), values.begin(), values.end());
  return *this;
}
Command& Command::env(std::string key, std::string value) {
  env_changes_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::env_remove(std::string key) {
  env_changes_.emplace_back(std::move(key), std::nullopt);
  return *this;
}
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

ExitStatus Command::status() {
  return run(in_.value_or(Stdio::Inherit), out_.value_or(Stdio::Inherit), err_.value_or(Stdio::Inherit)).status;
}

Output Command::output() {
  return run(in_.value_or(Stdio::Null), out_.value_or(Stdio::Capture), err_.value_or(Stdio::Capture));
}

std::string Command::describe() const {
  std::string text;
  for (const auto& a : argv_) {
    if (!text.empty()) text += ' ';
    text += debug_quote(a);
  }
  return text;
}

Output Command::run(Stdio in, Stdio out, Stdio err) {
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
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage = argv_;
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions fa;
  SpawnAttr attr;
  Pipe out_pipe, err_pipe;
  const std::array<std::pair<Stdio, int>, 3> streams{{{in, 0}, {out, 1}, {err, 2}}};
  for (const auto& [mode, fd] : streams) {
    if (mode == Stdio::Null) {
      fa.check(posix_spawn_file_actions_addopen(fa.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0));
    } else if (mode == Stdio::Capture && fd != 0) {
      Pipe& p = fd == 1 ? out_pipe : err_pipe;
      p = make_pipe();
      fa.check(posix_spawn_file_actions_adddup2(fa.get(), p.write.get(), fd));
    } else if (mode == Stdio::Capture) {
      fa.check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
    }
  }
  // Descriptors that another part of the process opened without O_CLOEXEC do not reach the child.
  fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));
  if (dir_) fa.check(posix_spawn_file_actions_addchdir_np(fa.get(), dir_->c_str()));

  pid_t pid = -1;
  char* const* envv = own_env ? envp.data() : environ;
  const bool search = program_.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, program_.c_str(), fa.get(), attr.get(), argv.data(), envv)
                        : ::posix_spawn(&pid, program_.c_str(), fa.get(), attr.get(), argv.data(), envv);
  if (rc != 0) throw SpawnError(rc, program_);
  out_pipe.write.reset();
  err_pipe.write.reset();

  Output result;
  try {
    drain(out_pipe.read, result.out, err_pipe.read, result.err);
  } catch (...) {
    out_pipe.read.reset();
    err_pipe.read.reset();
    wait_for(pid);
    throw;
  }
  result.status = wait_for(pid);
  return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_var) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    const std::string_view dir = path_var.substr(start, end - start);
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quorv::vey::util
