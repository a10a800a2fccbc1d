// Ordinary file operations on a lindrad mount behave as on a kernel file system, and a checkpoint
// keeps modes, owners, times and links across a remount.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/lindra_tree.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace {

using quorv::test::LindraDevice;
using quorv::test::picture_of;

// Both IDs are used as bare numbers, so no passwd or group entry is needed. What counts is that
// they differ from root's 0 and from group 42, which the tests give to files and directories.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// Runs f in a child process as kUser/kGroup; returns the errno f reports (0 for success).
int as_user(const std::function<int()>& f) {
  // The identity is dropped in a child because setresuid replaces the real, effective and saved
  // IDs at once, after which there is no way back to root. The parent stays root and can prepare
  // the next case.
  pid_t pid = ::fork();
  if (pid == 0) {
    gid_t none[1] = {kGroup};
    // Groups go first and the user ID last: once the user ID is no longer 0, the process may not
    // change its groups. Status 250 marks a failed switch and equals no errno that the callers
    // expect.
    if (::setgroups(1, none) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(250);
    errno = 0;
    // Only a negative result counts as failure, so a descriptor from open means success and is
    // closed when the child exits. An open refused with EACCES (13) exits with 13, which the
    // parent returns.
    int rc = f();
    ::_exit(rc < 0 ? (errno & 0xff) : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status carries eight bits, hence the mask in the child. A child ended by a signal has
  // no exit status and is reported as 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

using quorv::test::read_file;

class LindradPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a device
    // and a live mount.
    ASSERT_FALSE(dev_.device().empty());
    m_ = dev_.mount("nogc");
    ASSERT_FALSE(m_.empty());
  }
  // The path is built from m_ at the time of the call. A test that remounts assigns m_ anew and
  // must call p() again, because strings built earlier still name the old mount point.
  std::string p(const std::string& rel) const { return m_ + "/" + rel; }
  LindraDevice dev_;
  std::string m_;
};

TEST_F(LindradPosix, MountTableAndMarker) {
  std::ifstream in("/proc/mounts");
  std::string src, dir, type, opts, line;
  bool found = false;
  // Four fields are extracted and getline swallows the rest of the line, so the next round starts
  // at the next mount's source.
  while (in >> src >> dir >> type >> opts && std::getline(in, line)) {
    if (dir != m_) continue;
    found = true;
    EXPECT_EQ(src, dev_.device());
    EXPECT_EQ(type, "fuse.lindra");
    // rfind with start position 0 can match only at the very beginning, which makes this a test
    // for the prefix "rw,".
    EXPECT_EQ(opts.rfind("rw,", 0), 0u) << opts;
  }
  EXPECT_TRUE(found);
  struct stat st {};
  ASSERT_EQ(::lstat(p(".lindra").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(m_.c_str(), &sv), 0);
  EXPECT_GT(sv.f_bsize, 0u);
  EXPECT_GT(sv.f_blocks, 0u);
  EXPECT_EQ(sv.f_namemax, 255u);
}

// Root prepares the tree, a child without privileges tries each operation, and root then inspects
// what the permitted ones created. Both the refusals and the ownership of new entries are covered.
TEST_F(LindradPosix, OwnershipAndPermissions) {
  ASSERT_EQ(::mkdir(p("open").c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so 0777 is set again with chmod. Without it the
  // unprivileged create could fail for the wrong reason.
  ASSERT_EQ(::chmod(p("open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(p("closed").c_str(), 0700), 0);
  std::ofstream(p("rootfile")) << "root";
  ASSERT_EQ(::chmod(p("rootfile").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(p("sgid").c_str(), 0777), 0);
  // Group 42 is neither root's group nor kGroup, so a subdirectory that carries it can have got it
  // only from this parent.
  ASSERT_EQ(::chown(p("sgid").c_str(), 0, 42), 0);
  ASSERT_EQ(::chmod(p("sgid").c_str(), 02777), 0);

  struct Case {
    const char* what;
    std::function<int()> op;
    int err;
  };
  // The order matters: the chown case works on open/mine, which the first case creates, and the
  // checks after the loop need both open/mine and sgid/sub.
  const Case cases[] = {
      {"create in a world-writable directory", [&] { return ::open(p("open/mine").c_str(), O_CREAT | O_WRONLY, 0640); },
       0},
      {"create in a root-only directory", [&] { return ::open(p("closed/x").c_str(), O_CREAT | O_WRONLY, 0600); },
       EACCES},
      {"write a root file", [&] { return ::open(p("rootfile").c_str(), O_WRONLY); }, EACCES},
      {"read a root file", [&] { return ::open(p("rootfile").c_str(), O_RDONLY); }, 0},
      {"chmod a root file", [&] { return ::chmod(p("rootfile").c_str(), 0777); }, EPERM},
      {"chown own file", [&] { return ::chown(p("open/mine").c_str(), 0, 0); }, EPERM},
      {"unlink in a root directory", [&] { return ::unlink(p("rootfile").c_str()); }, EACCES},
      {"mkdir in a set-group-ID directory", [&] { return ::mkdir(p("sgid/sub").c_str(), 0755); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(as_user(c.op), c.err) << c.what;

  struct stat st {};
  ASSERT_EQ(::stat(p("open/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  // The create mode survives a usual umask: 0640 with 022 removed is still 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(p("sgid/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  // In a set-group-ID directory a new entry takes the directory's group instead of the creator's,
  // and a new subdirectory also inherits the bit itself.
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_TRUE(st.st_mode & S_ISGID);
}

TEST_F(LindradPosix, NamesLinksAndSpecialFiles) {
  std::ofstream(p("a")) << "A";
  std::ofstream(p("b")) << "B";
  std::ofstream(p("c")) << "C";
  ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("d/e").c_str(), 0755), 0);
  ASSERT_EQ(::link(p("a").c_str(), p("d/a2").c_str()), 0);
  // A relative target is resolved from the directory that holds the link, so "../a" in d leads to
  // a in the root of the mount.
  ASSERT_EQ(::symlink("../a", p("d/sl").c_str()), 0);
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  // The node is only examined and never opened; the test needs its type and its device number to
  // come back unchanged.
  ASSERT_EQ(::mknod(p("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);

  struct stat st {};
  ASSERT_EQ(::stat(p("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat(p("d").c_str(), &st), 0);
  // A directory counts its entry in the parent, its own "." and the ".." of each subdirectory.
  // With e inside, d has 1 + 1 + 1 = 3.
  EXPECT_EQ(st.st_nlink, 3u);
  EXPECT_EQ(read_file(p("d/sl")), "A");
  ASSERT_EQ(::lstat(p("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  ASSERT_EQ(::lstat(p("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  struct Case {
    const char* what;
    std::function<int()> op;
    int err;
  };
  // The cases share one tree and run in order. After the exchange, a holds "B" while b and d/a2
  // name the file with "A"; moving d/e out and replacing d/a2 then change the link counts checked
  // below. The 256-letter name is one over the limit of 255.
  const Case cases[] = {
      {"rename without replacing",
       [&] { return ::renameat2(AT_FDCWD, p("a").c_str(), AT_FDCWD, p("b").c_str(), RENAME_NOREPLACE); }, EEXIST},
      {"exchange", [&] { return ::renameat2(AT_FDCWD, p("a").c_str(), AT_FDCWD, p("b").c_str(), RENAME_EXCHANGE); }, 0},
      {"directory into itself", [&] { return ::rename(p("d").c_str(), p("d/e/d").c_str()); }, EINVAL},
      {"directory over a file", [&] { return ::rename(p("d/e").c_str(), p("a").c_str()); }, ENOTDIR},
      {"file over a directory", [&] { return ::rename(p("a").c_str(), p("d/e").c_str()); }, EISDIR},
      {"remove a full directory", [&] { return ::rmdir(p("d").c_str()); }, ENOTEMPTY},
      {"unlink a directory", [&] { return ::unlink(p("d").c_str()); }, EISDIR},
      {"hard link of a directory", [&] { return ::link(p("d").c_str(), p("d2").c_str()); }, EPERM},
      {"name too long", [&] { return ::mkdir(p(std::string(256, 'n')).c_str(), 0755); }, ENAMETOOLONG},
      {"move a directory", [&] { return ::rename(p("d/e").c_str(), p("e").c_str()); }, 0},
      {"replace a file", [&] { return ::rename(p("c").c_str(), p("d/a2").c_str()); }, 0},
      {"rename onto another name of the same file", [&] { return ::rename(p("a").c_str(), p("a").c_str()); }, 0},
  };
  for (const auto& c : cases) {
    errno = 0;
    int rc = c.op();
    // errno is consulted only after a failure, since a successful call need not reset it.
    EXPECT_EQ(rc == 0 ? 0 : errno, c.err) << c.what;
  }
  EXPECT_EQ(read_file(p("a")), "B");  // exchanged
  EXPECT_EQ(read_file(p("b")), "A");
  EXPECT_EQ(read_file(p("d/a2")), "C");
  EXPECT_FALSE(std::ifstream(p("c")).good());
  ASSERT_EQ(::stat(p("d").c_str(), &st), 0);
  // Moving e out of d removed one "..", which takes the count from 3 to 2.
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat(p("b").c_str(), &st), 0);
  // The exchange moved the file with two links to the name b. Replacing d/a2 with c took away its
  // second name and left one.
  EXPECT_EQ(st.st_nlink, 1u);

  // An unlinked file stays readable through an open descriptor.
  int fd = ::open(p("d/a2").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(p("d/a2").c_str()), 0);
  char c = 0;
  // The descriptor was opened before the unlink, so the file has no name left when this read asks
  // for its first byte.
  EXPECT_EQ(::pread(fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'C');
  ::close(fd);
}

TEST_F(LindradPosix, ContentTruncateAndTimes) {
  {
    int fd = ::open(p("f").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    std::string data(300000, 'x');
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::pwrite(fd, "hole", 4, 3000000), 4);  // a hole in between, over whole pieces
    ASSERT_EQ(::fsync(fd), 0);                       // a checkpoint: later changes copy on write
    // The two bytes straddle the 1 MiB mark: one lands at 1048575, the other at 1048576. Both fall
    // in the hole left by the writes above.
    ASSERT_EQ(::pwrite(fd, "yy", 2, (1 << 20) - 1), 2);
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::stat(p("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000004);
  std::string all = read_file(p("f"));
  EXPECT_EQ(all.substr(0, 300000), std::string(300000, 'x'));
  // The hole before "yy" starts at 300000 and is 1048576 - 300001 = 748575 bytes long, so it ends
  // at 1048574, right before the first y.
  EXPECT_EQ(all.substr(300000, (1 << 20) - 300001), std::string((1 << 20) - 300001, '\0'));
  EXPECT_EQ(all.substr((1 << 20) - 1, 2), "yy");
  EXPECT_EQ(all.substr((1 << 20) + 1, 10), std::string(10, '\0'));
  EXPECT_EQ(all.substr(3000000), "hole");

  int sfd = ::open(p("f").c_str(), O_RDONLY);
  // fsync must also be accepted on a descriptor opened for reading only. The truncations that
  // follow then work on content that is already in a checkpoint.
  ASSERT_EQ(::fsync(sfd), 0);
  ::close(sfd);
  ASSERT_EQ(::truncate(p("f").c_str(), 10), 0);
  EXPECT_EQ(read_file(p("f")), std::string(10, 'x'));
  // Growing after a shrink must expose zeros. Bytes 10 to 19 held x before the file was cut to 10,
  // and showing them again would mean the cut had left old data within reach.
  ASSERT_EQ(::truncate(p("f").c_str(), 20), 0);
  EXPECT_EQ(read_file(p("f")), std::string(10, 'x') + std::string(10, '\0'));
  std::ofstream(p("f"), std::ios::trunc) << "new";
  EXPECT_EQ(read_file(p("f")), "new");

  const timespec times[2] = {{1000000, 5}, {2000000, 7}};
  // The times are set after the last content change, because a later write would move the
  // modification time. The chown, chmod and link that follow change only the status time.
  ASSERT_EQ(::utimensat(AT_FDCWD, p("f").c_str(), times, 0), 0);
  // chown comes before chmod because changing the owner of an executable file clears its
  // set-user-ID bit. In the other order 04751 would end up as 0751.
  ASSERT_EQ(::chown(p("f").c_str(), 123, 456), 0);
  ASSERT_EQ(::chmod(p("f").c_str(), 04751), 0);
  ASSERT_EQ(::symlink("f", p("lf").c_str()), 0);
  ASSERT_EQ(::link(p("f").c_str(), p("hf").c_str()), 0);
  auto before = picture_of(m_);

  dev_.unmount(m_);  // the last checkpoint holds it all
  m_ = dev_.mount("nogc");
  ASSERT_FALSE(m_.empty());
  // Equal pictures show that the remount changed nothing. The checks below compare with fixed
  // numbers as well, since two pictures could agree on a wrong value.
  EXPECT_EQ(picture_of(m_), before);
  ASSERT_EQ(::stat(p("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(st.st_uid, 123u);
  EXPECT_EQ(st.st_gid, 456u);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
  // The names f and hf are counted; lf is a symbolic link with an inode of its own and adds
  // nothing.
  EXPECT_EQ(st.st_nlink, 2u);
}

// Reads answered by the daemon (the page cache dropped) cross pieces, holes and the unwritten tail
// of a piece, before and after a checkpoint freezes the pieces.
TEST_F(LindradPosix, ReadsAcrossPiecesAndHoles) {
  constexpr std::size_t kMiB = 1 << 20;
  // The expected content starts as zeros, so what no run covers is already right for a hole. Its
  // length equals the end of the last run: 2.5 MiB + 0.5 MiB + 100.
  std::string want(3 * kMiB + 100, '\0');
  struct Run {
    std::size_t at, len;
    char c;
  };
  int fd = ::open(p("r").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // The second run covers 1048566 to 1048585 and so crosses the 1 MiB mark; the third crosses 3
  // MiB by 100 bytes. The gaps between the runs stay unwritten.
  for (const Run& r : {Run{0, 300000, 'a'}, Run{kMiB - 10, 20, 'b'}, Run{5 * kMiB / 2, kMiB / 2 + 100, 'c'}}) {
    const std::string data(r.len, r.c);
    want.replace(r.at, r.len, data);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(r.at)), static_cast<ssize_t>(r.len));
  }
  for (bool frozen : {false, true}) {
    if (frozen) ASSERT_EQ(::fsync(fd), 0);
    // 200000 does not divide 1 MiB, so those reads begin and end at uneven places. 4 MiB is longer
    // than the file and asks for bytes beyond its end.
    for (std::size_t step : {std::size_t{4096}, std::size_t{200000}, kMiB, 4 * kMiB}) {
      // Repeated for each step size, because the previous round filled the page cache and could
      // otherwise answer this one without the daemon.
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      std::string got;
      std::string buf(step, '\0');
      for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf.data(), step, at);
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        // A read may return less than asked, so the position advances by what came; zero bytes
        // mean the end of the file.
        at += n;
      }
      // The strings are compared inside EXPECT_TRUE so that a mismatch does not print more than 3
      // MiB of content.
      EXPECT_TRUE(got == want) << "frozen " << frozen << ", reads of " << step;
    }
  }
  ::close(fd);
}

// A file grows to 4 TiB at most: a truncate or a write past it answers EFBIG (the daemon's table of
// pieces stays bounded), and the file keeps its content.
TEST_F(LindradPosix, FilesEndAtTheLargestSize) {
  constexpr off_t kLargest = off_t{1} << 42;
  int fd = ::open(p("big").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  EXPECT_EQ(::ftruncate(fd, kLargest), 0) << std::strerror(errno);
  for (off_t at : {kLargest, kLargest + 1, off_t{1} << 60}) {
    EXPECT_EQ(::pwrite(fd, "x", 1, at), -1) << at;
    EXPECT_EQ(errno, EFBIG) << at;
    // A length of exactly kLargest is allowed, as the ftruncate above shows, while a one-byte
    // write at that offset would need a size of kLargest + 1. So only the write is tried here.
    if (at == kLargest) continue;
    EXPECT_EQ(::ftruncate(fd, at), -1) << at;
    EXPECT_EQ(errno, EFBIG) << at;
  }
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, kLargest);
  char buf[4] = {};
  EXPECT_EQ(::pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  // The last four bytes below the limit are readable, and they are zeros because nothing was ever
  // written there.
  EXPECT_EQ(::pread(fd, buf, 4, kLargest - 4), 4);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  ::close(fd);
}

// A write by a writer without CAP_FSETID clears set-user-ID, and set-group-ID where the kernel
// would (always with group execute; without it, for a writer outside the file's group), both for a
// write-only descriptor (direct I/O: the daemon clears them) and a read-write one (the kernel does).
TEST_F(LindradPosix, WritesClearSetIdBits) {
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    bool as_root;
    int access;
    mode_t after;
  };
  // Each mode lets group and others write, so the unprivileged child can open root's file. The two
  // 02666 rows differ only in the group: an outsider's write leaves 0666, a member's keeps 02666.
  const Case cases[] = {
      {"suid-sgid", 06777, 0, false, O_WRONLY, 0777},
      {"suid-sgid-root", 06777, 0, true, O_WRONLY, 06777},
      {"suid", 04666, 0, false, O_WRONLY, 0666},
      {"sgid-noexec-other", 02666, 0, false, O_WRONLY, 0666},
      {"sgid-noexec-member", 02666, kGroup, false, O_WRONLY, 02666},
      {"suid-sgid-rdwr", 06777, 0, false, O_RDWR, 0777},
  };
  for (const auto& c : cases) {
    const std::string f = p(c.name);
    std::ofstream(f) << "0123456789";
    ASSERT_EQ(::chown(f.c_str(), 0, c.group), 0);
    // The mode is set last, since both a write and a chown can clear the very bits under test.
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    auto write_it = [&] {
      int fd = ::open(f.c_str(), c.access);
      if (fd < 0) return -1;
      int rc = ::pwrite(fd, "xy", 2, 4) == 2 ? 0 : -1;
      ::close(fd);
      return rc;
    };
    ASSERT_EQ(c.as_root ? write_it() : as_user(write_it), 0) << c.name;
    // The kernel's own copy of the mode (what exec and a mode-only statx use) follows.
    struct statx sx {};
    // The mode-only query comes before the full stat, which could refresh the kernel's copy and
    // hide a stale mode.
    ASSERT_EQ(::statx(AT_FDCWD, f.c_str(), 0, STATX_MODE, &sx), 0);
    EXPECT_EQ(sx.stx_mode & 07777, c.after) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
    EXPECT_EQ(read_file(f), "0123xy6789") << c.name;
  }
  dev_.unmount(m_);
  m_ = dev_.mount("nogc");
  ASSERT_FALSE(m_.empty());
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(p(c.name).c_str(), &st), 0);
    // After the remount the modes come from the store, so this shows that the cleared bits were
    // saved and not just dropped in the kernel's memory.
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name << " after a remount";
  }
}

// What one descriptor writes, others read, however the daemon answered their opens (cached or
// direct); appends, holes and copy on write after a checkpoint as with any writer.
TEST_F(LindradPosix, WriteOnlyWritersAndReaders) {
  const std::string f = p("shared");
  std::ofstream(f) << "aaaaaaaa";
  // One read from offset 0 is enough: the buffer has 64 bytes and the shared file grows to 12 at
  // most. The text "error" matches no expected content.
  auto pread_all = [](int fd) {
    std::string buf(64, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    return n < 0 ? std::string("error") : buf.substr(0, static_cast<std::size_t>(n));
  };
  auto put = [](int fd, const char* s, off_t at) {
    return ::pwrite(fd, s, std::strlen(s), at) == static_cast<ssize_t>(std::strlen(s));
  };

  // A reader holding the file open with its pages cached sees a write-only writer's bytes.
  int r = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(pread_all(r), "aaaaaaaa");
  int w = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(put(w, "bb", 2));
  EXPECT_EQ(pread_all(r), "aabbaaaa");
  ::close(w);
  ::close(r);

  // Pages cached by a closed reader do not outlive a later write-only writer.
  EXPECT_EQ(read_file(f), "aabbaaaa");
  w = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(put(w, "cc", 4));
  ::close(w);
  EXPECT_EQ(read_file(f), "aabbccaa");

  // A reader that opens while a write-only writer is open sees each of its writes.
  w = ::open(f.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(put(w, "dd", 6));
  r = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(pread_all(r), "aabbccdd");
  // This write extends the file from 8 to 10 bytes, so the open reader has to notice the new size
  // as well as the new bytes.
  ASSERT_TRUE(put(w, "ee", 8));
  EXPECT_EQ(pread_all(r), "aabbccddee");
  int rw = ::open(f.c_str(), O_RDWR);
  ASSERT_GE(rw, 0);
  ASSERT_TRUE(put(rw, "ff", 10));
  ASSERT_TRUE(put(w, "g", 0));
  EXPECT_EQ(pread_all(r), "gabbccddeeff");
  EXPECT_EQ(pread_all(rw), "gabbccddeeff");
  ::close(rw);
  ::close(r);
  ::close(w);
  EXPECT_EQ(read_file(f), "gabbccddeeff");

  // Two appending descriptors, then a hole, a checkpoint and a write into the checkpointed piece.
  const std::string g = p("appended");
  int a = ::open(g.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int b = ::open(g.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::write(a, "one,", 4), 4);
  ASSERT_EQ(::write(b, "two,", 4), 4);
  // Each appending write goes to the end of the file at that moment, whatever its descriptor wrote
  // before: offsets 0, 4 and 8. Without that, "three" would overwrite "two,".
  ASSERT_EQ(::write(a, "three", 5), 5);
  ::close(b);
  ASSERT_TRUE(put(a, "end", 2 << 20));  // O_APPEND: still at the end, no hole
  ::close(a);
  EXPECT_EQ(read_file(g), "one,two,threeend");
  w = ::open(g.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  // This descriptor does not append, so the offset is honoured and a hole runs from byte 16 to
  // 1048580.
  ASSERT_TRUE(put(w, "far", (1 << 20) + 5));
  ASSERT_EQ(::fsync(w), 0);
  ASSERT_TRUE(put(w, "TWO", 4));
  ::close(w);
  std::string want = "one,TWO,threeend";
  want.resize((1 << 20) + 5, '\0');
  want += "far";
  struct stat st {};
  ASSERT_EQ(::stat(g.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
  EXPECT_TRUE(read_file(g) == want);
  dev_.unmount(m_);
  m_ = dev_.mount("nogc");
  ASSERT_FALSE(m_.empty());
  // The path is built again because g still starts with the mount point from before the remount.
  EXPECT_TRUE(read_file(p("appended")) == want);
  EXPECT_EQ(read_file(p("shared")), "gabbccddeeff");
}

TEST_F(LindradPosix, FlockAndFcntlLocks) {
  std::ofstream(p("lock")) << "l";
  // Two separate opens are needed: flock locks belong to the open file description, so a
  // duplicated descriptor would share the lock instead of conflicting with it.
  int a = ::open(p("lock").c_str(), O_RDWR);
  int b = ::open(p("lock").c_str(), O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::flock(a, LOCK_EX | LOCK_NB), 0);
  errno = 0;
  EXPECT_EQ(::flock(b, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::flock(a, LOCK_UN), 0);
  EXPECT_EQ(::flock(b, LOCK_EX | LOCK_NB), 0);
  ::flock(b, LOCK_UN);

  // The zeroed start and length make the record lock cover the whole file, since a length of 0
  // reaches to its end.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(a, F_SETLK, &fl), 0);
  // Another process sees the record lock.
  pid_t pid = ::fork();
  // Record locks belong to a process and are not inherited over fork, so a child can meet the
  // conflict that descriptor b in this process could not. It exits with 0 only when the lock is
  // refused.
  if (pid == 0) {
    int fd = ::open(p("lock").c_str(), O_RDWR);
    struct flock w {};
    w.l_type = F_WRLCK;
    w.l_whence = SEEK_SET;
    int rc = ::fcntl(fd, F_SETLK, &w);
    ::_exit(rc == -1 && (errno == EAGAIN || errno == EACCES) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(a);
  ::close(b);
}

TEST_F(LindradPosix, ToolsRefuseWhatTheyMustNot) {
  std::string dir;
  struct Case {
    const char* what;
    std::function<quorv::test::ProgramResult()> run;
  };
  // The fixture's device is mounted while each of these runs, so a tool that went ahead would act
  // on a live store. In the option case, "--" ends the options and "-x" arrives as the device
  // name.
  const Case cases[] = {
      {"mkfs without -f on a lindra device",
       [&] {
         return dev_.tool("sbin/mkfs.lindra", {"-q", dev_.device()});
       }},
      {"mkfs -f on a mounted device",
       [&] {
         return dev_.tool("sbin/mkfs.lindra", {"-q", "-f", dev_.device()});
       }},
      {"second read-write mount", [&] { return dev_.try_mount("nogc", dir); }},
      {"checkpoint that is not a snapshot", [&] { return dev_.try_mount("cp=1,ro", dir); }},
      {"checkpoint that does not exist", [&] { return dev_.try_mount("cp=99,ro", dir); }},
      {"checkpoint without ro", [&] { return dev_.try_mount("cp=1", dir); }},
      {"unknown option", [&] { return dev_.try_mount("nogc,bogus", dir); }},
      {"device that looks like an option",
       [&] {
         return dev_.tool("sbin/mount.lindra", {"-o", "nogc", "--", "-x", m_});
       }},
      {"chcp of a missing checkpoint",
       [&] {
         return dev_.tool("bin/chcp", {"ss", dev_.device(), "77"});
       }},
      {"chcp with a bad number",
       [&] {
         return dev_.tool("bin/chcp", {"ss", dev_.device(), "x1"});
       }},
      {"chcp with a bad mode",
       [&] {
         return dev_.tool("bin/chcp", {"xx", dev_.device(), "1"});
       }},
  };
  for (const auto& c : cases) {
    auto res = c.run();
    // A refusal needs both a failing status and a message on standard error; a silent failure does
    // not pass.
    EXPECT_NE(res.status, 0) << c.what;
    EXPECT_FALSE(res.err.empty()) << c.what;
  }
  // The live mount is untouched.
  struct stat st {};
  EXPECT_EQ(::stat(p(".lindra").c_str(), &st), 0);
}

}  // namespace
