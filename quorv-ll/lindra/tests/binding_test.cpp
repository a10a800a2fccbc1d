// Store binding: error texts and causes, opening without a mount, and the file locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quorv-ll/lindra/src/error.hpp"
#include "quorv-ll/lindra/src/file_lock.hpp"
#include "quorv-ll/lindra/src/lindra.hpp"

namespace fs = std::filesystem;
using quorv::ll::CpStats;
using quorv::ll::FileLock;
using quorv::ll::Filesystem;
using quorv::ll::Lindra;
using quorv::ll::LindraError;
using quorv::ll::LindraErrorKind;
using quorv::ll::LockState;
using quorv::ll::OpenOptions;

namespace {

// Pins the numeric value of the listed kinds and their full texts, so reordering the enum or
// rewording a message fails here. The two system texts come from the platform, where ENOENT is 2
// and EBADF is 9.
TEST(LindraErrorTest, DisplayTextsAndIndexes) {
  struct Case {
    LindraError error;
    int index;
    std::string text;
  } cases[] = {
      {LindraError::special_file_group_block_size_mismatch(9), 0,
       "Special File Layout Group Block Error: too many entries 9"},
      {LindraError::segment_too_small(3, 8), 1, "Segment size 3 blocks is too small, need 8 blocks."},
      {LindraError::segment_too_many_files(70000), 2, "Segment Error: too many files 70000"},
      {LindraError::inode_range(12), 3, "Segment Error: Inode number 12 out of range"},
      {LindraError::invalid_store("/dev/x"), 4, "invalid storage: /dev/x"},
      {LindraError::device_busy("/dev/x"), 5, "device busy: /dev/x"},
      {LindraError::bad_loop_device_path(), 6, "Weird loop-back device path"},
      {LindraError::has_data("/dev/x"), 7, "contains data: /dev/x"},
      {LindraError::lock_failed("unable to open: /a"), 8, "lock failed: unable to open: /a"},
      {LindraError::io(std::error_code(ENOENT, std::system_category())), 9,
       "i/o error: No such file or directory (os error 2)"},
      {LindraError::proc("no such process"), 10, "procfs error: no such process"},
      {LindraError::file_magic("bad magic"), 11, "magic data error: bad magic"},
      {LindraError::system_error(EBADF), 12, "system error: Bad file descriptor (os error 9)"},
      {LindraError::null_pointer(), 13, "Null Pointer Error"},
      {LindraError::not_open(), 14, "Lindra not open (call open first)"},
      {LindraError::open_error(), 15, "Unable to open lindra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.index);
    EXPECT_EQ(c.error.what(), c.text);
  }
}

TEST(LindraErrorTest, IoCarriesItsCause) {
  try {
    quorv::ll::throw_io(std::error_code(EACCES, std::system_category()));
    FAIL() << "no throw";
  } catch (const LindraError& e) {
    EXPECT_EQ(e.kind(), LindraErrorKind::Io);
    try {
      // Does nothing when no cause is nested, which is how the FAIL after it can be reached.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::system_error& cause) {
      EXPECT_EQ(cause.code().value(), EACCES);
    }
  }
}

// The two-argument constructor only stores the paths, so the query must stop at the null handle
// before any library call.
TEST(LindraTest, WithoutHandle) {
  Lindra l("/dev/none", "");
  EXPECT_FALSE(l.is_open());
  try {
    (void)l.get_cp_stats();
    FAIL() << "no throw";
  } catch (const LindraError& e) {
    EXPECT_EQ(e.kind(), LindraErrorKind::NotOpen);
    EXPECT_STREQ(e.what(), "Lindra not open (call open first)");
  }
}

// A NUL byte in either path is caught before the library sees it; paths without one reach the
// library, which fails on the absent device.
TEST(LindraTest, OpenFailures) {
  // The explicit lengths, 8 and 6, keep the bytes after the NUL; built from a plain literal the
  // string would end at it and the check would have nothing to find.
  struct Case {
    std::string dev;
    std::string dir;
    LindraErrorKind kind;
  } cases[] = {
      {std::string("/dev/a\0b", 8), "", LindraErrorKind::NullPointer},
      {"/dev/sda", std::string("/mnt\0x", 6), LindraErrorKind::NullPointer},
      {"/no/such/lindra/device", "", LindraErrorKind::OpenError},
      {"/no/such/lindra/device", "/no/such/mount", LindraErrorKind::OpenError},
  };
  for (const auto& c : cases) {
    for (bool rw : {false, true}) {
      try {
        Lindra l(c.dev, c.dir, rw, 0x8);
        FAIL() << "opened " << c.dev;
      } catch (const LindraError& e) {
        EXPECT_EQ(e.kind(), c.kind) << c.dev;
      }
    }
  }
}

// Gives each test a fresh directory of its own and removes it afterwards, so locks and files do
// not carry over.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/lindra-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static OpenOptions rwc() { return OpenOptions{}.set_read(true).set_write(true).set_create(true); }

  fs::path root_;
};

TEST_F(FileLockTest, ExclusiveCreatesMissingDirectories) {
  Filesystem f(root_ / "side");
  {
    FileLock lock = f.open("a/b/attrs", rwc(), LockState::Exclusive);
    EXPECT_EQ(lock.state(), LockState::Exclusive);
    EXPECT_EQ(lock.path(), root_ / "side/a/b/attrs");
    lock.write_all("hello", 5);
    // After the write the position is 5, so without the rewind the read would get nothing.
    EXPECT_EQ(lock.seek(0, SEEK_SET), 0);
    // Eight zeroed bytes leave a terminator after the five read, as EXPECT_STREQ needs.
    char buf[8] = {};
    EXPECT_EQ(lock.read(buf, sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "hello");
  }
  EXPECT_TRUE(fs::is_regular_file(root_ / "side/a/b/attrs"));
  // Parents must be created as 0700; the mask leaves only the nine permission bits to compare.
  EXPECT_EQ(fs::status(root_ / "side/a").permissions() & fs::perms::all, fs::perms::owner_all);
}

// With read-only options, shared and unlocked opens must report the full path and leave no
// directory behind.
TEST_F(FileLockTest, SharedOrUnlockedOnMissingFileFails) {
  Filesystem f(root_);
  for (LockState s : {LockState::Shared, LockState::Unlocked}) {
    try {
      (void)f.open("missing/dir/file", OpenOptions{}.set_read(true), s);
      FAIL() << "opened";
    } catch (const LindraError& e) {
      EXPECT_EQ(e.kind(), LindraErrorKind::LockFailed);
      EXPECT_EQ(std::string(e.what()), "lock failed: unable to open: " + (root_ / "missing/dir/file").string());
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Covers three ways out of the root: leading dots, dots after a missing component, and a symlink
// inside the root that points outside.
TEST_F(FileLockTest, PathsStayBelowTheRoot) {
  fs::create_directories(root_ / "inner");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/secret") << "x";
  fs::create_symlink(root_ / "outside", root_ / "inner/link");
  Filesystem f(root_ / "inner");

  // An absolute path is taken below the root.
  FileLock abs = f.open("/abs/file", rwc(), LockState::Exclusive);
  EXPECT_EQ(abs.path(), root_ / "inner/abs/file");
  EXPECT_TRUE(fs::exists(root_ / "inner/abs/file"));

  // rwc asks for creation, so link/new would appear in outside if the link were followed; the
  // check after the loop looks for it.
  for (const char* bad : {"../outside/secret", "a/../../outside/secret", "link/secret", "link/new"}) {
    try {
      (void)f.open(bad, rwc(), LockState::Exclusive);
      FAIL() << "escaped with " << bad;
    } catch (const LindraError& e) {
      EXPECT_TRUE(e.kind() == LindraErrorKind::Io || e.kind() == LindraErrorKind::LockFailed) << bad;
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "outside/new"));
}

// A second exclusive open must wait, not fail, until the first lock goes; shared locks may overlap
// but still keep an exclusive one out.
TEST_F(FileLockTest, ExclusiveLocksExcludeEachOther) {
  Filesystem f(root_);
  auto first = std::make_unique<FileLock>(f.open("x", rwc(), LockState::Exclusive));
  std::atomic<bool> acquired{false};
  std::thread t([&] {
    FileLock second = f.open("x", rwc(), LockState::Exclusive);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load()) << "second lock taken while the first is held";
  first.reset();  // releases the lock
  // Waits at most about 5 seconds, 500 rounds of 10 ms, and stops as soon as the lock is taken.
  for (int i = 0; i < 500 && !acquired.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(acquired.load());
  t.join();

  // Shared locks go together; another process's exclusive attempt fails while they are held.
  FileLock s1 = f.open("x", rwc(), LockState::Shared);
  FileLock s2 = f.open("x", rwc(), LockState::Shared);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // flock ties a lock to the open file description, so the child opens the file anew; the
    // descriptors inherited over fork share the parent's locks.
    int fd = ::open((root_ / "x").c_str(), O_RDONLY);
    // LOCK_NB makes the attempt fail at once instead of leaving the parent stuck in waitpid, and
    // _exit skips the test framework's cleanup in the child.
    _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
