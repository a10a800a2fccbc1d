/*
 * Serves the file system from a thread inside the test process, over a temporary directory tree,
 * and offers helpers for checking the result. The constructor starts the thread and polls
 * mountinfo, because the mount call returns only when serving has ended or failed. The thread
 * reports that end through a shared state, which unmounting waits on with growing force: plain
 * umount, lazy umount, then aborting the FUSE connection. The remaining helpers run code as
 * another user, run programs and compare trees.
 */
#include "tests/integration/support/quorv_mount.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "quorv-fs/src/quorv/quorv.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "quorv_version.hpp"
#include "tests/integration/support/private_namespace.hpp"

namespace quorv::test {

// Held by shared_ptr from both the QuorvMount and the serving thread, so a detached thread can
// still report its end after the object is gone. mu guards done and error, which that thread
// writes.
struct QuorvMount::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  dev_t dev = 0;  // the mounted file system's device, which names its FUSE connection
  std::thread thread;
};

namespace {

std::string unescape_mountinfo(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      // mountinfo writes special characters as a backslash and three octal digits: "\040" becomes
      // 32, a space. The loop's own increment steps over the fourth character.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The FUSE control file system, which the machine need not have mounted: mounted inside the process's
// private namespace when it is not there yet.
constexpr const char* kFuseConnections = "/sys/fs/fuse/connections";

void mount_fuse_control() {
  static std::mutex mu;
  // Holding the lock makes the check and the mount one step, so two threads cannot both mount it.
  std::lock_guard lk(mu);
  if (!enter_private_mount_namespace().empty() || is_mounted(kFuseConnections)) return;
  ::mount("fusectl", kFuseConnections, "fusectl", 0, nullptr);
}

}  // namespace

// The raw string puts ${LOGDIR} and ${PID} into the file unexpanded.
void write_audit_log_config(const std::filesystem::path& etc_dir) {
  std::ofstream(etc_dir / "debug-logger.toml") << R"(config-version = 1
[global]
default-level = "info"
[[subscriber]]
name = "everything"
interests = ["audit=info"]
connect-to = ["json"]
[channel.json]
type = "file"
path = "${LOGDIR}/fs.${PID}.log"
)";
}

bool is_mounted(const std::filesystem::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devno, root, mp;
    ls >> id >> parent >> devno >> root >> mp;
    // The fifth field is the mount point. The comparison is textual, so a dir with a trailing
    // slash or a symbolic link in it does not match.
    if (unescape_mountinfo(mp) == dir.native()) return true;
  }
  return false;
}

QuorvMount::QuorvMount(QuorvMountOptions options) : state_(std::make_shared<State>()) {
  char tmpl[] = "/tmp/quorv-mount-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state_->error = std::string("mkdtemp: ") + std::strerror(errno);
    state_->done = true;
    return;
  }
  root_ = tmpl;
  if (options.on_tmpfs) {
    if (::mount("quorv-test-tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      state_->error = std::string("mount tmpfs: ") + std::strerror(errno);
      state_->done = true;
      ::rmdir(root_.c_str());
      // An empty root_ tells the destructor that there is nothing to remove.
      root_.clear();
      return;
    }
    tmpfs_ = true;
  }
  store_ = root_ / "store";
  mnt_ = root_ / "mnt";
  data_ = root_ / "data";
  // The chmod is needed twice over: mkdtemp made root_ with mode 0700, and the umask may have cut
  // the mode that mkdir asked for.
  for (const auto& d : {root_, store_, mnt_}) {
    ::mkdir(d.c_str(), 0755);
    ::chmod(d.c_str(), 0755);
  }
  if (options.prepare_store) options.prepare_store(store_);

  // The staged tree: QUORV_LIB_DIR / QUORV_SYSCONF_DIR, else below QUORV_ROOT.
  const char* root_env = std::getenv("QUORV_ROOT");
  // With QUORV_ROOT=/r the defaults become /r/lib and /r/etc/quorv. An explicit lib_dir option
  // comes before QUORV_LIB_DIR, which comes before this root.
  const std::filesystem::path qroot =
      root_env ? std::filesystem::path(root_env) : std::filesystem::path("/usr/lib/quorv") / kProgramVersion;
  std::filesystem::path lib_dir = options.lib_dir;
  if (lib_dir.empty()) {
    const char* env = std::getenv("QUORV_LIB_DIR");
    lib_dir = env ? std::filesystem::path(env) : qroot / "lib";
  }
  const char* sysconf_env = std::getenv("QUORV_SYSCONF_DIR");
  const std::filesystem::path sysconf = sysconf_env ? std::filesystem::path(sysconf_env) : qroot / "etc" / "quorv";

  auto builder = fs::QUORV::builder()
                     .mount_point(mnt_.native())
                     .sysconf_dir(sysconf)
                     .lib_dir(lib_dir)
                     .data_dir(data_)
                     .store(fs::BackingStore::directory(store_))
                     .workers(options.workers);
  if (!options.opts.empty()) {
    std::string joined;
    for (const auto& o : options.opts) joined += (joined.empty() ? "" : ",") + o;
    builder = std::move(builder).opts(fs::FSOpts::single(joined));
  }
  auto q = std::make_shared<fs::QUORV>(std::move(builder).build());

  auto st = state_;
  // The captured pointers keep the file system object and the state alive for as long as the
  // thread runs. Exceptions are turned into text here, since one leaving the thread function would
  // end the process.
  st->thread = std::thread([q, st] {
    std::string err;
    try {
      q->mount();
    } catch (const std::exception& e) {
      err = logger::error_chain_text(e);
    }
    std::lock_guard lk(st->mu);
    st->error = err;
    st->done = true;
    st->cv.notify_all();
  });

  const auto deadline = std::chrono::steady_clock::now() + options.mount_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_mounted(mnt_)) {
      struct stat sb {};
      // If stat fails, dev stays 0 and unmount() skips the abort step.
      if (::stat(mnt_.c_str(), &sb) == 0) st->dev = sb.st_dev;
      return;
    }
    std::unique_lock lk(st->mu);
    // Serves as the pause between polls and returns early when the serving thread has already
    // ended, so a failed mount does not use up the whole timeout.
    if (st->cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return st->done; })) return;
  }
  std::lock_guard lk(st->mu);
  // Keeps the thread's own message if it has one. The thread may still be running here; unmount()
  // deals with it later.
  if (st->error.empty()) st->error = "the mount did not show up in time";
}

bool QuorvMount::mounted() const {
  std::lock_guard lk(state_->mu);
  // A mount that appears only after the constructor timed out still answers false, because the
  // error remains set.
  return !state_->done && state_->error.empty() && !mnt_.empty() && is_mounted(mnt_);
}

std::string QuorvMount::error() const {
  std::lock_guard lk(state_->mu);
  return state_->error;
}

bool QuorvMount::wait_background(std::chrono::milliseconds timeout) const {
  return fs::Runtime::global().wait_idle_for(timeout);
}

bool QuorvMount::unmount() {
  // No thread was started when the constructor failed early, and none is left after a successful
  // join, so repeated calls are harmless.
  if (!state_->thread.joinable()) return true;
  // A busy mount is retried up to 50 times, 100 ms apart, about 5 seconds before the lazy unmount.
  for (int i = 0; i < 50 && is_mounted(mnt_); ++i) {
    if (::umount2(mnt_.c_str(), 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (is_mounted(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
  std::unique_lock lk(state_->mu);
  if (!state_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return state_->done; }) && state_->dev != 0) {
    // Still in use after the lazy unmount (a descriptor left open): end the connection, or the
    // process would hang at exit flushing that descriptor to a server that is gone.
    mount_fuse_control();
    // A file system on device 0:52 has st_dev 52, which gives /sys/fs/fuse/connections/52/abort.
    const auto abort_file = std::string(kFuseConnections) + "/" + std::to_string(state_->dev) + "/abort";
    if (int fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
  }
  // Returns at once if the first wait already saw the end; otherwise this allows 25 seconds more
  // after the abort.
  if (!state_->cv.wait_for(lk, std::chrono::seconds(25), [&] { return state_->done; })) {
    lk.unlock();
    // Destroying a thread object that is still joinable would terminate the process.
    state_->thread.detach();
    return false;
  }
  lk.unlock();
  state_->thread.join();
  return true;
}

QuorvMount::~QuorvMount() {
  const bool ended = unmount();
  // The directories are removed only once serving has ended, since a running thread may still use
  // them.
  if (ended && tmpfs_) {
    if (::umount2(root_.c_str(), 0) != 0) ::umount2(root_.c_str(), MNT_DETACH);
    ::rmdir(root_.c_str());
  } else if (ended && !root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

int as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return 255;
  if (pid == 0) {
    // Groups and gid are set before uid, because giving up root also gives up the right to change
    // them. _exit keeps the child from running the parent's exit handlers or flushing its copied
    // stdio buffers.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    ::_exit(fn() & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // fn's result passes through an 8-bit exit status, so 256 would read as 0, and a result of 255
  // looks the same as a failure here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  quorv::vey::util::Command cmd(argv.at(0));
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (!cwd.empty()) cmd.current_dir(cwd);
  try {
    const auto status = cmd.status();
    // A program ended by a signal also answers -1.
    return status.exited ? status.code : -1;
  } catch (const quorv::vey::util::SpawnError&) {
    return -1;
  }
}

namespace {

bool compare(const std::filesystem::path& a, const std::filesystem::path& b, const std::string& rel, std::string* why) {
  auto fail = [&](const std::string& what) {
    if (why) *why = rel + ": " + what;
    return false;
  };
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0) return fail("missing on the left");
  if (::lstat(b.c_str(), &sb) != 0) return fail("missing on the right");
  // st_mode includes the file type, so past this point both sides are of the same type and testing
  // sa alone is enough.
  if (sa.st_mode != sb.st_mode) return fail("mode differs");
  if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid) return fail("owner differs");
  if (S_ISLNK(sa.st_mode)) {
    if (std::filesystem::read_symlink(a) != std::filesystem::read_symlink(b)) return fail("link target differs");
  } else if (S_ISREG(sa.st_mode)) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string ca((std::istreambuf_iterator<char>(fa)), {}), cb((std::istreambuf_iterator<char>(fb)), {});
    if (ca != cb) return fail("content differs");
  } else if (S_ISDIR(sa.st_mode)) {
    std::vector<std::string> na, nb;
    for (const auto& e : std::filesystem::directory_iterator(a)) na.push_back(e.path().filename());
    for (const auto& e : std::filesystem::directory_iterator(b)) nb.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted first. Once the lists are equal,
    // walking one of them covers both sides.
    std::sort(na.begin(), na.end());
    std::sort(nb.begin(), nb.end());
    if (na != nb) return fail("entries differ");
    for (const auto& n : na) {
      // Stops at the first difference, so why keeps the deepest path, for example "./d/f: content
      // differs".
      if (!compare(a / n, b / n, rel + "/" + n, why)) return false;
    }
  }
  return true;
}

}  // namespace

bool same_tree(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why) {
  return compare(a, b, ".", why);
}

}  // namespace quorv::test
