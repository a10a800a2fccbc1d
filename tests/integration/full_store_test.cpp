// A full store: lindrad keeps a reserve of its host file system free of file data and of new rows of
// the tree alike, for every caller, so that removing files, taking checkpoints and writing the
// protected file system's records (which may use half of it) still work when the disk is full.
// The data root is a small tmpfs, in a private mount namespace with private /etc, /run and /var/log.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lindra-utils/lib/lindra.h"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/lindra_tree.hpp"
#include "tests/integration/support/mount_table.hpp"
#include "tests/integration/support/private_dirs.hpp"
#include "tests/integration/support/proc_state.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorv::test::eventually;
using quorv::test::LindraDevice;
using quorv::test::picture_of;

// lindrad's reserve, and the size of the data root: besides the reserve and the store's log, room for
// some 6 000 names made through the protected mount (about 15 s of work).
constexpr std::uint64_t kReserve = 2ull << 20;
constexpr const char* kDiskSize = "4m";
constexpr uid_t kUser = 65534;

// Private directories and mounts, and the data root on a small tmpfs of this test's own.
class SmallDataRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    why_ = quorv::test::enter_private_system_dirs();
    if (!why_.empty()) return;
    char tmpl[] = "/tmp/quorv-full-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string options = std::string("size=") + kDiskSize + ",mode=0755";
    ASSERT_EQ(::mount("quorv-full-store", dir_.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    quorv::test::set_lindra_data_root(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }
  static const std::string& why() { return why_; }
  static const std::string& dir() { return dir_; }

 private:
  static inline std::string why_;
  static inline std::string dir_;
};

[[maybe_unused]] auto* const small_data_root = ::testing::AddGlobalTestEnvironment(new SmallDataRoot);

std::uint64_t free_bytes() {
  struct statvfs sv {};
  if (::statvfs(SmallDataRoot::dir().c_str(), &sv) != 0) return 0;
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

// A file beside the store that takes the data root's room down to a given amount.
class Filler {
 public:
  Filler() : path_(SmallDataRoot::dir() + "/filler") {}
  ~Filler() { ::unlink(path_.c_str()); }
  // Leaves `left` bytes free (a multiple of the page size), growing or shrinking the filler.
  void leave(std::uint64_t left) {
    const std::uint64_t now = free_bytes();
    struct stat st {};
    const std::uint64_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (now < left) {
      ASSERT_GE(size, left - now) << "the store itself takes more";
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(size - (left - now))), 0) << std::strerror(errno);
    } else if (now > left) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const std::string block(64 << 10, 'f');
      for (std::uint64_t todo = now - left; todo > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(todo, block.size()));
        ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n)) << std::strerror(errno);
        todo -= n;
      }
      ::close(fd);
    }
    ASSERT_EQ(free_bytes(), left);
  }

 private:
  std::string path_;
};

// The checkpoint number a SYNC of the file system at `dir` answers; 0 when it fails.
std::uint64_t checkpoint(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t cno = 0;
  const int rc = ::ioctl(fd, LINDRA_IOCTL_SYNC, &cno);
  ::close(fd);
  return rc == 0 ? cno : 0;
}

class FullStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmallDataRoot::why().empty()) GTEST_SKIP() << "no private mounts: " << SmallDataRoot::why();
  }
};

// One request on the live tree at a given free space, and what it must answer.
struct Step {
  const char* what;
  std::uint64_t free;
  std::function<int(const std::string& live)> run;
  int expect;  // 0, or the errno
};

TEST_F(FullStore, NewRowsStopAtTheReserveWhileRemovalsRecordsAndCheckpointsGoOn) {
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  std::string live = dev.mount("nogc,interval=3600");
  ASSERT_FALSE(live.empty());
  for (const char* dir : {"d", ".__.quorv.", ".__.quorv./.root", ".__.quorv./.root/.meta",
                          ".__.quorv./.root/.quarantine", ".__.quorv./.root/.quarantine/q"})
    ASSERT_EQ(::mkdir((live + "/" + dir).c_str(), 0700), 0) << dir;
  for (const char* file : {"a", "b", "gone", "over", "src"})
    ASSERT_EQ(quorv::test::write_file(live + "/" + file, quorv::test::prose(5000, file[0])), 0) << file;
  // The store's log grows to its working size (some 1 MiB) once, early in the store's life, and is
  // reused after that; lindrad counts the room it still takes as taken. Small changes make it grow up.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(::chmod((live + "/a").c_str(), i % 2 == 0 ? 0640 : 0644), 0);
  EXPECT_GE(fs::file_size(dev.data_dir() + "/lindra.db-wal"), 1u << 20);
  // Every row belongs to a checkpoint now: each change adds rows.
  std::uint64_t cno = checkpoint(live);
  ASSERT_GT(cno, 1u);

  // Below the reserve, above its half; then below the half.
  const std::uint64_t below = kReserve - (512 << 10), far_below = kReserve / 2 - (256 << 10);
  const timespec times[2] = {{1, 0}, {2, 0}};
  const std::string record(64 << 10, 'r');
  const Step steps[] = {
      {"create a file", below, [](auto& l) { return errno_of(::mknod((l + "/new").c_str(), S_IFREG | 0644, 0)); },
       ENOSPC},
      {"open with O_CREAT", below,
       [](auto& l) {
         int fd = ::open((l + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         if (fd < 0) return errno;
         ::close(fd);
         return 0;
       },
       ENOSPC},
      {"make a FIFO", below, [](auto& l) { return errno_of(::mknod((l + "/fifo").c_str(), S_IFIFO | 0644, 0)); },
       ENOSPC},
      {"make a directory", below, [](auto& l) { return errno_of(::mkdir((l + "/dir").c_str(), 0755)); }, ENOSPC},
      {"make a symbolic link", below, [](auto& l) { return errno_of(::symlink("a", (l + "/sym").c_str())); }, ENOSPC},
      {"link a file", below, [](auto& l) { return errno_of(::link((l + "/a").c_str(), (l + "/a2").c_str())); }, ENOSPC},
      {"rename to a new name", below,
       [](auto& l) { return errno_of(::rename((l + "/a").c_str(), (l + "/a3").c_str())); }, ENOSPC},
      {"exchange two names", below,
       [](auto& l) {
         return errno_of(::renameat2(AT_FDCWD, (l + "/a").c_str(), AT_FDCWD, (l + "/b").c_str(), RENAME_EXCHANGE));
       },
       ENOSPC},
      {"change the mode", below, [](auto& l) { return errno_of(::chmod((l + "/a").c_str(), 0600)); }, ENOSPC},
      {"change the owner", below, [](auto& l) { return errno_of(::chown((l + "/a").c_str(), 1, 1)); }, ENOSPC},
      {"set the times", below, [&](auto& l) { return errno_of(::utimensat(AT_FDCWD, (l + "/a").c_str(), times, 0)); },
       ENOSPC},
      {"truncate", below, [](auto& l) { return errno_of(::truncate((l + "/a").c_str(), 100)); }, ENOSPC},
      {"truncate on open", below,
       [](auto& l) {
         int fd = ::open((l + "/a").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         if (fd < 0) return errno;
         ::close(fd);
         return 0;
       },
       ENOSPC},
      {"write over a file", below,
       [](auto& l) {
         int fd = ::open((l + "/a").c_str(), O_WRONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         const int err = ::pwrite(fd, "x", 1, 0) == 1 ? 0 : errno;
         ::close(fd);
         return err;
       },
       ENOSPC},
      {"create a file where the users' attributes live", below,
       [](auto& l) { return errno_of(::mknod((l + "/.__.quorv./.root/.meta/x").c_str(), S_IFREG | 0600, 0)); }, ENOSPC},
      {"remove a file", below, [](auto& l) { return errno_of(::unlink((l + "/gone").c_str())); }, 0},
      {"remove a directory", below, [](auto& l) { return errno_of(::rmdir((l + "/d").c_str())); }, 0},
      {"rename over a name", below,
       [](auto& l) { return errno_of(::rename((l + "/src").c_str(), (l + "/over").c_str())); }, 0},
      {"make a directory for records", below,
       [](auto& l) { return errno_of(::mkdir((l + "/.__.quorv./.root/.quarantine/r").c_str(), 0700)); }, 0},
      {"write a record", below,
       [&](auto& l) { return quorv::test::write_file(l + "/.__.quorv./.root/.quarantine/r/tmp", record, 0600); }, 0},
      {"link the record into place", below,
       [](auto& l) {
         const std::string q = l + "/.__.quorv./.root/.quarantine/r/";
         return errno_of(::link((q + "tmp").c_str(), (q + "naive.zqf").c_str()));
       },
       0},
      {"remove its temporary name", below,
       [](auto& l) { return errno_of(::unlink((l + "/.__.quorv./.root/.quarantine/r/tmp").c_str())); }, 0},
      {"take a checkpoint", below,
       [&](auto& l) {
         const std::uint64_t n = checkpoint(l);
         if (n <= cno) return EIO;
         cno = n;
         return 0;
       },
       0},
      {"make a directory for records below half the reserve", far_below,
       [](auto& l) { return errno_of(::mkdir((l + "/.__.quorv./.root/.quarantine/s").c_str(), 0700)); }, ENOSPC},
      {"write a record below half the reserve", far_below,
       [&](auto& l) { return quorv::test::write_file(l + "/.__.quorv./.root/.quarantine/q/naive.zqf", record); },
       ENOSPC},
      {"remove a record below half the reserve", far_below,
       [](auto& l) { return errno_of(::unlink((l + "/.__.quorv./.root/.quarantine/r/naive.zqf").c_str())); }, 0},
      {"remove a file below half the reserve", far_below,
       [](auto& l) { return errno_of(::unlink((l + "/b").c_str())); }, 0},
      {"take a checkpoint below half the reserve", far_below, [&](auto& l) { return checkpoint(l) > cno ? 0 : EIO; },
       0},
  };
  Filler filler;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_NO_FATAL_FAILURE(filler.leave(s.free));
    const auto before = picture_of(live);
    EXPECT_EQ(s.run(live), s.expect) << std::strerror(s.expect);
    // A refused request changes nothing.
    if (s.expect != 0) {
      EXPECT_EQ(picture_of(live), before);
    }
  }

  // What was answered is what the store holds, and a full store mounts again.
  const auto last = picture_of(live);
  dev.unmount(live);
  live = dev.mount("nogc,interval=3600");
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(picture_of(live), last);
}

// `quorv filesystem mount` of a store whose data root is the small tmpfs.
class ProtectedFullStore : public FullStore {
 protected:
  void SetUp() override {
    FullStore::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/quorv-full-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    ::chmod(tmp_.c_str(), 0755);  // the user reaches the mount point
    mp_ = tmp_ / "mnt";
    fs::create_directories(mp_);
    ::setenv("QUORV_DATA_DIR", (tmp_ / "data").c_str(), 1);
    fs::create_directories("/etc/quorv");
    fs::copy(fs::path(quorv::test::stage_dir()) / "etc/quorv", "/etc/quorv",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    dev_ = std::make_unique<LindraDevice>();
    ASSERT_FALSE(dev_->device().empty());
    source_ = dev_->device();
    std::string name = source_.substr(1);
    for (char& c : name)
      if (c == '/') c = '_';
    inner_ = fs::path("/var/run/quorv/by-source") / name / "inner";
    auto init = quorv({"storage", "init", source_});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  void TearDown() override {
    for (const fs::path& dir : {mp_, inner_}) {
      if (dir.empty() || !mounted(dir)) continue;
      quorv::test::run_program({"/bin/umount", dir.string()}, 30);
      if (mounted(dir)) ::umount2(dir.c_str(), MNT_DETACH);
    }
    if (daemon_ > 0 && !eventually([&] { return !quorv::test::alive(daemon_); }, 30s)) ::kill(daemon_, SIGKILL);
    dev_.reset();
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  quorv::test::ProgramResult quorv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(fs::path(quorv::test::stage_dir()) / "bin/quorv").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return quorv::test::run_program(argv, 300);
  }

  static bool mounted(const fs::path& dir) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(dir, ec);
    for (const auto& m : quorv::test::mount_table())
      if (m.point == (ec ? dir : real)) return true;
    return false;
  }

  void mount() {
    auto r = quorv({"filesystem", "mount", source_, mp_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    daemon_ = std::atoi(quorv::test::read_file(inner_.parent_path() / "mount.pid").c_str());
  }

  // The daemon finishes the analysis, unbinds the store and ends.
  void unmount() {
    ASSERT_EQ(quorv::test::run_program({"/bin/umount", mp_.string()}, 60).status, 0);
    ASSERT_TRUE(eventually([&] { return !quorv::test::alive(daemon_); }, 300s)) << "the daemon did not end";
    ASSERT_TRUE(eventually([&] { return !mounted(inner_); }, 60s));
    daemon_ = -1;
  }

  fs::path tmp_, mp_, inner_;
  std::string source_;
  std::unique_ptr<LindraDevice> dev_;
  pid_t daemon_ = -1;
};

TEST_F(ProtectedFullStore, AUserFillingTheStoreLeavesRemovalRecordsCheckpointsAndMounts) {
  ASSERT_NO_FATAL_FAILURE(mount());
  const fs::path pub = mp_ / "pub", victim = pub / "victim.txt";
  ASSERT_EQ(::mkdir(pub.c_str(), 0777), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
  // The user's text, classified once (the unmount drains the analysis).
  const std::string text = quorv::test::prose(32 << 10, 1), cipher = quorv::test::random_bytes(text.size(), 2);
  ASSERT_EQ(quorv::test::as_user(kUser, kUser, {}, [&] { return quorv::test::write_file(victim, text); }), 0);
  ASSERT_NO_FATAL_FAILURE(unmount());
  ASSERT_NO_FATAL_FAILURE(mount());
  const std::uint64_t before = quorv::test::sync_now(source_);

  // The user overwrites the text while there is room, creates empty files until the store is full and
  // closes the text last: its classification and its record come on the full store. (Every write after
  // a checkpoint takes new room in lindrad, so the write itself cannot happen on the full store.)
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int user = quorv::test::as_user(kUser, kUser, {}, [&] {
    ::close(pipe_fds[0]);
    int fd = ::open(victim.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, cipher.data(), cipher.size(), 0) != static_cast<ssize_t>(cipher.size())) return 1;
    long made[2] = {0, 0};  // files, errno that ended them
    for (;; ++made[0]) {
      const int f =
          ::open((pub / ("f" + std::to_string(made[0]))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (f < 0) {
        made[1] = errno;
        break;
      }
      ::close(f);
    }
    const bool told = ::write(pipe_fds[1], made, sizeof made) == static_cast<ssize_t>(sizeof made);
    return ::close(fd) == 0 && told ? 0 : 2;
  });
  ::close(pipe_fds[1]);
  long made[2] = {0, 0};
  ASSERT_EQ(::read(pipe_fds[0], made, sizeof made), static_cast<ssize_t>(sizeof made));
  ::close(pipe_fds[0]);
  ASSERT_EQ(user, 0);
  EXPECT_EQ(made[1], ENOSPC) << std::strerror(static_cast<int>(made[1]));
  ASSERT_GT(made[0], 0);

  // Root makes no new name either; removing works.
  EXPECT_EQ(::mkdir((mp_ / "rootdir").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  int rc = -1;
  ASSERT_TRUE(eventually([&] {
    rc = ::unlink((pub / "f0").c_str());
    return rc == 0 || errno != EBUSY;
  }));
  EXPECT_EQ(rc, 0) << std::strerror(errno);

  // The rewrite is recorded, and a checkpoint taken.
  const fs::path record = inner_ / ".__.quorv./.root/.quarantine/pub/victim.txt/naive.zqf";
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 120s)) << "no record of the rewrite";
  const auto q = quorv::fs::QuarantineFile::load(record);
  EXPECT_EQ(q.sus().path, "pub/victim.txt");
  ASSERT_TRUE(q.sus().curr.req.has_value());
  EXPECT_EQ(q.sus().curr.req->uid, kUser);
  EXPECT_GT(quorv::test::sync_now(source_), before);
  EXPECT_GE(free_bytes(), kReserve / 2);

  // The full store unmounts and mounts again with what was answered.
  ASSERT_NO_FATAL_FAILURE(unmount());
  ASSERT_NO_FATAL_FAILURE(mount());
  EXPECT_TRUE(quorv::test::read_file(victim) == cipher);
  EXPECT_FALSE(fs::exists(pub / "f0"));
  EXPECT_TRUE(fs::exists(pub / ("f" + std::to_string(made[0] - 1))));
  EXPECT_TRUE(fs::exists(record));
  ASSERT_NO_FATAL_FAILURE(unmount());
}

}  // namespace
