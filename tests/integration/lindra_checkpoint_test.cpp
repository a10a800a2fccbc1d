// The user-space lindra end to end: checkpoints of a changing tree, their listing, a snapshot mounted
// read-only beside the live file system, and everything still there after unmounting and mounting again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "lindra-utils/lib/lindra.h"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/lindra_tree.hpp"

namespace {

using quorv::test::LindraDevice;
using quorv::test::picture_of;
using quorv::test::TreePicture;

// ASSERT_TRUE returns from this helper only, so a failed write marks the test failed but does not
// stop the caller's remaining steps.
void write_file(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// The bytes repeat every 251 positions, a length that shares no factor with power-of-two block
// sizes, so data read from the wrong block shows up as a mismatch. With seed 'b' (98) the first
// offsets added are 0, 131 and 262 % 251 = 11.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 131) % 251);
  return s;
}

struct Row {
  std::uint64_t blocks = 0;
  std::uint64_t inodes = 0;
  std::string mode;
};

// Parses `tarvo -a` output: CNO DATE TIME MODE FLG BLKCNT ICNT.
std::map<std::uint64_t, Row> listing(const LindraDevice& dev) {
  auto res = dev.tool("bin/tarvo", {"-a", dev.device()});
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void;
  // after a failed run the caller gets whatever rows could be parsed.
  EXPECT_EQ(res.status, 0) << res.err;
  std::map<std::uint64_t, Row> rows;
  std::istringstream in(res.out);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::uint64_t cno;
    std::string date, time, flg;
    Row r;
    // A line that does not yield all seven columns is skipped, so callers check that a number is
    // present before they rely on its row. The map orders rows by checkpoint number, which makes
    // the last one the newest.
    if (ls >> cno >> date >> time >> r.mode >> flg >> r.blocks >> r.inodes) rows[cno] = r;
  }
  return rows;
}

TEST(LindradCheckpoints, SnapshotBesideLiveAndAfterRemount) {
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  std::string live = dev.mount("nogc");
  // An empty path has to stop the test here: live + "/a.txt" would otherwise name a file in the
  // host's root directory.
  ASSERT_FALSE(live.empty());

  // The super block passes the library's reader.
  lindra* raw = lindra_open(dev.device().c_str(), nullptr, LINDRA_OPEN_RAW);
  ASSERT_NE(raw, nullptr) << std::strerror(errno);
  EXPECT_EQ(lindra_get_sb(raw)->s_magic, LINDRA_SUPER_MAGIC);
  lindra_close(raw);

  // What "large" must hold, kept beside the file system.
  std::string large;
  // The steps depend on their order, since each edits what the earlier ones left. Every change to
  // the file "large" is repeated on the string, which gives an expected content that never passed
  // through the file system.
  const std::vector<std::function<void()>> steps = {
      [&] {
        write_file(live + "/a.txt", "alpha\n");
        std::filesystem::create_directory(live + "/sub");
        write_file(live + "/sub/b.bin", pattern(100000, 'b'));
        large = pattern((7 << 19) + 123, 'l');  // 3.5 MiB and a little
        write_file(live + "/large", large);
      },
      [&] {
        write_file(live + "/a.txt", "more alpha\n", true);
        std::filesystem::rename(live + "/sub/b.bin", live + "/sub/c.bin");
        std::filesystem::create_symlink("a.txt", live + "/link");
        std::filesystem::create_hard_link(live + "/a.txt", live + "/sub/a-again");
        // A few bytes across the boundary of two pieces, and more at the end.
        std::fstream f(live + "/large", std::ios::in | std::ios::out | std::ios::binary);
        // Offset 2097147: five of the ten bytes land before the 2 MiB mark and five after it.
        f.seekp((2 << 20) - 5);
        f << "0123456789";
        // Closing flushes the overwrite before a second stream appends to the same file.
        f.close();
        write_file(live + "/large", "tail", true);
        large.replace((2 << 20) - 5, 10, "0123456789");
        large += "tail";
      },
      [&] {
        std::filesystem::remove(live + "/sub/a-again");
        std::filesystem::remove(live + "/link");
        write_file(live + "/big.bin", pattern(1 << 20, 'g'));
        ::chmod((live + "/a.txt").c_str(), 0600);
        ::truncate((live + "/large").c_str(), (3 << 19) + 7);
        // The cut at 1572871 bytes drops both the overwrite around 2 MiB and the tail.
        large.resize((3 << 19) + 7);
      },
      [&] {
        ::truncate((live + "/sub/c.bin").c_str(), 5000);
        std::filesystem::remove(live + "/big.bin");
        std::filesystem::create_directories(live + "/x/y/z");
        write_file(live + "/x/y/z/deep", "deep");
        ::truncate((live + "/large").c_str(), 3 << 20);  // grows with zeros
        // Bytes 1572871 to 3145727 must now read as zero, including the range around 2 MiB that
        // held data before the cut.
        large.resize(3 << 20, '\0');
      },
  };
  std::map<std::uint64_t, TreePicture> expected;
  // Checkpoint 1 exists before the first step and serves as the baseline below, so the first sync
  // has to return a higher number.
  std::uint64_t last = 1;
  for (const auto& step : steps) {
    step();
    std::uint64_t cno = quorv::test::sync_now(dev.device());
    ASSERT_GT(cno, last);
    last = cno;
    // Nothing writes between the sync and this picture, so it shows what the checkpoint holds.
    expected[cno] = picture_of(live);
    ASSERT_EQ(expected[cno]["large"].content, large) << "after checkpoint " << cno;
  }

  auto rows = listing(dev);
  ASSERT_TRUE(rows.count(1));
  // This comes before the lookups by operator[], which would quietly insert a zeroed row for a
  // missing checkpoint.
  for (const auto& [cno, pic] : expected) ASSERT_TRUE(rows.count(cno)) << "checkpoint " << cno << " not listed";
  std::vector<std::uint64_t> cnos;
  // Numbers rose with each step, so the map's order is the step order: cnos[0] follows the first
  // step and cnos[3] the fourth.
  for (const auto& [cno, pic] : expected) cnos.push_back(cno);
  // Blocks count every kept version, so they only grow; inodes follow the tree.
  for (std::size_t i = 1; i < cnos.size(); ++i) EXPECT_GE(rows[cnos[i]].blocks, rows[cnos[i - 1]].blocks);
  EXPECT_GT(rows[cnos[2]].blocks, rows[cnos[1]].blocks);  // 1 MiB written
  EXPECT_GT(rows[cnos[0]].inodes, rows[1].inodes);
  // The fourth step removes one file but adds three directories and a file.
  EXPECT_NE(rows[cnos[3]].inodes, rows[cnos[2]].inodes);
  for (std::uint64_t cno : cnos) {
    std::size_t files = expected[cno].size() + 1;  // and the root
    EXPECT_EQ(
        rows[cno].inodes, files -
                              [&] {  // hard links are one inode
                                std::size_t extra = 0;
                                for (const auto& [p, e] : expected[cno])
                                  if (S_ISREG(e.mode) && e.nlink > 1) ++extra;
                                // Both names of a linked pair are counted, hence the halving; this
                                // holds only while no file has more than two names. After the
                                // second step a.txt and sub/a-again give 2 / 2 = 1 inode to
                                // subtract.
                                return extra / 2;
                              }())
        << "checkpoint " << cno;
  }

  // A snapshot mounted read-only beside the live file system holds the tree as it was.
  const std::uint64_t snap = cnos[1];
  // The second checkpoint still has the symlink, the extra hard link and the longer "large", all
  // gone from the live tree by now, so showing the live state by mistake would fail the
  // comparison.
  auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), std::to_string(snap)});
  ASSERT_EQ(chcp.status, 0) << chcp.err;
  std::string ro = dev.mount("cp=" + std::to_string(snap) + ",ro");
  ASSERT_FALSE(ro.empty());
  EXPECT_EQ(picture_of(ro), expected[snap]);
  EXPECT_EQ(listing(dev)[snap].mode, "ss");

  struct Write {
    const char* what;
    std::function<int()> call;
  };
  // The calls hold ro by reference and must run before it is assigned again. New names are absent
  // and the others exist in the snapshot, so ENOENT or EEXIST cannot stand in for the expected
  // error.
  const std::vector<Write> writes = {
      {"create", [&] { return ::open((ro + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"open for writing", [&] { return ::open((ro + "/a.txt").c_str(), O_WRONLY); }},
      {"mkdir", [&] { return ::mkdir((ro + "/d").c_str(), 0755); }},
      {"unlink", [&] { return ::unlink((ro + "/a.txt").c_str()); }},
      {"rename", [&] { return ::rename((ro + "/a.txt").c_str(), (ro + "/b.txt").c_str()); }},
      {"chmod", [&] { return ::chmod((ro + "/a.txt").c_str(), 0777); }},
      {"truncate", [&] { return ::truncate((ro + "/a.txt").c_str(), 0); }},
  };
  for (const auto& w : writes) {
    // Cleared so that EROFS left by the previous call cannot satisfy the check.
    errno = 0;
    int rc = w.call();
    if (rc >= 0) ::close(rc);
    EXPECT_EQ(rc, -1) << w.what;
    EXPECT_EQ(errno, EROFS) << w.what;
  }
  // The live file system goes on meanwhile.
  write_file(live + "/after-snapshot", "live");
  // The sync comes before the picture and the listing, so the last file is covered by a checkpoint
  // and both describe the state that the remount must bring back.
  const std::uint64_t final_cno = quorv::test::sync_now(dev.device());
  TreePicture final_tree = picture_of(live);
  auto before = listing(dev);

  dev.unmount(ro);
  dev.unmount(live);
  live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(picture_of(live), final_tree);
  auto after = listing(dev);
  // Equal sizes plus the lookup of each earlier number show that unmounting and mounting neither
  // added nor dropped a checkpoint.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [cno, row] : before) {
    ASSERT_TRUE(after.count(cno)) << cno;
    EXPECT_EQ(after[cno].blocks, row.blocks) << cno;
    EXPECT_EQ(after[cno].inodes, row.inodes) << cno;
    // The mode has to survive too: the row of snap must still say "ss".
    EXPECT_EQ(after[cno].mode, row.mode) << cno;
  }
  EXPECT_EQ(after.rbegin()->first, final_cno);
  // And the snapshot still mounts with its content.
  ro = dev.mount("cp=" + std::to_string(snap) + ",ro");
  ASSERT_FALSE(ro.empty());
  EXPECT_EQ(picture_of(ro), expected[snap]);
}

}  // namespace
