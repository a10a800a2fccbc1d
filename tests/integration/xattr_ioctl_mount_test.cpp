// Extended attributes and the file system's ioctl commands through a real mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/integration/support/quorv_mount.hpp"

namespace {

namespace fs = std::filesystem;

// The temporary stream is flushed and closed when the statement ends, so the text is written
// before the next call. An existing file is truncated, and a failed open is not reported.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// getxattr(2) answer: the return value and errno.
struct Got {
  // Byte count on success, -1 on failure.
  ssize_t rc;
  // Stays 0 on success, so a test can compare it without looking at rc first.
  int err;
  std::string data;
};
// A size of 0 passes a null buffer and asks only for the length, so data stays empty. errno is
// saved right after the call, before the string work can change it.
Got get(const fs::path& p, const char* name, std::size_t size) {
  std::string buf(size, '\0');
  errno = 0;
  ssize_t rc = ::getxattr(p.c_str(), name, size ? buf.data() : nullptr, size);
  int err = errno;
  // Drops the unused tail: a 5-byte value read with size 16 gives a 5-byte string, not one padded
  // with zeros.
  if (rc > 0 && size) buf.resize(static_cast<std::size_t>(rc));
  return {rc, rc < 0 ? err : 0, rc > 0 && size ? buf : std::string()};
}
// Works like get, but the data is a run of names, each ending in a NUL that counts towards rc.
Got list(const fs::path& p, std::size_t size) {
  std::string buf(size, '\0');
  errno = 0;
  ssize_t rc = ::listxattr(p.c_str(), size ? buf.data() : nullptr, size);
  int err = errno;
  if (rc >= 0 && size) buf.resize(static_cast<std::size_t>(rc));
  return {rc, rc < 0 ? err : 0, rc >= 0 && size ? buf : std::string()};
}
// Returns 0 or the errno. The value goes by length, so no terminating NUL is stored, and flags of
// 0 create or replace.
int set(const fs::path& p, const char* name, const std::string& value, int flags = 0) {
  return ::setxattr(p.c_str(), name, value.data(), value.size(), flags) == 0 ? 0 : errno;
}

// A path is busy while the task its last close started runs (and that close reaches the file system
// only after close() returned): retry rename and unlink while they answer EBUSY, boundedly.
template <class Fn>
int unless_busy(Fn fn) {
  // 600 tries 50 ms apart give about 30 seconds before the last attempt. fn must leave errno from
  // its own failing call, because any error other than EBUSY ends the loop at once.
  for (int i = 0; i < 600; ++i) {
    int rc = fn();
    if (rc == 0 || errno != EBUSY) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fn();
}

// Each test gets a fixture object of its own, hence a separate mount. A fatal failure in SetUp
// keeps the test body from running.
class XattrMount : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_.mounted()) << m_.error(); }
  quorv::test::QuorvMount m_;
};

TEST_F(XattrMount, SetGetListRemoveWithBufferSizes) {
  const fs::path f = m_.mnt() / "a.txt";
  touch(f);
  EXPECT_EQ(list(f, 0).rc, 0) << "no attributes: the empty list";
  EXPECT_EQ(get(f, "user.k", 0).err, ENODATA);

  ASSERT_EQ(set(f, "user.k", "12345"), 0);
  ASSERT_EQ(set(f, "user.bb", "v"), 0);
  struct Case {
    std::size_t size;
    ssize_t rc;
    int err;
    std::string data;
  };
  // The value has 5 bytes: size 0 only reports that, 3 is too small, 5 fits exactly, and 16 must
  // still report 5.
  const Case get_cases[] = {{0, 5, 0, ""}, {3, -1, ERANGE, ""}, {5, 5, 0, "12345"}, {16, 5, 0, "12345"}};
  for (const auto& c : get_cases) {
    Got g = get(f, "user.k", c.size);
    EXPECT_EQ(g.rc, c.rc) << c.size;
    EXPECT_EQ(g.err, c.err) << c.size;
    EXPECT_EQ(g.data, c.data) << c.size;
  }
  // "user.bb\0user.k\0" is 15 bytes, in either order.
  EXPECT_EQ(list(f, 0).rc, 15);
  // One byte short of the 8 + 7 needed must fail outright rather than return a partial list.
  EXPECT_EQ(list(f, 14).err, ERANGE);
  Got l = list(f, 15);
  ASSERT_EQ(l.rc, 15);
  EXPECT_TRUE(l.data == std::string("user.bb\0user.k\0", 15) || l.data == std::string("user.k\0user.bb\0", 15))
      << l.data;

  EXPECT_EQ(::removexattr(f.c_str(), "user.k"), 0);
  EXPECT_EQ(get(f, "user.k", 0).err, ENODATA);
  EXPECT_EQ(::removexattr(f.c_str(), "user.k"), -1);
  EXPECT_EQ(errno, ENODATA);
  // Only "user.bb" and its NUL remain, 7 + 1 bytes.
  EXPECT_EQ(list(f, 0).rc, 8);
}

TEST_F(XattrMount, CreateAndReplaceFlagsAndDirectories) {
  const fs::path f = m_.mnt() / "f";
  touch(f);
  EXPECT_EQ(set(f, "user.k", "v", XATTR_REPLACE), ENODATA);
  EXPECT_EQ(set(f, "user.k", "v", XATTR_CREATE), 0);
  EXPECT_EQ(set(f, "user.k", "w", XATTR_CREATE), EEXIST);
  EXPECT_EQ(set(f, "user.k", "w", XATTR_REPLACE), 0);
  EXPECT_EQ(get(f, "user.k", 8).data, "w");

  fs::create_directory(m_.mnt() / "d");
  EXPECT_EQ(set(m_.mnt() / "d", "user.dir", "yes"), 0) << "directories carry attributes too";
  EXPECT_EQ(get(m_.mnt() / "d", "user.dir", 8).data, "yes");
  // The store's own attributes are never touched.
  EXPECT_LT(::getxattr((m_.store() / "f").c_str(), "user.k", nullptr, 0), 0);
}

TEST_F(XattrMount, AttributesFollowARenameAndGoWithAnUnlink) {
  const fs::path a = m_.mnt() / "a", b = m_.mnt() / "b";
  touch(a);
  ASSERT_EQ(set(a, "user.k", "moved"), 0);
  ASSERT_EQ(unless_busy([&] { return ::rename(a.c_str(), b.c_str()); }), 0) << std::strerror(errno);
  EXPECT_EQ(get(b, "user.k", 16).data, "moved");
  touch(a);
  EXPECT_EQ(get(a, "user.k", 0).err, ENODATA) << "a new file at the old name starts without attributes";

  // The file at b got its attribute through the rename, so recreating the name shows whether
  // anything stayed behind under that path.
  ASSERT_EQ(unless_busy([&] { return ::unlink(b.c_str()); }), 0) << std::strerror(errno);
  touch(b);
  EXPECT_EQ(get(b, "user.k", 0).err, ENODATA) << "a deleted file's attributes are gone";

  fs::create_directories(m_.mnt() / "dir/sub");
  touch(m_.mnt() / "dir/sub/x");
  ASSERT_EQ(set(m_.mnt() / "dir/sub/x", "user.k", "deep"), 0);
  // The attribute sits on a file two levels below the renamed directory, so this checks that
  // attributes of descendants follow as well.
  ASSERT_EQ(unless_busy([&] { return ::rename((m_.mnt() / "dir").c_str(), (m_.mnt() / "dir2").c_str()); }), 0)
      << std::strerror(errno);
  EXPECT_EQ(get(m_.mnt() / "dir2/sub/x", "user.k", 16).data, "deep");
}

TEST(XattrRemount, AttributesSurviveARemount) {
  fs::path saved;
  {
    // The inner scope ends the first mount's lifetime before the second one is built; only the
    // copied store links them.
    quorv::test::QuorvMount m;
    ASSERT_TRUE(m.mounted()) << m.error();
    fs::create_directory(m.mnt() / "d");
    touch(m.mnt() / "d/f");
    ASSERT_EQ(set(m.mnt() / "d/f", "user.k", "kept"), 0);
    ASSERT_EQ(set(m.mnt() / "d", "user.dir", "kept too"), 0);
    // Unmounting comes before the copy, so the store is copied with the file system no longer
    // mounted on it.
    ASSERT_TRUE(m.unmount());
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/quorv-xattr-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    saved = tmpl;
    fs::copy(m.store(), saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  quorv::test::QuorvMountOptions o;
  // saved is captured by reference and must stay alive and unchanged until the mount built from
  // these options has run the callback.
  o.prepare_store = [&](const fs::path& store) {
    fs::copy(saved, store,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
  };
  quorv::test::QuorvMount m(o);
  ASSERT_TRUE(m.mounted()) << m.error();
  EXPECT_EQ(get(m.mnt() / "d/f", "user.k", 16).data, "kept");
  EXPECT_EQ(get(m.mnt() / "d", "user.dir", 16).data, "kept too");
  std::error_code ec;
  fs::remove_all(saved, ec);
}

// ioctl commands: the numbers carry the buffer size the kernel copies.
constexpr unsigned long kInfo = 0x8008B501;    // read, 8 bytes
// Bits 16 to 29 hold the size and the top bit means read: 0x8004 is a read of 4 bytes, while the
// low half, B501, stays the same.
constexpr unsigned long kInfo4 = 0x8004B501;   // the same number with a 4-byte buffer
constexpr unsigned long kInfo16 = 0x8010B501;  // ... and with a 16-byte buffer
// The size field 0x088 is 136.
constexpr unsigned long kStats = 0x8088B504;   // read, 136 bytes

class IoctlMount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_.mounted()) << m_.error();
    touch(m_.mnt() / "file");
  }
  quorv::test::QuorvMount m_;
};

TEST_F(IoctlMount, InformationRecordIntoBuffersOfEachSize) {
  // The empty name yields the mount root, so every command is tried on a directory and on a
  // regular file.
  for (const char* name : {"", "file"}) {
    const fs::path p = m_.mnt() / name;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    struct Case {
      unsigned long cmd;
      int rc;
      int err;
      std::string want;  // the 16-byte buffer afterwards
    };
    // A nonzero fill makes even a written zero byte visible.
    const std::string untouched(16, '\xAA');
    // Only the first command succeeds, changing 8 bytes and leaving the other 8. The explicit
    // length of 8 keeps the zeros that a plain C string would lose.
    const Case cases[] = {
        {kInfo, 0, 0, std::string("\x02\0\0\0\0\0\0\0", 8) + std::string(8, '\xAA')},
        {kInfo4, -1, EINVAL, untouched},
        {kInfo16, -1, EINVAL, untouched},
        {0xB501, -1, EINVAL, untouched},
        {0xB502, -1, EIO, untouched},
        {0xB503, -1, EIO, untouched},
    };
    for (const auto& c : cases) {
      // A fresh buffer for each case keeps one command's output from showing up in the next
      // comparison.
      std::string buf(16, '\xAA');
      errno = 0;
      int rc = ::ioctl(fd, c.cmd, buf.data());
      EXPECT_EQ(rc, c.rc) << std::hex << c.cmd << " on " << p;
      if (c.rc < 0) {
        EXPECT_EQ(errno, c.err) << std::hex << c.cmd;
      }
      EXPECT_EQ(buf, c.want) << std::hex << c.cmd << " on " << p;
    }
    ::close(fd);
  }
}

TEST_F(IoctlMount, StatisticsRecordIsTheEncodedZeroRecordAndNothingMore) {
  int fd = ::open(m_.mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 256 bytes exceed the command's 136, so a write past the declared size would show too.
  std::string buf(256, '\xAA');
  ASSERT_EQ(::ioctl(fd, kStats, buf.data()), 0) << std::strerror(errno);
  ::close(fd);
  // memory_point, six doubles and two empty maps: 72 zero bytes; the rest of the buffer is untouched.
  EXPECT_EQ(buf.substr(0, 72), std::string(72, '\0'));
  // These 184 bytes include the 64 between the 72-byte record and the command's 136-byte size, so
  // unused room inside that size must also stay as it was.
  EXPECT_EQ(buf.substr(72), std::string(256 - 72, '\xAA'));
}

}  // namespace
