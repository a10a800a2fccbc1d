// Mount lookup over crafted mount tables, option matching, line splitting and field decoding.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lindra-utils/lib/lindra_internal.h"

namespace fs = std::filesystem;

namespace {

struct Handle {
  struct lindra l {};
  Handle() {
    // Descriptors are -1 because the lookup needs no open device or mount.
    l.n_devfd = -1;
    l.n_iocfd = -1;
    l.n_mincno = 1;
  }
  ~Handle() {
    free(l.n_dev);
    free(l.n_ioc);
  }
};

class MountLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/lindra-mounts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolved once, so that the paths built from root_ contain no link even where /tmp is one.
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "mnt/a");
    fs::create_directories(root_ / "mnt/with space");
    fs::create_directories(root_ / "dev");
    std::ofstream(root_ / "dev/sdz1").put('x');
    std::ofstream(root_ / "dev/sdz2").put('x');
    // Resolves to sdz1, which lets a lookup by the link's name find the line that names sdz1.
    fs::create_symlink(root_ / "dev/sdz1", root_ / "dev/by-label");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call overwrites the same file, so a test has one table at a time. The stream is closed on
  // return, which flushes the lines before the caller reads them.
  std::string table(const std::vector<std::string>& lines) {
    fs::path p = root_ / "mounts";
    std::ofstream out(p, std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
    return p.string();
  }

  // "dev|dir" of the match, or "errno:<n>".
  std::string find(const std::string& tablepath, const char* dev, const char* dir, const char* opt) {
    Handle h;
    errno = 0;
    if (lindra_find_fs_in(&h.l, tablepath.c_str(), dev, dir, opt) < 0) return "errno:" + std::to_string(errno);
    return std::string(h.l.n_dev) + "|" + h.l.n_ioc;
  }

  fs::path root_;
};

TEST_F(MountLookupTest, MatchesTypeDeviceDirectoryAndOption) {
  const std::string r = root_.string();
  const std::string dev1 = r + "/dev/sdz1", dev2 = r + "/dev/sdz2", mnt = r + "/mnt/a";
  // The ext4, rwx and ro lines come before the last one, so a lookup of sdz1 with rw has to pass
  // over near matches. The lines with two fields and with none must be skipped without ending the
  // scan.
  const std::string t = table({
      dev1 + " " + r + "/mnt/other ext4 rw,relatime 0 0",
      dev2 + " " + mnt + " fuse.lindra rwx,noatime 0 0",
      dev1 + " " + mnt + " lindra ro,noatime 0 0",
      dev2 + " " + r + "/mnt/with\\040space fuse.lindra rw,nosuid,allow_other 0 0",
      "short line",
      "",
      dev1 + " " + mnt + " lindra noatime,rw 0 0",
  });
  struct Case {
    const char* name;
    std::string dev;
    std::string dir;
    const char* opt;
    std::string expected;
  } cases[] = {
      {"device, rw", dev1, "", "rw", dev1 + "|" + mnt},
      {"device, ro", dev1, "", "ro", dev1 + "|" + mnt},
      {"device through a link", r + "/dev/by-label", "", "rw", dev1 + "|" + mnt},
      {"directory spelled differently", "", r + "/mnt/./a/", "rw", dev1 + "|" + mnt},
      {"rwx is not rw", dev2, mnt, "rw", "errno:" + std::to_string(ENOENT)},
      {"fuse.lindra and an escaped space", "", r + "/mnt/with space", "rw", dev2 + "|" + r + "/mnt/with space"},
      {"other file-system types are skipped", "", r + "/mnt/other", "rw", "errno:" + std::to_string(ENOENT)},
      {"no match", r + "/dev/none", "", "rw", "errno:" + std::to_string(ENOENT)},
  };
  // An empty dev or dir in a case becomes a null pointer, which leaves that field unchecked.
  for (const auto& c : cases) {
    EXPECT_EQ(find(t, c.dev.empty() ? nullptr : c.dev.c_str(), c.dir.empty() ? nullptr : c.dir.c_str(), c.opt),
              c.expected)
        << c.name;
  }
}

TEST_F(MountLookupTest, LongLinesAndMissingTable) {
  const std::string r = root_.string();
  std::string longopts = "rw";
  // The options come to 10892 characters, 2 for rw and 10890 for the rest, so the line must be
  // read whole for x1999, the last one, to be found.
  for (int i = 0; i < 2000; ++i) longopts += ",x" + std::to_string(i);
  const std::string t = table({r + "/dev/sdz1 " + r + "/mnt/a lindra " + longopts + " 0 0"});
  EXPECT_EQ(find(t, nullptr, (r + "/mnt/a").c_str(), "x1999"), r + "/dev/sdz1|" + r + "/mnt/a");
  EXPECT_EQ(find(r + "/no-such-table", nullptr, nullptr, "rw"), "errno:" + std::to_string(ENOENT));
}

TEST_F(MountLookupTest, LaterMatchReplacesEarlierStrings) {
  // A handle that already holds a device and directory (raw open, then a mode) gets them replaced.
  const std::string r = root_.string();
  const std::string t = table({r + "/dev/sdz1 " + r + "/mnt/a lindra rw 0 0"});
  Handle h;
  ASSERT_EQ(lindra_find_fs_in(&h.l, t.c_str(), nullptr, nullptr, "rw"), 0);
  // The second lookup frees the strings of the first, and the handle's destructor frees the second
  // pair.
  ASSERT_EQ(lindra_find_fs_in(&h.l, t.c_str(), nullptr, nullptr, "rw"), 0);
  EXPECT_STREQ(h.l.n_ioc, (r + "/mnt/a").c_str());
}

TEST(MountOptions, HasMntoptMatchesWholeOptions) {
  struct Case {
    const char* opts;
    const char* opt;
    // Empty options, from a doubled or trailing comma or an empty list, have length 0 and match
    // nothing here.
    int expected;
  } cases[] = {
      {"rw,noatime", "rw", 1}, {"noatime,rw", "rw", 1}, {"rwx,noatime", "rw", 0}, {"rw", "rwx", 0},
      {"ro", "rw", 0},         {"", "rw", 0},           {"a,,rw", "rw", 1},       {"nogc,rw,", "rw", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_mntopt(c.opts, c.opt), c.expected) << c.opts << " / " << c.opt;
  }
}

TEST(MountOptions, TokenizeAndUnescape) {
  char line[] = "  /dev/x\t/mnt/a\\040b  lindra rw 0 0 extra\n";
  char* tokens[6];
  // Six tokens fill the array, so the seventh word is left unread and tokens[5] is the second 0.
  ASSERT_EQ(tokenize(line, tokens, 6), 6);
  EXPECT_STREQ(tokens[0], "/dev/x");
  EXPECT_STREQ(tokens[5], "0");
  lindra_mnt_unescape(tokens[1]);
  EXPECT_STREQ(tokens[1], "/mnt/a b");

  char shortline[] = "a b";
  EXPECT_EQ(tokenize(shortline, tokens, 6), 2);

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a\\011b", "a\tb"}, {"a\\134b", "a\\b"}, {"a\\04", "a\\04"}, {"a\\8xx", "a\\8xx"}, {"\\", "\\"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    lindra_mnt_unescape(s.data());
    // Compared through c_str, because decoding shortens the text up to its null byte but not the
    // string's size.
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST(MountOptions, LindraTypes) {
  EXPECT_TRUE(lindra_is_lindra_fstype("lindra"));
  EXPECT_TRUE(lindra_is_lindra_fstype("fuse.lindra"));
  for (const char* t : {"fuse", "lindra2", "fuse.lindrad", "ext4", ""}) {
    EXPECT_FALSE(lindra_is_lindra_fstype(t)) << t;
  }
  EXPECT_FALSE(lindra_is_lindra_fstype(nullptr));
}

}  // namespace
