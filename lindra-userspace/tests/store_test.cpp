// The stored files of a user-space lindra data directory: checkpoint table, checkpoint trees, recovery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/store.hpp"

namespace {

using namespace quorv::lindrad;

void append_le(std::vector<std::uint8_t>& v, std::uint64_t x, int n) {
  for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

void seal(std::vector<std::uint8_t>& v) {
  append_le(v, crc32(0L, v.data(), static_cast<uInt>(v.size())), 4);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lindra-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST(UserspaceCheckpointTable, ReadsHandWrittenBytes) {
  std::vector<std::uint8_t> bytes{'L', 'N', 'D', 'R', 'C', 'P', 'T', '1'};
  append_le(bytes, 2, 8);  // records
  // cno 1, checkpoint, created 0x5f000000, 3 blocks written, 2 inodes, 3 blocks held
  append_le(bytes, 1, 8), append_le(bytes, 0, 4), append_le(bytes, 0x5f000000, 8);
  append_le(bytes, 3, 8), append_le(bytes, 2, 8), append_le(bytes, 3, 8);
  // cno 9, snapshot
  append_le(bytes, 9, 8), append_le(bytes, 1, 4), append_le(bytes, 0x5f000010, 8);
  append_le(bytes, 40, 8), append_le(bytes, 7, 8), append_le(bytes, 43, 8);
  seal(bytes);
  auto table = decode_table(bytes);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].cno, 1u);
  EXPECT_FALSE(table[0].snapshot);
  EXPECT_EQ(table[0].create, 0x5f000000u);
  EXPECT_EQ(table[1].cno, 9u);
  EXPECT_TRUE(table[1].snapshot);
  EXPECT_EQ(table[1].nblk_inc, 40u);
  EXPECT_EQ(table[1].inodes, 7u);
  EXPECT_EQ(table[1].blocks, 43u);
  EXPECT_EQ(encode_table(table), bytes);
}

TEST(UserspaceCheckpointTable, RefusesDamage) {
  std::vector<CheckpointRecord> table{{1, false, 10, 1, 2, 1}, {2, true, 11, 3, 3, 4}};
  const auto good = encode_table(table);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"flipped bit", [](auto& b) { b[20] ^= 1; }},
      {"truncated", [](auto& b) { b.resize(b.size() - 9); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"count too large, sealed again",
       [](auto& b) {
         b.resize(b.size() - 4);
         b[8] = 0xff;
         seal(b);
       }},
      {"numbers not increasing, sealed again",
       [](auto& b) {
         b.resize(b.size() - 4);
         b[16 + 44] = 1;  // second record's cno
         seal(b);
       }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.spoil(b);
    EXPECT_THROW(decode_table(b), LindraException) << c.what;
  }
}

Tree sample_tree() {
  Tree t;
  t.cno = 4;
  t.next_ino = 10;
  t.next_object = 20;
  auto add = [&](std::uint64_t ino, std::uint32_t mode) -> Node& {
    Node& n = t.nodes[ino];
    n.ino = ino;
    n.mode = mode;
    n.uid = 1000 + static_cast<std::uint32_t>(ino);
    n.gid = 2000;
    n.mtime = {123456, 789};
    return n;
  };
  add(kRootIno, S_IFDIR | 0755).entries = {{"sub", 3}, {"file", 4}, {"link", 5}};
  add(3, S_IFDIR | 0700).entries = {{"same-file", 4}, {"fifo", 6}};
  Node& f = add(4, S_IFREG | 0644);
  f.chunks = {{11}};
  f.size = 5000;
  add(5, S_IFLNK | 0777).target = "sub/same-file";
  add(6, S_IFIFO | 0600);
  add(7, S_IFREG | 0600).chunks = {{12}};  // unlinked but still open: not part of a checkpoint
  return t;
}

TEST(UserspaceCheckpointTree, KeepsWhatIsReachable) {
  Tree back = decode_tree(encode_tree(sample_tree()));
  EXPECT_EQ(back.cno, 4u);
  EXPECT_EQ(back.next_ino, 10u);
  EXPECT_EQ(back.next_object, 20u);
  ASSERT_EQ(back.nodes.size(), 5u);
  EXPECT_EQ(back.nodes.count(7), 0u);
  EXPECT_EQ(back.nodes[kRootIno].nlink, 3u);  // ".", "..", and sub's ".."
  EXPECT_EQ(back.nodes[3].nlink, 2u);
  EXPECT_EQ(back.nodes[3].parent, kRootIno);
  EXPECT_EQ(back.nodes[4].nlink, 2u);
  ASSERT_EQ(back.nodes[4].chunks.size(), 1u);
  EXPECT_EQ(back.nodes[4].chunks[0].id, 11u);
  EXPECT_EQ(back.nodes[4].size, 5000u);
  EXPECT_EQ(back.nodes[4].uid, 1004u);
  EXPECT_EQ(back.nodes[4].mtime.tv_sec, 123456);
  EXPECT_EQ(back.nodes[4].mtime.tv_nsec, 789);
  EXPECT_EQ(back.nodes[5].target, "sub/same-file");
  EXPECT_TRUE(S_ISFIFO(back.nodes[6].mode));
}

TEST(UserspaceCheckpointTree, RefusesInconsistentTrees) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> spoil;
  };
  const Case cases[] = {
      {"entry names a missing inode", [](Tree& t) { t.nodes[3].entries["ghost"] = 9; }},
      {"directory with two names", [](Tree& t) { t.nodes[kRootIno].entries["again"] = 3; }},
      {"root is not a directory", [](Tree& t) { t.nodes[kRootIno].mode = S_IFREG | 0644; }},
      {"object beyond the next id", [](Tree& t) { t.nodes[4].chunks[0].id = 20; }},
      {"more pieces than the size holds", [](Tree& t) { t.nodes[4].chunks.push_back({13}); }},
      {"pieces of a directory", [](Tree& t) { t.nodes[3].chunks = {{13}}; }},
      {"inode beyond the next number", [](Tree& t) { t.next_ino = 6; }},
      {"entry named ..", [](Tree& t) { t.nodes[3].entries[".."] = 4; }},
      {"entry with a slash", [](Tree& t) { t.nodes[3].entries["a/b"] = 4; }},
  };
  for (const auto& c : cases) {
    Tree t = sample_tree();
    c.spoil(t);
    EXPECT_THROW(decode_tree(encode_tree(t)), LindraException) << c.what;
  }
  auto bytes = encode_tree(sample_tree());
  for (std::size_t at : {std::size_t{9}, bytes.size() / 2, bytes.size() - 1}) {
    auto b = bytes;
    b[at] ^= 0x40;
    EXPECT_THROW(decode_tree(b), LindraException) << "byte " << at;
  }
  bytes.resize(bytes.size() / 2);
  EXPECT_THROW(decode_tree(bytes), LindraException);
}

using UserspaceDataDir = TempDir;

TEST_F(UserspaceDataDir, CreateRecoverAndDrop) {
  const std::string path = root_ + "/fs";
  DataDir::create(path, 12, 34);
  DataDir dir(path);
  auto table = dir.load_table();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].cno, 1u);
  EXPECT_EQ(table[0].inodes, 2u);
  Tree t = dir.load_tree(1);
  ASSERT_EQ(t.nodes.size(), 2u);
  const Node& root = t.nodes.at(kRootIno);
  EXPECT_EQ(root.uid, 12u);
  EXPECT_EQ(root.gid, 34u);
  ASSERT_EQ(root.entries.count(kMarkerName), 1u);
  EXPECT_TRUE(S_ISREG(t.nodes.at(root.entries.at(kMarkerName)).mode));
  EXPECT_THROW(DataDir::create(path, 0, 0), LindraException);

  // What a crash leaves: a tree the table does not name, temporaries, objects newer than the newest tree.
  t.next_object = 3;
  t.nodes.at(2).chunks = {{1}};
  t.nodes.at(2).size = 4096 * 3;
  t.cno = 2;
  dir.save_tree(t, 2);
  table.push_back({2, false, 0, 1, 2, 2});
  dir.save_table(table);
  auto touch = [](const std::string& p, std::size_t n) { std::ofstream(p) << std::string(n, 'z'); };
  touch(dir.object_path(1), 4096 * 3);
  touch(dir.object_path(2), 10);  // kept: below next_object
  touch(dir.object_path(3), 10);  // written after the newest checkpoint
  touch(dir.cp_path(3), 10);
  touch(dir.cp_path(2) + ".tmp", 10);
  touch(dir.objects_dir() + "/junk", 1);
  std::uint64_t blocks = dir.recover(table, dir.load_tree(2));
  auto exists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  EXPECT_TRUE(exists(dir.object_path(1)));
  EXPECT_TRUE(exists(dir.object_path(2)));
  EXPECT_FALSE(exists(dir.object_path(3)));
  EXPECT_FALSE(exists(dir.cp_path(3)));
  EXPECT_FALSE(exists(dir.cp_path(2) + ".tmp"));
  EXPECT_FALSE(exists(dir.objects_dir() + "/junk"));
  EXPECT_TRUE(exists(dir.cp_path(1)));
  EXPECT_TRUE(exists(dir.cp_path(2)));
  EXPECT_EQ(blocks, 3u + 1u + 1u + 1u);  // object 1, object 2, two trees

  // Dropping checkpoint 2 frees only what neither neighbour holds.
  Tree dropped = dir.load_tree(2);
  dropped.nodes.at(kRootIno).entries["other"] = 5;
  Node extra;
  extra.ino = 5;
  extra.mode = S_IFREG | 0644;
  extra.chunks = {{2}};
  extra.size = 10;
  dropped.nodes.emplace(5, extra);
  Tree next = dir.load_tree(2);
  EXPECT_EQ(dir.drop_checkpoint_objects(dropped, nullptr, &next), 1u);
  EXPECT_TRUE(exists(dir.object_path(1)));
  EXPECT_FALSE(exists(dir.object_path(2)));
}

TEST_F(UserspaceDataDir, AtomicWriteLeavesOldOrNew) {
  const std::string path = root_ + "/f";
  write_file_atomic(path, {1, 2, 3});
  write_file_atomic(path, {4, 5});
  EXPECT_EQ(read_whole_file(path), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
