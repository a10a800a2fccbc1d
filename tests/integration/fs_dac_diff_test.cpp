// Without default_permissions the file system decides access itself. Every operation of the table runs as
// each caller once through such a mount and once on a plain directory, where the kernel decides, over the
// same fresh tree; the answers (success or errno) and the trees afterwards must be the same.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"

namespace quorv::test {
namespace {

namespace fs = std::filesystem;

// Compares access decisions by doing the same work twice. For each case two equal trees are built,
// one straight in the store behind the mount and one in a plain directory, and the same runner
// process performs one operation in each. An operation reaches a runner as an index into ops(), a
// caller is picked by its index in kCallers, and the answer comes back as 0 or an errno. The
// runners must be forked before the mount starts. Differences are gathered and reported together
// at the end, so one wrong answer does not hide the others.
constexpr uid_t kOwner = 1000;  // owns the directory under test and its entries; group 1000
constexpr gid_t kForeignGroup = 2000;

// The credentials a runner takes on. An empty groups list clears the supplementary groups
// inherited from root, so such a caller is judged by uid and gid alone.
struct Who {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

const Who kCallers[] = {
    {"root", 0, 0, {}},
    {"owner", kOwner, kOwner, {}},
    {"member", 1001, 1001, {kOwner}},  // in the owner's group through its supplementary groups only
    {"other", 1002, 1002, {}},
};

// base/           0755 root
// base/d          <dir mode>  owner        the directory under test
// base/d/f        <file mode> owner        "data"
// base/d/l        -> f        owner
// base/d/sub/     0755        owner
// base/d/sg       0644        owner:2000   (a group the owner is not in)
// base/pub/       0777        root         public target directory
// base/pub/x      0644        owner
// base/sticky/    01777       root
// base/sticky/g   0666        owner
void build(const fs::path& base, mode_t dmode, mode_t fmode) {
  // The owner is set before the mode because a change of owner can clear the set-user-ID and
  // set-group-ID bits, and the file mode 06777 has to arrive complete.
  auto make = [](const fs::path& p, mode_t mode, uid_t uid, gid_t gid, bool dir) {
    if (dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    } else {
      std::ofstream(p) << "data";
    }
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  make(base, 0755, 0, 0, true);
  make(base / "d", 0700, kOwner, kOwner, true);
  make(base / "d" / "f", fmode, kOwner, kOwner, false);
  // The target is relative, so the link leads to the f of its own tree and its text is the same in
  // both trees.
  ASSERT_EQ(::symlink("f", (base / "d" / "l").c_str()), 0);
  // lchown changes the link itself, where chown would follow it to f.
  ASSERT_EQ(::lchown((base / "d" / "l").c_str(), kOwner, kOwner), 0);
  make(base / "d" / "sub", 0755, kOwner, kOwner, true);
  // The owner may chmod this file but is not in group 2000, so a request for 02755 succeeds and
  // leaves 0755, while root keeps the set-group-ID bit. The answers are equal in both cases; only
  // the comparison of the trees shows a bit wrongly kept.
  make(base / "d" / "sg", 0644, kOwner, kForeignGroup, false);
  // The mode under test is applied last, once the entries are in place.
  ASSERT_EQ(::chmod((base / "d").c_str(), dmode), 0);
  make(base / "pub", 0777, 0, 0, true);
  make(base / "pub" / "x", 0644, kOwner, kOwner, false);
  make(base / "sticky", 01777, 0, 0, true);
  make(base / "sticky" / "g", 0666, kOwner, kOwner, false);
}

// Any result that is not negative counts as success, so the lengths from readlink and getxattr
// become 0 as well.
int err(int rc) { return rc < 0 ? errno : 0; }
int open_close(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}
// An explicit time may be set only by the owner or root, while UTIME_NOW in both entries is also
// allowed to a caller who can write the file. With UTIME_NOW the 1000 seconds are ignored.
int times(const fs::path& p, long nsec) {
  struct timespec ts[2] = {{1000, nsec}, {1000, nsec}};
  return err(::utimensat(AT_FDCWD, p.c_str(), ts, 0));
}

struct Op {
  const char* name;
  std::function<int(const fs::path&)> run;
};

// The runners are forked copies of this process, so an index means the same row on both sides of
// the pipe.
const std::vector<Op>& ops() {
  static const std::vector<Op> table = {
      {"stat d/f",
       [](const fs::path& b) {
         struct stat st;
         return err(::stat((b / "d/f").c_str(), &st));
       }},
      {"readlink d/l",
       [](const fs::path& b) {
         char buf[16];
         // readlink answers 1 here, the length of the target f, which err() turns into 0.
         return err(static_cast<int>(::readlink((b / "d/l").c_str(), buf, sizeof buf)));
       }},
      {"access d/f F_OK", [](const fs::path& b) { return err(::access((b / "d/f").c_str(), F_OK)); }},
      {"access d/f R_OK", [](const fs::path& b) { return err(::access((b / "d/f").c_str(), R_OK)); }},
      {"access d/f W_OK", [](const fs::path& b) { return err(::access((b / "d/f").c_str(), W_OK)); }},
      {"access d/f X_OK", [](const fs::path& b) { return err(::access((b / "d/f").c_str(), X_OK)); }},
      {"access d R_OK|X_OK", [](const fs::path& b) { return err(::access((b / "d").c_str(), R_OK | X_OK)); }},
      {"chdir d", [](const fs::path& b) { return err(::chdir((b / "d").c_str())); }},
      {"open d/f O_RDONLY", [](const fs::path& b) { return open_close(b / "d/f", O_RDONLY); }},
      {"open d/f O_WRONLY", [](const fs::path& b) { return open_close(b / "d/f", O_WRONLY); }},
      {"open d/f O_RDWR", [](const fs::path& b) { return open_close(b / "d/f", O_RDWR); }},
      {"open d/f O_RDONLY|O_TRUNC", [](const fs::path& b) { return open_close(b / "d/f", O_RDONLY | O_TRUNC); }},
      {"append to d/f",
       [](const fs::path& b) {
         int fd = ::open((b / "d/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         if (fd < 0) return errno;
         // Opening and writing can fail separately, and errno is taken before close() could change
         // it.
         int e = ::write(fd, "x", 1) == 1 ? 0 : errno;
         ::close(fd);
         return e;
       }},
      {"exec d/f",
       [](const fs::path& b) {
         // The file holds the text "data", which is no program: where execution is permitted
         // execve still returns, with ENOEXEC, so the runner is not replaced. A refusal answers
         // EACCES.
         const std::string p = (b / "d/f").native();
         char* const argv[] = {const_cast<char*>(p.c_str()), nullptr};
         char* const envp[] = {nullptr};
         ::execve(p.c_str(), argv, envp);
         return errno;
       }},
      {"opendir d", [](const fs::path& b) { return open_close(b / "d", O_RDONLY | O_DIRECTORY); }},
      {"create d/n", [](const fs::path& b) { return open_close(b / "d/n", O_WRONLY | O_CREAT | O_EXCL); }},
      {"mkdir d/n", [](const fs::path& b) { return err(::mkdir((b / "d/n").c_str(), 0755)); }},
      {"symlink d/n", [](const fs::path& b) { return err(::symlink("f", (b / "d/n").c_str())); }},
      {"mkfifo d/n", [](const fs::path& b) { return err(::mkfifo((b / "d/n").c_str(), 0644)); }},
      {"unlink d/f", [](const fs::path& b) { return err(::unlink((b / "d/f").c_str())); }},
      {"rmdir d/sub", [](const fs::path& b) { return err(::rmdir((b / "d/sub").c_str())); }},
      {"rename d/f d/g", [](const fs::path& b) { return err(::rename((b / "d/f").c_str(), (b / "d/g").c_str())); }},
      {"rename d/f pub/f", [](const fs::path& b) { return err(::rename((b / "d/f").c_str(), (b / "pub/f").c_str())); }},
      {"rename d/sub pub/sub",
       [](const fs::path& b) { return err(::rename((b / "d/sub").c_str(), (b / "pub/sub").c_str())); }},
      {"rename pub/x d/x", [](const fs::path& b) { return err(::rename((b / "pub/x").c_str(), (b / "d/x").c_str())); }},
      {"rename pub/x d/f", [](const fs::path& b) { return err(::rename((b / "pub/x").c_str(), (b / "d/f").c_str())); }},
      {"link d/f pub/lf", [](const fs::path& b) { return err(::link((b / "d/f").c_str(), (b / "pub/lf").c_str())); }},
      {"truncate d/f", [](const fs::path& b) { return err(::truncate((b / "d/f").c_str(), 1)); }},
      {"chmod d/f 0600", [](const fs::path& b) { return err(::chmod((b / "d/f").c_str(), 0600)); }},
      {"chmod d/sg 02755", [](const fs::path& b) { return err(::chmod((b / "d/sg").c_str(), 02755)); }},
      {"chown d/f -1:1000", [](const fs::path& b) { return err(::chown((b / "d/f").c_str(), -1, kOwner)); }},
      {"chown d/f -1:1001", [](const fs::path& b) { return err(::chown((b / "d/f").c_str(), -1, 1001)); }},
      {"chown d/f 1001:-1", [](const fs::path& b) { return err(::chown((b / "d/f").c_str(), 1001, -1)); }},
      {"utimens d/f given", [](const fs::path& b) { return times(b / "d/f", 0); }},
      {"utimens d/f now", [](const fs::path& b) { return times(b / "d/f", UTIME_NOW); }},
      {"setxattr d/f user.a",
       [](const fs::path& b) { return err(::setxattr((b / "d/f").c_str(), "user.a", "v", 1, 0)); }},
      {"getxattr d/f user.a",
       [](const fs::path& b) {
         // build() sets no attribute, so a caller who may read the file is told the attribute does
         // not exist, which differs from the answer for a refused read.
         char v[8];
         return err(static_cast<int>(::getxattr((b / "d/f").c_str(), "user.a", v, sizeof v)));
       }},
      {"removexattr d/f user.a", [](const fs::path& b) { return err(::removexattr((b / "d/f").c_str(), "user.a")); }},
      {"setxattr d/f trusted.a",
       [](const fs::path& b) { return err(::setxattr((b / "d/f").c_str(), "trusted.a", "v", 1, 0)); }},
      {"getxattr d/f trusted.a",
       [](const fs::path& b) {
         // Linux hides trusted attributes from unprivileged callers as if they did not exist, so
         // they do not get a permission error here, unlike when setting one.
         char v[8];
         return err(static_cast<int>(::getxattr((b / "d/f").c_str(), "trusted.a", v, sizeof v)));
       }},
      {"lsetxattr d/l user.a",
       [](const fs::path& b) { return err(::lsetxattr((b / "d/l").c_str(), "user.a", "v", 1, 0)); }},
      {"unlink sticky/g", [](const fs::path& b) { return err(::unlink((b / "sticky/g").c_str())); }},
      {"rename sticky/g sticky/h",
       [](const fs::path& b) { return err(::rename((b / "sticky/g").c_str(), (b / "sticky/h").c_str())); }},
  };
  return table;
}

// A process that runs operations of the table as one caller: forked before the mount starts (while the
// test process is small), it takes the caller's credentials once and then answers requests on a pipe.
class Runner {
 public:
  explicit Runner(const Who& who) {
    // Requests go to the child through the first pipe and answers come back through the second.
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      // The user changes last: after setuid to an ordinary user the process could no longer set
      // its groups.
      if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
        ::_exit(1);
      }
      Request r;
      // A request is far smaller than PIPE_BUF on Linux, so it is written in one piece. End of
      // file or a short read ends the child.
      while (::read(to[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        r.path[sizeof r.path - 1] = '\0';
        int e = ops()[r.op].run(r.path);
        (void)!::chdir("/");
        // The runner has left the case's tree by now: a working directory inside the mount, as the
        // chdir row leaves it, would keep the mount busy.
        if (::write(from[1], &e, sizeof e) != static_cast<ssize_t>(sizeof e)) break;
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    // The parent closed its copy of the child's writing end before another runner is forked, so
    // when this child dies run() reads end of file instead of waiting forever.
    to_ = to[1];
    from_ = from[0];
  }
  ~Runner() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      // The other runners hold this one's pipe too (inherited at their fork): end it explicitly.
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The operation's answer (0 or an errno); -1 when the runner is gone.
  int run(std::size_t op, const fs::path& base) {
    // Zeroed, so that the unused tail of the path is defined when the whole structure is sent.
    Request r{};
    r.op = op;
    std::snprintf(r.path, sizeof r.path, "%s", base.c_str());
    int e = -1;
    // Answers carry no number, so each request must be answered before the next is sent.
    if (::write(to_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return -1;
    if (::read(from_, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) return -1;
    return e;
  }

 private:
  // Travels as raw bytes, so it must hold no pointer: the child cannot see memory the parent
  // allocated after the fork.
  struct Request {
    std::size_t op;
    char path[512];
  };
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

std::string describe(int e) { return e < 0 ? "no answer" : e == 0 ? "success" : std::strerror(e); }

TEST(FsDacDifferential, EveryOperationAnswersAsTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE and other users";
  ::umask(022);
  // Forked after the umask is set, since they inherit it. Declared before the mount, so they are
  // destroyed after it.
  std::vector<std::unique_ptr<Runner>> runners;
  for (const Who& who : kCallers) runners.push_back(std::make_unique<Runner>(who));

  QuorvMountOptions o;
  o.opts = {};  // no default_permissions: the file system decides
  o.on_tmpfs = true;
  QuorvMount m(o);
  ASSERT_TRUE(m.mounted()) << m.error();
  const fs::path ref = m.root() / "ref";
  ASSERT_EQ(::mkdir(ref.c_str(), 0755), 0);

  // Modes where the classes differ: 0711 lets others search but not list, and 0733 lets them
  // create but not list. File mode 0604 refuses the member though the other user may read, because
  // only the first matching class counts. 06777 shows whether writes and owner changes clear the
  // set-ID bits.
  const mode_t dmodes[] = {0755, 0700, 0711, 0733, 0777};
  const mode_t fmodes[] = {0644, 0600, 0604, 0755, 06777};
  std::vector<std::string> differences;
  int n = 0;
  for (mode_t dmode : dmodes) {
    for (mode_t fmode : fmodes) {
      for (std::size_t w = 0; w < std::size(kCallers); ++w) {
        for (std::size_t op = 0; op < ops().size(); ++op) {
          // Each case gets a new name because an operation alters its tree, and the kernel might
          // still hold attributes of an earlier one. The loops give 5 * 5 * 4 * 43 = 4300 cases.
          const std::string name = "c" + std::to_string(n++);
          build(m.store() / name, dmode, fmode);
          build(ref / name, dmode, fmode);
          // A failed assertion inside build() only returns from that function or its lambda, so
          // the test has to stop here itself.
          if (::testing::Test::HasFatalFailure()) return;
          const int through_mount = runners[w]->run(op, m.mnt() / name);
          const int by_kernel = runners[w]->run(op, ref / name);
          std::string why;
          // The store is compared directly, so a change the mount reports but never made is found
          // too.
          const bool same = same_tree(m.store() / name, ref / name, &why);
          if (through_mount != by_kernel || !same) {
            char modes[32];
            std::snprintf(modes, sizeof modes, "d %04o f %04o", dmode, fmode);
            differences.push_back(std::string(ops()[op].name) + " by " + kCallers[w].name + " (" + modes + "): mount " +
                                  describe(through_mount) + ", kernel " + describe(by_kernel) +
                                  (same ? "" : "; trees differ at " + why));
          }
        }
      }
    }
  }
  std::string report;
  // The listing stops at 60 entries; the message still gives the full count.
  for (std::size_t i = 0; i < differences.size() && i < 60; ++i) report += differences[i] + "\n";
  EXPECT_TRUE(differences.empty()) << differences.size() << " of " << n << " cases differ:\n" << report;
}

}  // namespace
}  // namespace quorv::test
