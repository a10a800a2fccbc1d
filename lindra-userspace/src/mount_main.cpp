// mount.lindra -o <options> <device> <directory>: starts lindrad in the background and returns once
// the file system is mounted. Options: nogc (accepted; every checkpoint is kept), cp=<N>,ro (snapshot N
// read-only), interval=<seconds> (checkpoint interval, default 1), rw.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/device.hpp"

// Checks a mount request, starts lindrad as a separate process and waits for its verdict. A dead
// mount on the directory is cleared first, and for the live tree the lock on the data directory is
// taken here and handed down as an inherited descriptor. lindrad answers through a pipe with
// warning lines and then one final line, which decides the exit status. The pipe's end of file
// also tells when the daemon went away without an answer, which is why this process must close its
// own copy of the write end.
extern char** environ;

using namespace quorv::lindrad;

namespace {

// The reason also goes to syslog, for callers that do not show standard error (lindrad logs its own).
[[noreturn]] void fail(const std::string& msg, bool logged = false) {
  std::fprintf(stderr, "mount.lindra: %s\n", msg.c_str());
  if (!logged) ::syslog(LOG_ERR, "%s", msg.c_str());
  std::exit(1);
}

// lindrad is expected beside this program, so its directory comes from the running executable and
// not from PATH. readlink adds no terminator, hence the byte kept free for it.
// "/usr/sbin/mount.lindra" gives "/usr/sbin".
std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) fail("cannot find lindrad");
  buf[n] = '\0';
  std::string p = buf;
  return p.substr(0, p.rfind('/'));
}

// An unset cno means the live tree. The interval stays text because lindrad parses and checks it;
// empty leaves lindrad's default.
struct Options {
  std::optional<std::uint64_t> cno;
  bool ro = false;
  std::string interval;
};

// Goes through the lists of repeated -o options in order; a later cp= or interval= replaces an
// earlier one. For "cp=5,ro" the comma is at 4, so start moves to 5; the last item sets it to 8,
// past the size of 7, and the loop ends.
Options parse_options(const std::vector<std::string>& lists) {
  Options o;
  for (const auto& list : lists) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      std::string opt = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? list.size() + 1 : comma + 1;
      if (opt.empty() || opt == "nogc" || opt == "rw" || opt == "defaults") continue;
      if (opt == "ro") {
        o.ro = true;
      } else if (opt.rfind("cp=", 0) == 0) {
        const char* s = opt.c_str() + 3;
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(s, &end, 10);
        // strtoull alone would accept leading blanks and a sign, and would turn "-1" into a huge
        // number, so the first character must be a digit. "5x" stops at the x, and an overflow
        // sets errno.
        if (*s < '0' || *s > '9' || *end != '\0' || errno != 0 || v == 0) fail("invalid checkpoint number: " + opt);
        o.cno = v;
      } else if (opt.rfind("interval=", 0) == 0) {
        o.interval = opt.substr(9);
      } else {
        fail("unknown option: " + opt);
      }
    }
  }
  // Together these two checks make ro and cno go hand in hand, so the code after them needs to
  // test only cno.
  if (o.cno && !o.ro) fail("a checkpoint can only be mounted read-only (cp=<N>,ro)");
  if (o.ro && !o.cno) fail("read-only mounts need a snapshot (cp=<N>,ro)");
  return o;
}

// The file system type mounted on dir, or "" when dir is no mount point.
std::string mounted_type(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - type source super-options
    std::istringstream ls(line);
    std::string id, parent, dev, root, point;
    if (!(ls >> id >> parent >> dev >> root >> point)) continue;
    // The kernel writes blanks in paths as octal escapes (a space is \040), so the field is
    // decoded before it is compared.
    if (unescape_mount_field(point) != dir) continue;
    std::string word;
    // The number of optional fields varies from line to line; the lone "-" marks their end, and
    // the type follows it.
    while (ls >> word && word != "-") {}
    std::string type;
    if (ls >> type) found = type;  // the last one listed is the one on top
  }
  return found;
}

// Only puts the working directory in front and never touches the path itself, because resolving a
// path on a dead mount can fail.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) fail(std::string("getcwd: ") + std::strerror(errno));
  return std::string(cwd) + "/" + p;
}

}  // namespace

int main(int argc, char** argv) {
  ::openlog("mount.lindra", LOG_PID, LOG_DAEMON);
  std::vector<std::string> option_lists;
  int c;
  // f, n, s and v are accepted and have no effect.
  while ((c = getopt(argc, argv, "o:fnsv")) != -1) {
    if (c == 'o')
      option_lists.emplace_back(optarg);
    else if (c == '?')
      fail("usage: mount.lindra [-o options] device directory");
  }
  if (argc - optind != 2) fail("usage: mount.lindra [-o options] device directory");
  const std::string device = argv[optind];
  const std::string directory = argv[optind + 1];
  Options opts = parse_options(option_lists);

  DeviceInfo info;
  try {
    check_not_option("directory", directory);
    info = probe_device(device);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // A lindrad that died (kill -9) leaves its mount behind: take it away before mounting again. Only
  // statfs tells such a mount for sure: stat is answered from the root's cached attributes for a while.
  struct statfs sfs {};
  if (::statfs(directory.c_str(), &sfs) != 0 && (errno == ENOTCONN || errno == ECONNABORTED)) {
    // Saved because the calls below may change errno before the message is built.
    const int err = errno;
    std::string dead = absolute(directory);
    while (dead.size() > 1 && dead.back() == '/') dead.pop_back();
    // Only a mount of lindrad's own type is taken away; the name comes from the subtype=lindra it
    // mounts with.
    if (mounted_type(dead) != "fuse.lindra") fail(directory + ": " + std::strerror(err));
    // A plain unmount fails while something still uses the mount; MNT_DETACH then takes it out of
    // the tree and lets the remaining users finish.
    if (::umount2(dead.c_str(), 0) != 0 && ::umount2(dead.c_str(), MNT_DETACH) != 0)
      fail("cannot remove the dead mount on " + directory + ": " + std::strerror(errno));
    std::fprintf(stderr, "mount.lindra: removed the mount of a lindrad that had died on %s\n", directory.c_str());
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    fail("mount point " + directory + " is not a directory");
  char real_dir[PATH_MAX];
  // The mount table holds resolved paths, so symbolic links must be gone before the comparison in
  // mounted_type. lindrad gets this path too.
  if (::realpath(directory.c_str(), real_dir) == nullptr)
    fail("cannot find " + directory + ": " + std::strerror(errno));
  const std::string mount_dir = real_dir;
  if (std::string type = mounted_type(mount_dir); !type.empty())
    fail(directory + " is already a mount point (" + type + ")");
  if (::access(info.data_dir.c_str(), F_OK) != 0) fail("no data for " + device + " in " + info.data_dir);

  // Stays -1 for a snapshot, which is served read-only and takes no lock.
  int lock_fd = -1;
  if (!opts.cno) {
    // Asked before the lock, so that a mount in use is reported at once with its place instead of
    // after the wait below.
    if (auto where = find_mount(info.path, true)) fail(device + " is already mounted read-write on " + *where);
    std::string lock = info.data_dir + "/lock";
    // Opened without O_CLOEXEC on purpose: the descriptor has to survive the exec into lindrad,
    // which gets its number through --lock-fd.
    lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (lock_fd < 0) fail("cannot open " + lock + ": " + std::strerror(errno));
    // A daemon that was just unmounted may still be writing its last checkpoint.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Tries every 20 ms, since a blocking flock could not keep to the deadline.
    while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) fail(device + " is in use by another lindrad");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int pipefd[2];
  // Both ends start as close-on-exec and only the write end is opened up again, so lindrad does
  // not inherit the read end.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(pipefd[1], F_SETFD, 0);

  std::string lindrad = self_dir() + "/lindrad";
  std::vector<std::string> args{lindrad, "--ready-fd", std::to_string(pipefd[1])};
  if (lock_fd >= 0) {
    args.push_back("--lock-fd");
    args.push_back(std::to_string(lock_fd));
  }
  if (opts.cno) {
    args.push_back("--cp");
    args.push_back(std::to_string(*opts.cno));
  }
  if (!opts.interval.empty()) {
    args.push_back("--interval");
    args.push_back(opts.interval);
  }
  // Ends the options, so a path that starts with a dash is not read as one.
  args.push_back("--");
  args.push_back(info.path);
  args.push_back(mount_dir);
  std::vector<char*> cargs;
  // These pointers lead into the strings of args, which must not change until posix_spawn has
  // returned.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  std::string log = info.data_dir + "/lindrad.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In a session of its own the daemon is not reached by a hangup or Ctrl-C on the caller's
  // terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, lindrad.c_str(), &fa, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // The lock stays held: flock belongs to the open file description, which lindrad shares through
  // its inherited descriptor.
  if (lock_fd >= 0) ::close(lock_fd);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) fail("cannot start " + lindrad + ": " + std::strerror(rc));

  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Worked out anew on each pass, so interruptions and warning lines do not extend the 30
    // seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGTERM);
      fail("lindrad did not mount " + mount_dir + " in time");
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // After a timeout the next pass finds no time left and gives up there.
    if (n <= 0) continue;
    char buf[512];
    ssize_t r = ::read(pipefd[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // End of file: lindrad closed its end or exited before a complete last line came.
    if (r <= 0) break;
    answer.append(buf, static_cast<std::size_t>(r));
    // Warnings come first, one a line; the last line says whether the mount is there.
    bool last = false;
    // A read may end in the middle of a line, so only text up to a newline is taken. With "WARN
    // a\nOK\n" the first pass prints "a" and erases 7 characters; the second sees "OK", sets last
    // and leaves it in answer for the tests below.
    for (std::size_t nl; !last && (nl = answer.find('\n')) != std::string::npos;) {
      std::string line = answer.substr(0, nl);
      if (line.rfind("WARN ", 0) == 0) {
        std::fprintf(stderr, "mount.lindra: %s\n", line.c_str() + 5);
        answer.erase(0, nl + 1);
      } else {
        last = true;
      }
    }
    if (last) break;
  }
  ::close(pipefd[0]);
  // Returns without waiting for the child, which goes on serving the file system after this
  // process has ended.
  if (answer.rfind("OK", 0) == 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer.rfind("ERR ", 0) == 0) fail(answer.substr(4), true);
  fail("lindrad exited before the file system was mounted (see " + log + ")");
}
