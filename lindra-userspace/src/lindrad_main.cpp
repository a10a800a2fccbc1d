// lindrad: serves one user-space lindra file system through FUSE until it is unmounted.
//   lindrad [--cp N] [--interval SECONDS] [--ready-fd FD] [--lock-fd FD] DEVICE MOUNTPOINT
// With --cp the snapshot N is served read-only. mount.lindra starts it in the background; --ready-fd
// receives "WARN <message>" lines for damage found in the store, then "OK" once the file system is
// mounted, or "ERR <message>". Failures after that go to standard error and to syslog.
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/device.hpp"
#include "lindra-userspace/src/fs.hpp"

using namespace quorv::lindrad;

namespace {

int ready_fd = -1;

void say(const std::string& msg) {
  if (ready_fd < 0) return;
  std::string line = msg + "\n";
  ssize_t rc = ::write(ready_fd, line.data(), line.size());
  (void)rc;
}

void report(const std::string& msg) {
  say(msg);
  if (ready_fd >= 0) ::close(ready_fd);
  ready_fd = -1;
}

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "lindrad: %s\n", msg.c_str());
  ::syslog(LOG_ERR, "%s", msg.c_str());
  report("ERR " + msg);
  std::exit(1);
}

bool parse_u64(const char* s, std::uint64_t& out) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> cno;
  double interval = 1.0;
  int lock_fd = -1;
  static const option longs[] = {{"cp", required_argument, nullptr, 'c'},
                                 {"interval", required_argument, nullptr, 'i'},
                                 {"ready-fd", required_argument, nullptr, 'r'},
                                 {"lock-fd", required_argument, nullptr, 'l'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    std::uint64_t v = 0;
    switch (c) {
      case 'c':
        if (!parse_u64(optarg, v) || v == 0) fail(std::string("invalid checkpoint number: ") + optarg);
        cno = v;
        break;
      case 'i': {
        char* end = nullptr;
        interval = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(interval > 0) || interval > 86400)
          fail(std::string("invalid interval: ") + optarg);
        break;
      }
      case 'r':
        if (!parse_u64(optarg, v) || v > 65535) fail("invalid descriptor");
        ready_fd = static_cast<int>(v);
        ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
        break;
      case 'l':
        if (!parse_u64(optarg, v) || v > 65535) fail("invalid descriptor");
        lock_fd = static_cast<int>(v);
        ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
        break;
      default: fail("usage: lindrad [--cp N] [--interval SECONDS] DEVICE MOUNTPOINT");
    }
  }
  if (argc - optind != 2) fail("usage: lindrad [--cp N] [--interval SECONDS] DEVICE MOUNTPOINT");
  const std::string device = argv[optind];
  const std::string mountpoint = argv[optind + 1];
  raise_fd_limit();
  ::openlog("lindrad", LOG_PID, LOG_DAEMON);

  DeviceInfo info;
  try {
    info = probe_device(device);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (info.path.find_first_of(",\\") != std::string::npos) fail("device path with a comma: " + info.path);
  if (::access(info.data_dir.c_str(), F_OK) != 0) fail("no data for " + device + " in " + info.data_dir);
  DataDir dir(info.data_dir);
  if (!cno) {
    if (lock_fd < 0) {
      lock_fd = ::open(dir.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd < 0) fail("cannot open " + dir.lock_path() + ": " + std::strerror(errno));
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) fail(device + " is in use by another lindrad");
    }
  }

  std::unique_ptr<FileSystem> fs;
  try {
    Geometry geo{info.sb.s_nsegments, info.sb.s_blocks_per_segment};
    fs = std::make_unique<FileSystem>(dir, cno, geo);
  } catch (const LindraException& e) {
    // Damage that the store does not survive (the database's own pages): say what can still be read.
    if (e.kind() == LindraError::Corrupt) fail(std::string(e.what()) + "; " + readable_checkpoints(dir.path()));
    fail(e.what());
  } catch (const std::exception& e) {
    fail(e.what());
  }
  for (const auto& w : fs->warnings()) {
    std::fprintf(stderr, "lindrad: %s: %s\n", device.c_str(), w.c_str());
    ::syslog(LOG_WARNING, "%s: %s", device.c_str(), w.c_str());
    say("WARN " + w);
  }

  std::string opts = "fsname=" + info.path + ",subtype=lindra,allow_other,default_permissions";
  if (cno) opts += ",ro";
  std::string prog = "lindrad";
  std::string dash_o = "-o";
  char* fargv[] = {prog.data(), dash_o.data(), opts.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fargv);
  fuse_session* se = fuse_session_new(&args, &FileSystem::operations(), sizeof(fuse_lowlevel_ops), fs.get());
  if (se == nullptr) fail("cannot start a FUSE session");
  if (fuse_set_signal_handlers(se) != 0) fail("cannot install signal handlers");
  if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    fail("cannot mount on " + mountpoint);
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  if (::chdir("/") != 0) std::fprintf(stderr, "lindrad: chdir /: %s\n", std::strerror(errno));
  report("OK");
  fs->start_timer(interval);
  // One request thread: requests come one after another from most programs, and libfuse's pool of
  // threads (clone_fd or not) measured twice the processor time per small file and slower runs.
  int rc = fs->serve(se);
  fs->stop_timer();
  // Every answered request is already in the store; the last checkpoint makes it a checkpoint too.
  // When it fails, the next mount continues from the stored live tree.
  try {
    fs->sync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lindrad: last checkpoint of %s failed: %s\n", device.c_str(), e.what());
    ::syslog(LOG_ERR, "last checkpoint of %s failed (the next mount continues from the stored tree): %s",
             device.c_str(), e.what());
    rc = 1;
  } catch (...) {
    ::syslog(LOG_ERR, "last checkpoint of %s failed (the next mount continues from the stored tree)", device.c_str());
    rc = 1;
  }
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  fs.reset();
  if (lock_fd >= 0) ::close(lock_fd);
  return rc == 0 ? 0 : 1;
}
