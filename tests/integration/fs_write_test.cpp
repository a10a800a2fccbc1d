// Writes through the mount: what a write takes from the file (set-ID bits, file capability) as the
// kernel does, and what other handles see of it (bytes, size, appends), for every way of opening.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace quorv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;
constexpr gid_t kOtherGroup = 2000;  // the user is not in it

// The tests reach one file by two ways: mnt() goes through the mount, store() to the same relative
// name behind it. Comparing both tells what was really stored from what the mount shows.
class FsWrite : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE and other users";
    QuorvMountOptions o;
    if (!GetParam()) o.opts = {};  // the file system checks permissions itself
    o.prepare_store = [](const fs::path& s) {
      // The chmod that follows is needed because the umask narrows the mode a new directory gets.
      fs::create_directories(s / "pub");
      ::chmod((s / "pub").c_str(), 0777);
    };
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
  }
  fs::path mnt(const std::string& rel) const { return m_->mnt() / "pub" / rel; }
  fs::path store(const std::string& rel) const { return m_->store() / "pub" / rel; }

  // A file of the store with its owner, group and mode, made behind the mount.
  void make(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    const fs::path p = store(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    // The owner is set before the mode, because on Linux a chown takes the set-ID bits from an
    // executable file: a 04755 set first would end as 0755.
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  std::unique_ptr<QuorvMount> m_;
};

// Answers 0 or the errno of the first step that failed; an error of close counts only when the
// write went well. Nothing is created here unless the flags ask for it, so the file must exist
// already.
int write_once(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::write(fd, "x", 1) == 1 ? 0 : errno;
  if (::close(fd) != 0 && !e) e = errno;
  return e;
}

// The mask keeps the set-ID and sticky bits along with the permissions and drops the file type. A
// failed stat answers 0, a mode that none of the cases expects.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_P(FsWrite, WriteClearsSetIdBitsAsTheKernel) {
  // Each case writes one byte and names the mode that must remain. For the user, 06775 becomes
  // 0775; root keeps 06775, since the kernel spares the set-ID bits for a writer with CAP_FSETID.
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    uid_t writer;
    int flags;
    mode_t after;
  } cases[] = {
      {"suid-wronly", kUserGroup, 04755, kUser, O_WRONLY, 0755},
      {"suid-rdwr", kUserGroup, 04755, kUser, O_RDWR, 0755},
      {"suid-append", kUserGroup, 04755, kUser, O_WRONLY | O_APPEND, 0755},
      {"sgid-exec-wronly", kUserGroup, 02775, kUser, O_WRONLY, 0775},
      {"sgid-exec-rdwr", kUserGroup, 02775, kUser, O_RDWR, 0775},
      // Without group execute the bit stays for a member of the file's group and goes for anybody else.
      {"sgid-member", kUserGroup, 02664, kUser, O_WRONLY, 02664},
      {"sgid-stranger-wronly", kOtherGroup, 02666, kUser, O_WRONLY, 0666},
      {"sgid-stranger-rdwr", kOtherGroup, 02666, kUser, O_RDWR, 0666},
      {"both-wronly", kUserGroup, 06775, kUser, O_WRONLY, 0775},
      {"root-wronly", kUserGroup, 06775, 0, O_WRONLY, 06775},
      {"root-rdwr", kUserGroup, 06775, 0, O_RDWR, 06775},
  };
  for (const auto& c : cases) {
    make(c.name, kUser, c.group, c.mode);
    // An ASSERT inside make() returns only from make(), so the loop has to look for the failure
    // itself.
    if (HasFatalFailure()) return;
    const fs::path p = mnt(c.name);
    ASSERT_EQ(mode_of(p), c.mode) << c.name;  // the kernel holds the attributes before the write
    int rc = as_user(c.writer, c.writer == 0 ? 0 : kUserGroup, {}, [&] { return write_once(p, c.flags); });
    ASSERT_EQ(rc, 0) << c.name << ": " << std::strerror(rc);
    EXPECT_EQ(mode_of(store(c.name)), c.after) << c.name << " in the store";
    // The stat before the write may have left the old mode in the kernel's cache; this check fails
    // if the write did not make it stale.
    EXPECT_EQ(mode_of(p), c.after) << c.name << " through the mount";
  }
}

TEST_P(FsWrite, WriteRemovesTheFileCapability) {
  // cap_net_raw=ep, as setcap writes it (revision 2).
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
  // Root is among the writers because, unlike the set-ID bits, the capability goes whoever writes.
  struct Case {
    const char* name;
    uid_t writer;
    int flags;
  } cases[] = {{"user-wronly", kUser, O_WRONLY}, {"root-wronly", 0, O_WRONLY}, {"root-rdwr", 0, O_RDWR}};
  for (const auto& c : cases) {
    make(c.name, kUser, kUserGroup, 0755);
    if (HasFatalFailure()) return;
    const fs::path p = mnt(c.name);
    ASSERT_EQ(::setxattr(p.c_str(), "security.capability", cap, sizeof cap, 0), 0) << c.name << std::strerror(errno);
    // With no buffer and size 0, getxattr answers the length of the value. This proves that the
    // capability was there, so its absence later is the work of the write.
    ASSERT_EQ(::getxattr(p.c_str(), "security.capability", nullptr, 0), static_cast<ssize_t>(sizeof cap));
    int rc = as_user(c.writer, c.writer == 0 ? 0 : kUserGroup, {}, [&] { return write_once(p, c.flags); });
    ASSERT_EQ(rc, 0) << c.name << ": " << std::strerror(rc);
    // Cleared so that the ENODATA below can only come from this getxattr, which tells a missing
    // attribute from any other failure.
    errno = 0;
    EXPECT_EQ(::getxattr(p.c_str(), "security.capability", nullptr, 0), -1) << c.name;
    EXPECT_EQ(errno, ENODATA) << c.name;
  }
}

TEST_P(FsWrite, OpenHandlesSeeWhatAWriteOnlyHandleWrote) {
  const fs::path p = mnt("shared");
  {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, std::string(8192, 'a').data(), 8192), 8192);
    ::close(fd);
  }
  int reader = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char buf[8] = {};
  ASSERT_EQ(::pread(reader, buf, 4, 4096), 4);  // the page is in the kernel's cache now
  EXPECT_EQ(std::string(buf, 4), "aaaa");
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, reader, 0);
  ASSERT_NE(map, MAP_FAILED);
  // Touching the mapping brings the second page in before the write, so the later check is about a
  // page already mapped.
  EXPECT_EQ(static_cast<const char*>(map)[4096], 'a');

  int writer = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The write goes through another handle, at the start of the second page; the reader and the
  // mapping must both show it without being opened or mapped again.
  ASSERT_EQ(::pwrite(writer, "bbbb", 4, 4096), 4);
  ASSERT_EQ(::pread(reader, buf, 4, 4096), 4);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  EXPECT_EQ(std::string(static_cast<const char*>(map) + 4096, 4), "bbbb");
  // Past the end: the size every handle sees grows at once.
  ASSERT_EQ(::pwrite(writer, "cc", 2, 20000), 2);
  struct stat st {};
  ASSERT_EQ(::fstat(reader, &st), 0);
  EXPECT_EQ(st.st_size, 20002);
  // Eight bytes are asked for, but the file ends at 20002, so 6 come back: four zeros of the gap
  // and the two written at 20000.
  ASSERT_EQ(::pread(reader, buf, 8, 19996), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0\0\0cc", 6));
  ::close(writer);
  ::munmap(map, 8192);
  ::close(reader);

  // A new open after the close sees the same.
  const std::string all = read_file(p);
  ASSERT_EQ(all.size(), 20002u);
  EXPECT_EQ(all.substr(4096, 4), "bbbb");
  // The first write ended at 8192 and the last began at 20000; the 11808 bytes between were never
  // written and must read as zeros.
  EXPECT_EQ(all.substr(8192, 20000 - 8192), std::string(20000 - 8192, '\0'));
}

TEST_P(FsWrite, AppendsLandAtTheEndAndStatShowsThem) {
  const fs::path p = mnt("log");
  int a = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // This open has no O_CREAT and relies on the one before it to have made the file.
  int b = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct timespec before {};
  ::clock_gettime(CLOCK_REALTIME, &before);
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    // The handles take turns, so each one's own offset falls behind the other's writes and only
    // O_APPEND puts the line at the end. Every line has 7 bytes: the size is 7 after the first, 14
    // after the second and 42 at the end.
    ASSERT_EQ(::write(i % 2 ? b : a, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    expected += line;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before.tv_sec);
  ::close(a);
  ::close(b);
  EXPECT_EQ(read_file(p), expected);
  EXPECT_EQ(read_file(store("log")), expected);

  // O_TRUNC with a write-only open starts over.
  int t = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(t, 0);
  ASSERT_EQ(::write(t, "new", 3), 3);
  ::close(t);
  // Only these three bytes may remain of the 42 that were there, so the truncation must have taken
  // effect before the write.
  EXPECT_EQ(read_file(p), "new");
}

INSTANTIATE_TEST_SUITE_P(Permissions, FsWrite, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "kernel" : "dac"; });

}  // namespace
}  // namespace quorv::test
