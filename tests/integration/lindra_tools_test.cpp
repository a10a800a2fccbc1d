// mkfs.lindra and mount.lindra refusing what would hurt: a directory that is already a mount point, a
// device that holds another file system or is in use; a refused mkfs leaves nothing behind.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/integration/support/lindra_fixture.hpp"

namespace {

using quorv::test::LindraDevice;
using quorv::test::run_program;

std::set<std::string> data_root_entries() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(quorv::test::lindra_data_root()))
    out.insert(e.path().filename().string());
  return out;
}

TEST(LindraTools, MountRefusesADirectoryThatIsAMountPoint) {
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  std::string live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  std::ofstream(live + "/f") << "x";
  auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), "1"});
  ASSERT_EQ(chcp.status, 0) << chcp.err;
  std::string snap = dev.mount("cp=1,ro");
  ASSERT_FALSE(snap.empty());
  for (const std::string& opts : {"cp=1,ro", "nogc"}) {
    for (const std::string& dir : {snap, live}) {
      auto res = dev.tool("sbin/mount.lindra", {"-o", opts, dev.device(), dir});
      EXPECT_NE(res.status, 0) << opts << " on " << dir;
      EXPECT_NE(res.err.find("already"), std::string::npos) << res.err;
    }
  }
  // Both mounts still serve what they served.
  EXPECT_TRUE(std::filesystem::exists(live + "/f"));
  EXPECT_FALSE(std::filesystem::exists(snap + "/f"));
}

TEST(LindraTools, MkfsRefusesOtherFileSystemsAndDevicesInUse) {
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  const std::string old_data = dev.data_dir();
  {
    // Nothing of lindra left on the device, then an ext4 file system.
    int fd = ::open(dev.device().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string zeros(1 << 20, '\0');
    struct stat st {};
    ASSERT_EQ(::stat(dev.image().c_str(), &st), 0);
    for (off_t at = 0; at < st.st_size; at += static_cast<off_t>(zeros.size()))
      ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), at), static_cast<ssize_t>(zeros.size()));
    ::fsync(fd);
    ::close(fd);
    std::filesystem::remove_all(old_data);
  }
  auto ext4 = run_program({"/sbin/mkfs.ext4", "-q", "-F", dev.device()});
  ASSERT_EQ(ext4.status, 0) << ext4.err;
  const auto before = data_root_entries();

  auto res = dev.tool("sbin/mkfs.lindra", {"-q", dev.device()});
  EXPECT_NE(res.status, 0);
  EXPECT_NE(res.err.find("ext4"), std::string::npos) << res.err;
  EXPECT_EQ(data_root_entries(), before);

  // Mounted elsewhere: refused even with -f, and nothing is left behind.
  char tmpl[] = "/tmp/lindra18-ext4-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ASSERT_EQ(::mount(dev.device().c_str(), tmpl, "ext4", 0, nullptr), 0) << std::strerror(errno);
  res = dev.tool("sbin/mkfs.lindra", {"-q", "-f", dev.device()});
  EXPECT_NE(res.status, 0);
  EXPECT_NE(res.err.find("in use"), std::string::npos) << res.err;
  EXPECT_EQ(data_root_entries(), before);
  ASSERT_EQ(::umount(tmpl), 0);
  ::rmdir(tmpl);

  // With -f it formats over the other file system.
  res = dev.tool("sbin/mkfs.lindra", {"-q", "-f", dev.device()});
  ASSERT_EQ(res.status, 0) << res.err;
  std::string live = dev.mount("nogc");
  EXPECT_FALSE(live.empty());
}

}  // namespace
