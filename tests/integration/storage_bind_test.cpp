// `quorv storage init` and `quorv storage bind` on a loop device: the store is mounted with nogc and its bind
// lock file is written in the hidden area; a link at the lock file's place is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::test::ProgramResult;

// The length is given because the first byte is NUL: built from the pointer alone, the string
// would be empty.
const std::string kLockContent("\x00\x00\x01LOCK\x08\x08", 9);

using quorv::test::read_file;

ProgramResult quorv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{fs::path(quorv::test::stage_dir()) / "bin/quorv"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorv::test::run_program(argv, 120);
}

TEST(StorageBind, InitThenBindMountsTheStoreAndWritesTheLock) {
  quorv::test::LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  auto init = quorv({"storage", "init", dev.device()});
  ASSERT_EQ(init.status, 0) << init.err;

  // The cases share one device and run in this order. The last one relies on the hidden directory
  // left by the earlier ones, since it puts a link there without creating the directory.
  struct Case {
    const char* name;
    // Prepares the hidden area of the store (mounted at the given directory) before the bind.
    std::function<void(const fs::path&)> prepare;
    int status;
    std::function<void(const fs::path& lock)> check;
  } cases[] = {
      {"fresh store", [](const fs::path&) {}, 0,
       [](const fs::path& lock) {
         EXPECT_EQ(read_file(lock), kLockContent);
         struct stat st {};
         ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"an older, longer lock file",
       [](const fs::path& root) {
         fs::create_directories(root / ".__.quorv.");
         std::ofstream(root / ".__.quorv./bind..lock") << std::string(20, 'z');
         fs::permissions(root / ".__.quorv./bind..lock", fs::perms(0644));
       },
       0,
       [](const fs::path& lock) {
         // The lock is written over the old bytes without truncating the file: 9 of the 20 bytes
         // are replaced and 11 stay. The mode still goes from 0644 to 0600.
         EXPECT_EQ(read_file(lock), kLockContent + std::string(11, 'z'));
         struct stat st {};
         ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"a link in place of the lock file",
       [](const fs::path& root) {
         fs::remove(root / ".__.quorv./bind..lock");
         fs::create_symlink("/etc/hostname", root / ".__.quorv./bind..lock");
       },
       1,
       [](const fs::path& lock) {
         // A refusal must leave the link itself in place and write nothing through it to its
         // target.
         EXPECT_TRUE(fs::is_symlink(lock));
         EXPECT_NE(read_file("/etc/hostname").substr(0, 9), kLockContent);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This mount just sets up the hidden area and is undone before the bind, so the command below
    // has to mount the store itself.
    const std::string prep = dev.mount("nogc");
    ASSERT_FALSE(prep.empty());
    c.prepare(prep);
    dev.unmount(prep);

    char tmpl[] = "/tmp/quorv-i14-bind-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path mnt = tmpl;
    auto r = quorv({"storage", "bind", dev.device(), mnt.string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    // This holds for the refused case too, where the status is 1. The check needs it, as it looks
    // at the lock file through this mount.
    EXPECT_TRUE(quorv::test::is_mounted(mnt)) << "the store stays mounted after the command";
    c.check(mnt / ".__.quorv./bind..lock");
    // The unmount comes first because a directory in use as a mount point cannot be removed.
    dev.unmount(mnt.string());
    fs::remove(mnt);
  }
}

}  // namespace
