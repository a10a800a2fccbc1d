// A damaged lindra.db keeps what is not damaged reachable. One damaged row (an entry, an inode, a
// piece, a checkpoint record, or a row that holds together but cannot be true) affects only what it
// describes: the store still mounts with one line from mount.lindra naming the damage, the damaged
// directory or file answers EIO and is named in lindrad.log, tarvo lists every checkpoint, chcp works,
// every checkpoint mounts with cp=N,ro and the other files keep their bytes. Damage to SQLite's own
// pages is not survived: mount.lindra then says which checkpoints can still be read.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "lindra-userspace/src/store.hpp"
#include "lindra-utils/lib/lindra.h"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/private_dirs.hpp"

namespace {

using quorv::test::LindraDevice;
using namespace quorv::lindrad;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string pattern(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 7 + i * 131 + i / 4096) % 251);
  return s;
}

std::uint64_t sync_fs(const std::string& live) {
  int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  std::uint64_t cno = 0;
  const int rc = ::ioctl(fd, LINDRA_IOCTL_SYNC, &cno);
  ::close(fd);
  return rc == 0 ? cno : 0;
}

// errno of stat(path), 0 when it succeeds.
int stat_errno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Runs SQL on a store that no daemon serves.
void run_sql(const std::string& data_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir + "/lindra.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The checkpoint numbers that `tarvo -a` lists.
std::vector<std::uint64_t> listed(const LindraDevice& dev) {
  auto res = dev.tool("bin/tarvo", {"-a", dev.device()});
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<std::uint64_t> out;
  std::istringstream in(res.out);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::uint64_t cno = 0;
    if (std::istringstream(line) >> cno) out.push_back(cno);
  }
  return out;
}

constexpr const char* kVictim = "CAST('victim' AS BLOB)";

// The store of every case: "keep" (3 pieces) and "other/kept" from checkpoint A on, "later" from
// checkpoint B on, and "d/victim" (5 000 000 bytes), which the damage is about.
struct Story {
  LindraDevice dev;
  std::uint64_t a = 0, b = 0;
  std::map<std::string, std::string> files;  // path -> bytes, outside d/
  std::vector<std::uint64_t> checkpoints;    // as tarvo listed them before the damage

  void write() {
    ASSERT_FALSE(dev.device().empty());
    const std::string live = dev.mount("nogc,interval=3600");
    ASSERT_FALSE(live.empty());
    ASSERT_EQ(::mkdir((live + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((live + "/other").c_str(), 0755), 0);
    files = {{"keep", pattern(3 << 20, 1)}, {"other/kept", pattern(5000, 2)}};
    for (const auto& [path, bytes] : files) put(live + "/" + path, bytes);
    put(live + "/d/victim", pattern(5000000, 3));
    a = sync_fs(live);
    put(live + "/later", pattern(7000, 4));
    files["later"] = pattern(7000, 4);
    b = sync_fs(live);
    ASSERT_GT(a, 1u);
    ASSERT_GT(b, a);
    checkpoints = listed(dev);
    dev.unmount(live);
  }

  // Every file outside d/ that root holds as of checkpoint cno (0: the live tree) has its bytes.
  void expect_files(const std::string& root, std::uint64_t cno) const {
    for (const auto& [path, bytes] : files) {
      if (path == "later" && cno == a) continue;
      EXPECT_TRUE(slurp(root + "/" + path) == bytes) << path << " in " << root;
    }
  }
};

// Writes the victim's rows again through the store: they hold together (checksums made) and name a
// piece that cannot be.
void impossible_piece(const std::string& data_dir, std::uint64_t size, std::uint64_t idx) {
  Store s(data_dir, false);
  Tree t = s.load_tree(std::nullopt);
  const std::uint64_t d = t.nodes.at(kRootIno).entries.at("d");
  Node victim = t.nodes.at(t.nodes.at(d).entries.at("victim"));
  s.begin(false);
  victim.size = size;
  s.put_node(victim);
  s.put_piece(victim.ino, idx, victim.chunks.at(0));
  s.commit();
}

// Flips one byte of every copy of the victim's name inside lindra.db itself.
void flip_name_byte(const std::string& data_dir) {
  run_sql(data_dir, "PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string path = data_dir + "/lindra.db";
  std::string bytes = slurp(path);
  std::size_t flipped = 0;
  for (std::size_t at = bytes.find("victim"); at != std::string::npos; at = bytes.find("victim", at + 1)) {
    bytes[at + 3] ^= 0x01;
    ++flipped;
  }
  ASSERT_GT(flipped, 0u);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Damage {
  const char* name;
  std::function<void(const Story&, const std::string& data_dir)> apply;
  const char* named;    // in mount.lindra's line (and in lindrad.log when a path answers EIO)
  const char* eio;      // path that answers EIO in the live tree (nullptr: none)
  bool in_checkpoints;  // checkpoints A and B hold the damaged row too
  bool record_lost;     // the record of checkpoint A is lost
};

const Damage kDamages[] = {
    {"byte flipped in a directory entry", [](const Story&, const std::string& dir) { flip_name_byte(dir); },
     "fails its checksum", "d", true, false},
    {"directory entry",
     [](const Story&, const std::string& dir) {
       run_sql(dir, std::string("UPDATE entries SET child=child+1 WHERE name=") + kVictim);
     },
     "an entry of directory", "d", true, false},
    {"inode",
     [](const Story&, const std::string& dir) {
       run_sql(dir, std::string("UPDATE nodes SET uid=uid+1 WHERE ino=(SELECT child FROM entries WHERE name=") +
                        kVictim + ")");
     },
     "inode", "d/victim", true, false},
    {"piece",
     [](const Story&, const std::string& dir) {
       run_sql(dir, std::string("UPDATE pieces SET crc=crc+1 WHERE idx=0 AND ino=(SELECT child FROM entries WHERE "
                                "name=") +
                        kVictim + ")");
     },
     "a piece of inode", "d/victim", true, false},
    {"piece at index 2^61 of a 5 000 000-byte file",
     [](const Story&, const std::string& dir) { impossible_piece(dir, 5000000, 1ull << 61); }, "does not fit its file",
     "d/victim", false, false},
    {"piece at index 2^40 of a 2^62-byte file",
     [](const Story&, const std::string& dir) { impossible_piece(dir, 1ull << 62, 1ull << 40); },
     "has an impossible size", "d/victim", false, false},
    {"one copy of a checkpoint record",
     [](const Story& s, const std::string& dir) { Store::damage_record_for_test(dir, s.a, false); },
     "a damaged copy of its record was repaired", nullptr, false, false},
    {"both copies of a checkpoint record",
     [](const Story& s, const std::string& dir) { Store::damage_record_for_test(dir, s.a, true); },
     "is damaged: its record fails its checksum", nullptr, false, true},
};

// The mounts of a test stay in a mount namespace of its own.
class LindraDatabaseDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = quorv::test::enter_private_system_dirs();
    if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why;
  }
};

class LindraDamage : public LindraDatabaseDamage, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LindraDamage, WhatIsNotDamagedStaysReachable) {
  const Damage& d = kDamages[GetParam()];
  SCOPED_TRACE(d.name);
  Story s;
  ASSERT_NO_FATAL_FAILURE(s.write());
  const std::string data_dir = s.dev.data_dir();
  ASSERT_NO_FATAL_FAILURE(d.apply(s, data_dir));

  std::string live;
  auto res = s.dev.try_mount("nogc,interval=3600", live);
  ASSERT_EQ(res.status, 0) << res.err;
  // One line that says what is damaged.
  EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
  EXPECT_NE(res.err.find(d.named), std::string::npos) << res.err;
  s.expect_files(live, 0);
  if (d.eio != nullptr) {
    EXPECT_EQ(stat_errno(live + "/" + d.eio), EIO) << d.eio;
    const std::string log = slurp(data_dir + "/lindrad.log");
    EXPECT_NE(log.find(d.named), std::string::npos) << log;
  } else {
    EXPECT_TRUE(slurp(live + "/d/victim") == pattern(5000000, 3));
  }
  // The undamaged parts of the live tree take changes.
  put(live + "/other/new", "new");
  EXPECT_GT(sync_fs(live), s.b);

  std::vector<std::uint64_t> want;
  for (std::uint64_t cno : s.checkpoints)
    if (!(d.record_lost && cno == s.a)) want.push_back(cno);
  auto have = listed(s.dev);
  have.resize(std::min(have.size(), want.size()));
  EXPECT_EQ(have, want);

  for (std::uint64_t cno : {s.a, s.b}) {
    if (d.record_lost && cno == s.a) continue;
    auto chcp = s.dev.tool("bin/chcp", {"ss", s.dev.device(), std::to_string(cno)});
    ASSERT_EQ(chcp.status, 0) << chcp.err;
    const std::string ro = s.dev.mount("cp=" + std::to_string(cno) + ",ro");
    ASSERT_FALSE(ro.empty()) << cno;
    s.expect_files(ro, cno);
    if (d.in_checkpoints && d.eio != nullptr) {
      EXPECT_EQ(stat_errno(ro + "/" + d.eio), EIO) << cno;
    } else {
      EXPECT_TRUE(slurp(ro + "/d/victim") == pattern(5000000, 3)) << cno;
    }
    s.dev.unmount(ro);
  }
  s.dev.unmount(live);
  // The next mount finds the same: nothing was dropped or rewritten for the damage.
  res = s.dev.try_mount("nogc,interval=3600", live);
  ASSERT_EQ(res.status, 0) << res.err;
  s.expect_files(live, 0);
  EXPECT_EQ(slurp(live + "/other/new"), "new");
  if (d.eio != nullptr) {
    EXPECT_EQ(stat_errno(live + "/" + d.eio), EIO);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LindraDamage, ::testing::Range<std::size_t>(0, std::size(kDamages)),
                         [](const auto& info) { return "case" + std::to_string(info.param); });

// A damaged root row: the root is served as a directory that answers EIO, and the checkpoint commands,
// which go through it, still work; the checkpoint before the damage mounts whole.
TEST_F(LindraDatabaseDamage, DamagedRootStillTakesCheckpointCommands) {
  Story s;
  ASSERT_NO_FATAL_FAILURE(s.write());
  run_sql(s.dev.data_dir(), "UPDATE nodes SET gid=gid+1 WHERE ino=1 AND last=" + std::to_string(kLive));
  std::string live;
  auto res = s.dev.try_mount("nogc,interval=3600", live);
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.err.find("inode 1 fails its checksum (/ answers EIO)"), std::string::npos) << res.err;
  EXPECT_EQ(stat_errno(live + "/keep"), EIO);
  EXPECT_EQ(stat_errno(live), 0);
  EXPECT_EQ(listed(s.dev), s.checkpoints);
  auto chcp = s.dev.tool("bin/chcp", {"ss", s.dev.device(), std::to_string(s.a)});
  ASSERT_EQ(chcp.status, 0) << chcp.err;
  const std::string ro = s.dev.mount("cp=" + std::to_string(s.a) + ",ro");
  ASSERT_FALSE(ro.empty());
  s.expect_files(ro, s.a);
  EXPECT_TRUE(slurp(ro + "/d/victim") == pattern(5000000, 3));
}

// quorv binds a store with a damaged row: the bind no longer ends in "Exit Code: 1".
TEST_F(LindraDatabaseDamage, QuorvBindsAStoreWithADamagedRow) {
  Story s;
  ASSERT_NO_FATAL_FAILURE(s.write());
  run_sql(s.dev.data_dir(), std::string("UPDATE entries SET child=child+1 WHERE name=") + kVictim);
  char tmpl[] = "/tmp/lindra-damage-bind-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string mnt = tmpl;
  auto bind =
      quorv::test::run_program({quorv::test::stage_dir() + "/bin/quorv", "storage", "bind", s.dev.device(), mnt});
  EXPECT_EQ(bind.status, 0) << bind.err;
  struct stat st {};
  EXPECT_EQ(::stat((mnt + "/.__.quorv./bind..lock").c_str(), &st), 0);
  s.expect_files(mnt, 0);
  EXPECT_EQ(stat_errno(mnt + "/d"), EIO);
  s.dev.unmount(mnt);
  ::rmdir(mnt.c_str());
}

// Garbage over one page of SQLite's own structure (found through the dbstat table).
void wreck_page(const std::string& data_dir, const std::string& where) {
  run_sql(data_dir, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir + "/lindra.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  const std::string sql =
      "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat WHERE " + where + " ORDER BY path LIMIT 1";
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW) << where;
  const std::int64_t page = sqlite3_column_int64(q, 0), size = sqlite3_column_int64(q, 1);
  sqlite3_finalize(q);
  sqlite3_close(db);
  int fd = ::open((data_dir + "/lindra.db").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(static_cast<std::size_t>(size), '\xee');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * size), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

TEST_F(LindraDatabaseDamage, PagesNameWhatCanStillBeRead) {
  Story s;
  ASSERT_NO_FATAL_FAILURE(s.write());
  {
    // Enough pieces for an index of several pages; B becomes a snapshot before the damage.
    const std::string live = s.dev.mount("nogc,interval=3600");
    ASSERT_FALSE(live.empty());
    for (int i = 0; i < 400; ++i) put(live + "/other/f" + std::to_string(i), "x");
    ASSERT_GT(sync_fs(live), s.b);
    auto chcp = s.dev.tool("bin/chcp", {"ss", s.dev.device(), std::to_string(s.b)});
    ASSERT_EQ(chcp.status, 0) << chcp.err;
    s.dev.unmount(live);
  }
  const std::string data_dir = s.dev.data_dir();
  // A leaf of the index of objects, which only the live mount reads (to find unnamed objects).
  ASSERT_NO_FATAL_FAILURE(wreck_page(data_dir, "name='pieces_object' AND pagetype='leaf'"));
  std::string dir;
  auto res = s.dev.try_mount("nogc", dir);
  EXPECT_NE(res.status, 0);
  EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
  EXPECT_NE(res.err.find("malformed"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("checkpoints that can still be read: "), std::string::npos) << res.err;
  EXPECT_NE(res.err.find(std::to_string(s.b) + " (snapshot)"), std::string::npos) << res.err;
  const std::string ro = s.dev.mount("cp=" + std::to_string(s.b) + ",ro");
  ASSERT_FALSE(ro.empty());
  s.expect_files(ro, s.b);
  s.dev.unmount(ro);

  // A page of the entries: no tree can be read any more.
  ASSERT_NO_FATAL_FAILURE(wreck_page(data_dir, "name='entries'"));
  res = s.dev.try_mount("nogc", dir);
  EXPECT_NE(res.status, 0);
  EXPECT_NE(res.err.find("no checkpoint can still be read"), std::string::npos) << res.err;
}

}  // namespace
