// `quorv filesystem mount`: binds the store, turns into a daemon and serves the protected file system over
// it until the file system is unmounted from outside; then drains the background analysis and unbinds.
//
// The foreground process waits (bounded) on a readiness pipe: the daemon writes "R" once the mount shows
// in the mount table, or "E" and the error text after it has undone what it made (and then exits). A
// daemon that dies before either, or does not serve in time, leaves the clean-up to the foreground.
// SIGTERM, SIGINT and SIGHUP make the daemon unmount its mount point and end as after `umount`.
#include "quorv/src/vey/fs/cli/mount.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"
#include "quorv-fs/src/quorv/quorv.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-fs/src/quorv/plumbing/stop_signals.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/storage.hpp"
#include "quorv/src/vey/util/mounts.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::fs::cli {
namespace {

namespace stdfs = std::filesystem;
namespace consts = config::consts;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quorv::vey::fs::cli::mount";
// How long the foreground waits for the daemon to serve; QUORV_MOUNT_TIMEOUT (seconds) overrides it.
constexpr int kServeTimeoutSeconds = 60;

int serve_timeout_seconds() {
  const char* text = std::getenv("QUORV_MOUNT_TIMEOUT");
  if (text == nullptr) return kServeTimeoutSeconds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 && value <= 3600 ? static_cast<int>(value) : kServeTimeoutSeconds;
}

Error errno_error(int err) { return Error::io(std::error_code(err, std::generic_category())); }

// "outer\n\nCaused by:\n    cause" for every cause of the chain.
std::string chain_debug(std::exception_ptr error) { return logger::error_chain_text(error, "\n\nCaused by:\n    "); }

// Creates `dir` and its missing ancestors with mode 0700 (the process umask is never changed).
void make_private_dirs(const stdfs::path& dir) {
  stdfs::path at = dir.is_absolute() ? stdfs::path("/") : stdfs::path();
  for (const auto& part : dir.relative_path()) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) throw errno_error(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw errno_error(errno);
  if (!S_ISDIR(st.st_mode)) throw errno_error(ENOTDIR);
}

// Creates or truncates a log file of the state directory (never through a link).
int open_log(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errno_error(errno);
  return fd;
}

// The entries of the mount table that `pick` takes, in the table's order (none when it cannot be read).
std::vector<util::MountEntry> mounts_where(const std::function<bool(const util::MountEntry&)>& pick) {
  std::vector<util::MountEntry> out;
  try {
    for (auto& entry : util::read_mount_table()) {
      if (pick(entry)) out.push_back(std::move(entry));
    }
  } catch (const std::exception&) {}
  return out;
}

// The topmost mount at `dir`, if there is one.
std::optional<util::MountEntry> mount_at(const stdfs::path& dir) {
  auto found = mounts_where([&](const util::MountEntry& e) { return e.mount_point == dir; });
  if (found.empty()) return std::nullopt;
  return std::move(found.back());
}

bool is_mount_point(const stdfs::path& dir) { return mount_at(dir).has_value(); }

// The process id in a pid file, if it holds one.
std::optional<pid_t> read_pid_file(const stdfs::path& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// True when a process holds the bind lock of the store bound at `inner`.
bool lock_held(const stdfs::path& inner) {
  const int fd = ::open((inner / ::quorv::fs::PREFIX / storage::kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// True when `dir` is a FUSE mount whose daemon died (or whose connection was aborted). statfs always goes
// to the daemon; stat does not: the kernel answers it from the root's cached attributes for up to their
// validity after the daemon died.
bool dead_mount(const stdfs::path& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

// The mount point with its links resolved, or empty when it is no directory. A dead mount there may
// answer nothing, so its parent is resolved instead (clear_leftovers takes such a mount away).
stdfs::path resolve_mount_point(const stdfs::path& given) {
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(given, ec);
  if (!ec) return stdfs::is_directory(resolved, ec) || dead_mount(resolved) ? resolved : stdfs::path();
  if (!dead_mount(given)) return {};
  stdfs::path whole = stdfs::absolute(given, ec).lexically_normal();
  if (whole.filename().empty()) whole = whole.parent_path();
  const stdfs::path parent = stdfs::canonical(whole.parent_path(), ec);
  if (ec) return {};
  return parent / whole.filename();
}

// True when `path` is `dir` or lies below it; both absolute, without links, "." or "..".
bool at_or_below(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// The directory of quorv's own that a mount on `mount_point` (links resolved) would cover, with what it
// holds; nullopt when there is none. The state directory (also under /run, where /var/run normally
// leads) holds every store's bind point and mounted checkpoints: a protected mount there serves its own
// store through itself and hangs. The data root's by-source directory holds the metadata databases: a
// mount there hides them from rectify and from later mounts, which would open them inside the mount.
std::optional<std::string> own_directory_covered(const stdfs::path& mount_point) {
  struct Own {
    stdfs::path dir;
    const char* name;
    const char* holds;
  };
  const stdfs::path state = consts::STATE_DIR().lexically_normal();
  std::error_code ec;
  std::vector<Own> dirs{{state, "state directory", "where the stores are bound"}};
  if (at_or_below(state, "/var/run")) {
    dirs.push_back({"/run" / state.lexically_relative("/var/run"), dirs.front().name, dirs.front().holds});
  }
  dirs.push_back({stdfs::absolute(consts::QUORV_DATADIR() / "by-source", ec).lexically_normal(), "data directory",
                  "which holds the stores' metadata databases"});
  for (const auto& own : dirs) {
    const stdfs::path real = stdfs::weakly_canonical(own.dir, ec);
    const stdfs::path& compared = ec ? own.dir : real;
    if (at_or_below(mount_point, compared)) {
      return std::string("quorv's ") + own.name + " " + util::path_to_string_lossy(compared) + ", " + own.holds;
    }
  }
  return std::nullopt;
}

// A relative source names a file of the caller's directory: the daemon works from "/", and the lindra
// library, the mount source and recovery need the whole path.
std::string absolute_source(const std::string& source) {
  std::error_code ec;
  if (source.empty() || source.front() == '/' || !stdfs::exists(source, ec)) return source;
  const stdfs::path cwd = stdfs::current_path(ec);
  return ec ? source : (cwd / source).lexically_normal().string();
}

// The mount point of a mount whose source is `source`, if there is one.
std::optional<stdfs::path> mounted_from(const std::string& source) {
  const auto found = mounts_where([&](const util::MountEntry& e) { return e.source == source; });
  if (found.empty()) return std::nullopt;
  return found.front().mount_point;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the pid file through a temporary name and renames it into place.
void write_pid_file(const stdfs::path& path) {
  const stdfs::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errno_error(errno);
  const std::string text = std::to_string(::getpid()) + "\n";
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());
    throw errno_error(e);
  }
}

// The run state of one mount command.
class Inner {
 public:
  explicit Inner(const Mount& mount) : mount_(mount) {}

  stdfs::path state_dir_by_source(std::string_view name) const {
    return consts::per_source_state_dir(by_source_) / name;
  }

  // Unbinds the store and removes mount.pid.
  void done() {
    bind_.unbind();
    bound_ = false;
    std::error_code ec;
    stdfs::remove(state_dir_by_source("mount.pid"), ec);
    if (ec) throw Error::io(ec);
  }

  void run() {
    init();
    daemonize();
    serve();
  }

 private:
  // Logs the failure, undoes the binding, and throws the error on to the foreground (or, in the daemon,
  // hands it over the readiness pipe).
  [[noreturn]] void fail(const Error& error) {
    logger::error(kTarget, std::string("QUORV: error while mounting: ") + error.what());
    release_binding();
    if (daemon_) {
      write_all(ready_fd_, std::string("E") + error.what());
      std::fflush(nullptr);
      ::_exit(1);
    }
    throw error;
  }

  // Unbinds when the store is bound (or mounted at inner without its lock); failures are logged.
  void release_binding() {
    if (!bound_ && !is_mount_point(bind_.mnt)) return;
    try {
      done();
    } catch (const Error& e) {
      logger::error(kTarget, std::string("QUORV: error while unmounting: ") + e.what());
    }
  }

  void init() {
    if (mount_.log) {
      logger::warn(kTarget,
                   "Logging is simply enabled by setting QUORV_LOG environment variable, -l no longer does anything!");
    }
    mount_.source = absolute_source(mount_.source);
    by_source_ = util::as_by_source(mount_.source);
    if (auto problem = util::by_source_problem(by_source_)) {
      throw Error::any("QUORV: cannot mount " + util::debug_quote(mount_.source) + ": " + *problem);
    }
    // The daemon works from "/": a relative mount point is taken from the caller's directory now.
    mount_point_ = resolve_mount_point(mount_.mount_point);
    if (mount_point_.empty()) {
      throw Error::any("QUORV: the mount point " + util::debug_quote_path(mount_.mount_point) +
                       " does not exist or is not a directory");
    }
    if (auto covered = own_directory_covered(mount_point_)) {
      throw Error::any("QUORV: refusing to mount on " + util::path_to_string_lossy(mount_point_) + ": it lies in " +
                       *covered);
    }
    // The daemon's paths, taken from the caller's directory before the daemon leaves it.
    std::error_code ec;
    lib_dir_ = stdfs::absolute(consts::QUORV_LIB_DIR(), ec);
    data_dir_ = stdfs::absolute(consts::per_source_data_dir(by_source_), ec);

    try {
      logger_.emplace(enable_fs_logging(by_source_));
    } catch (...) {
      std::fprintf(stderr, "QUORV(%d): failed to load logging config from %s: %s\n", static_cast<int>(::getpid()),
                   util::debug_quote_path(consts::QUORV_LOG_CONFIG_FILE()).c_str(),
                   chain_debug(std::current_exception()).c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    try {
      make_private_dirs(consts::LOG_DIR() / by_source_);
      guard_ = logger_->validate_and_start();
    } catch (...) {
      // Nothing can log this yet: the foreground shows it.
      throw Error::report(std::current_exception());
    }

    mount_.opts.push_back("fsname=quorv:" + mount_.source);
    if (mount_.dac) {
      logger::warn(kTarget, "QUORV: enabling (unstable) built-in DAC, use with care");
    } else {
      mount_.opts.push_back("default_permissions");
    }

    // The mount table shows the directory with its links resolved (/var/run is often a link to /run).
    stdfs::path inner = state_dir_by_source("inner");
    try {
      make_private_dirs(inner);
      inner = stdfs::canonical(inner);
    } catch (const Error& e) {
      fail(e);
    } catch (const stdfs::filesystem_error& e) {
      fail(Error::io(e.code()));
    }
    clear_leftovers(inner);
    if (auto there = mount_at(mount_point_)) {
      fail(Error::any("QUORV: " + util::path_to_string_lossy(mount_point_) + " is already a mount point: " +
                      there->source.value_or("none") + " (" + there->fs_type + ") is mounted there"));
    }
    bind_ = storage::Bind::make(mount_.source, inner);
    try {
      bind_.bind();
      bound_ = true;
    } catch (const Error& e) {
      logger::warn(kTarget, "QUORV: failed to bind " + mount_.source + " on " + util::debug_quote_path(inner) + ": " +
                                e.debug());
      fail(e);
    }
  }

  // Refuses a source that a live daemon serves; clears what a dead one (killed, crashed) left behind: its
  // protected mount (statfs answers ENOTCONN), the store still bound at inner, and mount.pid. A live daemon of
  // the source holds the bind lock from before it writes mount.pid until it unbinds; a process that took
  // over a dead daemon's number does not. Says so in one line.
  void clear_leftovers(const stdfs::path& inner) {
    const stdfs::path pid_file = state_dir_by_source("mount.pid");
    const auto pid = read_pid_file(pid_file);
    const auto at = mounted_from("quorv:" + mount_.source);
    if (at && !dead_mount(*at)) {
      fail(Error::any("QUORV: " + mount_.source + " is already mounted on " + util::path_to_string_lossy(*at)));
    }
    const bool bound = is_mount_point(inner);
    if (bound && lock_held(inner)) {
      fail(Error::any("QUORV: " + mount_.source + " is already bound at " + util::path_to_string_lossy(inner) +
                      (pid ? " by the daemon " + std::to_string(*pid) : std::string())));
    }
    std::string cleared;
    const auto note = [&](const std::string& what) { cleared += (cleared.empty() ? "" : ", ") + what; };
    if (at) {
      ::umount2(at->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
      note("its dead mount on " + util::path_to_string_lossy(*at));
    }
    if (bound) {
      auto out = util::Command("umount").arg(inner.string()).output();
      if (!out.status.success()) ::umount2(inner.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
      note("the store bound at " + util::path_to_string_lossy(inner));
    }
    if (pid) {
      ::unlink(pid_file.c_str());
      note("mount.pid (" + std::to_string(*pid) + ")");
    }
    if (cleared.empty()) return;
    const std::string line = "QUORV: cleared what a dead mount daemon of " + mount_.source + " left: " + cleared;
    logger::warn(kTarget, line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

  void daemonize() {
    int info = -1, err = -1;
    try {
      info = open_log(state_dir_by_source("info.log"));
      err = open_log(state_dir_by_source("err.log"));
    } catch (const Error& e) {
      if (info >= 0) ::close(info);
      fail(e);
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(info);
      ::close(err);
      fail(errno_error(e));
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
      const int e = errno;
      ::close(info);
      ::close(err);
      ::close(ready[0]);
      ::close(ready[1]);
      fail(Error::any(std::string("Unable to daemonize: ") + std::strerror(e)));
    }
    if (child > 0) {
      ::close(info);
      ::close(err);
      ::close(ready[1]);
      foreground(child, ready[0]);  // does not come back
    }
    // The daemon.
    daemon_ = true;
    ready_fd_ = ready[1];
    ::close(ready[0]);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (::setsid() < 0 || ::chdir("/") != 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(info, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      fail(Error::any(std::string("Unable to daemonize: ") + std::strerror(errno)));
    }
    ::close(null);
    ::close(info);
    ::close(err);
    try {
      write_pid_file(state_dir_by_source("mount.pid"));
    } catch (const Error& e) {
      fail(Error::any(std::string("Unable to daemonize: ") + e.what()));
    }
    logger::info(kTarget, "QUORV mounted: " + mount_.display());
  }

  // The foreground after the fork: waits for the daemon's word and ends the process with its outcome.
  [[noreturn]] void foreground(pid_t child, int ready) {
    const int timeout = serve_timeout_seconds();
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    std::string word;
    bool expired = false;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{ready, POLLIN, 0};
      const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        expired = true;
        break;
      }
      const ssize_t n = ::read(ready, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      word.append(buf, static_cast<std::size_t>(n));
      if (word == "R") break;
    }
    ::close(ready);
    if (word == "R") std::exit(0);
    if (!expired && !word.empty() && word.front() == 'E') {
      std::fprintf(stderr, "exiting with : %s\n", word.c_str() + 1);
      std::exit(1);
    }
    // The daemon died without a word, or did not serve in time: end it, reap it, undo what it left.
    if (expired) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (is_mount_point(mount_point_)) ::umount2(mount_point_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    release_binding();
    ::unlink(state_dir_by_source("mount.pid").c_str());
    if (expired) {
      std::fprintf(stderr,
                   "exiting with : QUORV: the mount daemon did not serve %s within %d s and was ended; see %s\n",
                   mount_point_.c_str(), timeout, state_dir_by_source("err.log").c_str());
    } else {
      std::fprintf(stderr, "exiting with : QUORV: the mount daemon ended before serving %s; see %s\n",
                   mount_point_.c_str(), state_dir_by_source("err.log").c_str());
    }
    std::exit(1);
  }

  void serve() {
    std::optional<::quorv::fs::QUORV> built;
    try {
      built.emplace(::quorv::fs::QUORV::builder()
                        .store(::quorv::fs::lindra_store(bind_.device, bind_.mnt))
                        .mount_point(mount_point_.string())
                        .opts(::quorv::fs::FSOpts::single(join(mount_.opts, ",")))
                        .lib_dir(lib_dir_)
                        .sysconf_dir(consts::SYSCONF_DIR())
                        .data_dir(data_dir_)
                        .build());
    } catch (...) {
      fail(Error::quorv(std::current_exception()));
    }
    logger::info(kTarget, "QUORV internal configuration " + built->display());

    // Before the runtime's threads: they inherit the blocked stop signals.
    auto session_over = std::make_shared<std::atomic<bool>>(false);
    std::optional<::quorv::fs::StopSignals> stop;
    try {
      stop.emplace(mount_point_, [session_over] { return session_over->load(); });
    } catch (const std::exception& e) {
      fail(Error::any(std::string("Unable to watch the stop signals: ") + e.what()));
    }

    std::shared_ptr<::quorv::fs::Runtime> runtime;
    try {
      runtime = std::make_shared<::quorv::fs::Runtime>(::quorv::fs::RuntimeOptions::mount_command());
      ::quorv::fs::Runtime::install_global(runtime);
    } catch (...) {
      fail(Error::any("Unable to start the runtime: " + logger::Report(std::current_exception()).outermost()));
    }

    // The mount task sends nothing when the mount ended cleanly, else the failure's text.
    auto [sender, receiver] = ::quorv::fs::OneShot<std::optional<std::string>>::channel();
    logger::info(kTarget, "QUORV: Starting...");
    runtime->spawn_blocking([protected_fs = std::move(*built), sender, session_over]() mutable {
      std::optional<std::string> failure;
      try {
        protected_fs.mount();
      } catch (const ::quorv::fs::QuorvFSException&) {
        failure = chain_debug(std::current_exception());
        logger::error(kTarget, "QUORV mount failed: " + *failure);
      } catch (...) {
        failure = chain_debug(std::current_exception());
        logger::error(kTarget, "QUORV: failed to spawn the filesystem worker.: " + *failure);
      }
      *session_over = true;
      sender.send(std::move(failure));
    });

    logger::info(kTarget, "Waiting for a shutdown message.");
    const std::string fsname = "quorv:" + mount_.source;
    std::optional<std::optional<std::string>> ended;
    for (;;) {
      ended = receiver.recv_for(std::chrono::milliseconds(20));
      if (ended) break;
      if (mounted_from(fsname) == mount_point_) {
        write_all(ready_fd_, "R");
        ::close(ready_fd_);
        ready_fd_ = -1;
        break;
      }
    }
    if (!ended) {
      try {
        ended = receiver.recv();
      } catch (const std::future_error&) {
        ended.emplace(std::nullopt);
      }
    }
    logger::info(kTarget, "QUORV: shutting down (waiting for any workers to finish)");
    runtime->shutdown();
    if (ready_fd_ >= 0) {
      // The mount never served: the foreground reports the failure once the binding is undone.
      fail(Error::any("QUORV mount failed: " + ended->value_or("the file system ended before it was served")));
    }
    try {
      done();
    } catch (const Error& e) {
      logger::error(kTarget, std::string("QUORV: error while unmounting: ") + e.what());
    }
    logger::info(kTarget, "QUORV: shutting down complete.");
  }

  static std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string text;
    for (const auto& p : parts) {
      if (!text.empty()) text += sep;
      text += p;
    }
    return text;
  }

  Mount mount_;
  stdfs::path by_source_;
  stdfs::path mount_point_;
  stdfs::path lib_dir_, data_dir_;
  storage::Bind bind_;
  bool bound_ = false;
  std::optional<logger::Logger> logger_;
  logger::LoggerGuard guard_;
  bool daemon_ = false;
  int ready_fd_ = -1;
};

}  // namespace

std::string Mount::display() const {
  std::string shown = util::is_valid_utf8(mount_point.native()) ? mount_point.string() : "(utf8 decode problem)";
  std::string joined;
  for (const auto& o : opts) joined += (joined.empty() ? "" : ", ") + o;
  return "QUORV:" + source + " mounted on " + shown + " with options [" + joined +
         "]; logging: " + (log ? "on" : "off");
}

logger::Logger enable_fs_logging(const stdfs::path& by_source) {
  auto builder = logger::LoggerBuilder::defaults();
  builder.global();
  builder.add_substitution("PID", static_cast<long>(::getpid()));
  builder.add_substitution("QUORV_ROOT", util::path_to_string_lossy(consts::QUORV_ROOT()));
  builder.add_substitution("LOG_DIR", util::path_to_string_lossy(consts::LOG_DIR()));
  builder.add_substitution("BY_SOURCE_DIR", util::path_to_string_lossy(by_source));
  builder.from_file(consts::QUORV_LOG_CONFIG_FILE());
  return builder.build();
}

void Mount::run() { Inner(*this).run(); }

std::string debug(const Umount& umount) { return "Umount { target: " + util::debug_quote_path(umount.target) + " }"; }

}  // namespace quorv::vey::fs::cli
