// The store of a user-space lindra data directory: versioned rows, checkpoints, damage and recovery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/store.hpp"

namespace {

using namespace quorv::lindrad;

class UserspaceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lindra-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/fs";
    DataDir::create(dir_, 1000, 1000);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static Node file(std::uint64_t ino, std::uint64_t size) {
    Node n;
    n.ino = ino;
    n.mode = S_IFREG | 0644;
    n.size = size;
    n.nlink = 1;
    return n;
  }
  static Chunk piece(std::uint64_t id, std::uint64_t length) {
    Chunk c;
    c.id = id;
    c.frozen = true;
    c.length = length;
    c.crc = static_cast<std::uint32_t>(id * 7);
    return c;
  }
  // One checkpoint: f holds one piece (object id) and is named "name" in the root.
  static void checkpoint_with(Store& s, const std::string& name, std::uint64_t ino, std::uint64_t id) {
    s.begin(true);
    s.put_node(file(ino, 100));
    s.put_entry(kRootIno, name, ino);
    s.put_piece(ino, 0, piece(id, 100));
    CheckpointRecord r;
    r.cno = s.live();
    r.create = 1700000000 + r.cno;
    r.inodes = 3;
    s.add_checkpoint(r);
    s.commit();
  }

  std::string root_;
  std::string dir_;
};

TEST_F(UserspaceStore, NewStoreHoldsCheckpointOne) {
  Store s(dir_, false);
  auto table = s.load_table();
  ASSERT_EQ(table.records.size(), 1u);
  EXPECT_EQ(table.records[0].cno, 1u);
  EXPECT_TRUE(table.damaged.empty());
  EXPECT_EQ(s.live(), 2u);
  for (auto cno : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()}) {
    Tree t = s.load_tree(cno);
    ASSERT_EQ(t.nodes.size(), 2u);
    const Node& root = t.nodes.at(kRootIno);
    EXPECT_TRUE(root.is_dir());
    EXPECT_EQ(root.uid, 1000u);
    EXPECT_EQ(root.entries.at(kMarkerName), 2u);
    EXPECT_EQ(t.nodes.at(2).nlink, 1u);
  }
  EXPECT_FALSE(s.changed());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/objects"));
}

TEST_F(UserspaceStore, EachCheckpointSeesItsVersion) {
  Store s(dir_, false);
  checkpoint_with(s, "a", 10, 1);  // 2
  checkpoint_with(s, "a", 10, 2);  // 3: a new piece of the same file
  s.begin(false);                  // live: the file removed
  s.drop_entry(kRootIno, "a");
  s.drop_node(10);
  s.commit();
  EXPECT_TRUE(s.changed());

  EXPECT_EQ(s.load_tree(2).nodes.at(10).chunks.at(0).id, 1u);
  EXPECT_EQ(s.load_tree(3).nodes.at(10).chunks.at(0).id, 2u);
  EXPECT_EQ(s.load_tree(std::nullopt).nodes.count(10), 0u);
  EXPECT_EQ(s.load_tree(1).nodes.count(10), 0u);

  // A version held by checkpoint 2 alone goes with it; checkpoint 3 keeps its own.
  s.begin(false);
  auto unnamed = s.delete_checkpoint(2, 1, 3);
  s.commit();
  EXPECT_EQ(unnamed, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s.load_tree(3).nodes.at(10).chunks.at(0).id, 2u);
  auto table = s.load_table();
  ASSERT_EQ(table.records.size(), 2u);
  EXPECT_EQ(table.records[1].cno, 3u);
  EXPECT_EQ(s.named_objects(), (std::set<std::uint64_t>{2}));
}

TEST_F(UserspaceStore, RollbackLeavesTheStoreAsItWas) {
  Store s(dir_, false);
  s.begin(false);
  s.put_node(file(s.take_ino(), 5));
  s.put_entry(kRootIno, "gone", 3);
  CheckpointRecord r;
  r.cno = s.live();
  s.add_checkpoint(r);
  s.rollback();
  EXPECT_EQ(s.live(), 2u);
  EXPECT_EQ(s.load_table().records.size(), 1u);
  EXPECT_EQ(s.load_tree(std::nullopt).nodes.size(), 2u);
  EXPECT_FALSE(s.changed());
  // Ids are never handed out twice, not even after a rollback or a new connection.
  const std::uint64_t used = s.take_ino();
  s.begin(false);
  s.commit();
  Store again(dir_, false);
  EXPECT_GT(again.take_ino(), used);
}

TEST_F(UserspaceStore, DamagedRecordsAreRepairedOrNamed) {
  {
    Store s(dir_, false);
    checkpoint_with(s, "a", 10, 1);
    checkpoint_with(s, "b", 11, 2);
  }
  Store::damage_record_for_test(dir_, 2, false);  // one copy: repaired from the other
  Store::damage_record_for_test(dir_, 3, true);   // both copies
  Store s(dir_, false);
  auto table = s.load_table();
  ASSERT_EQ(table.records.size(), 2u);
  EXPECT_EQ(table.records[0].cno, 1u);
  EXPECT_EQ(table.records[1].cno, 2u);
  EXPECT_EQ(table.damaged, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(table.notes.size(), 2u);
  auto again = s.load_table();
  EXPECT_EQ(again.records.size(), 2u);
  EXPECT_EQ(again.notes.size(), 1u) << "the single damaged copy was repaired";
  // The live number stays past the damaged checkpoint.
  EXPECT_EQ(s.live(), 4u);
}

TEST_F(UserspaceStore, SweepRemovesUnnamedObjects) {
  Store s(dir_, false);
  checkpoint_with(s, "a", 10, 1);
  DataDir dir(dir_);
  for (std::uint64_t id : {1, 7}) std::ofstream(dir.object_path(id)) << std::string(5000, 'x');
  std::ofstream(dir_ + "/objects/junk") << "x";
  std::uint64_t blocks = dir.sweep(s.named_objects());
  EXPECT_TRUE(std::filesystem::exists(dir.object_path(1)));
  EXPECT_FALSE(std::filesystem::exists(dir.object_path(7)));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/objects/junk"));
  EXPECT_GE(blocks, 2u);
}

TEST_F(UserspaceStore, FailedCreateLeavesNothing) {
  // The directory exists already: create fails and removes nothing of the old one.
  EXPECT_THROW(DataDir::create(dir_, 0, 0), LindraException);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/lindra.db"));
  // A parent that cannot hold it: nothing is left.
  const std::string missing = root_ + "/no/such/dir";
  EXPECT_THROW(DataDir::create(missing, 0, 0), LindraException);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/no"));
}

TEST(UserspaceChecksum, MatchesZlibInPieces) {
  const std::string data(3 << 20, 'q');
  std::uint32_t whole = crc32_of(0, data.data(), data.size());
  std::uint32_t parts = crc32_of(0, data.data(), 1000);
  parts = crc32_of(parts, data.data() + 1000, data.size() - 1000);
  EXPECT_EQ(whole, parts);
  EXPECT_EQ(crc32_of(0, "123456789", 9), 0xcbf43926u);
}

TEST(UserspaceAtomicWrite, LeavesOldOrNew) {
  char tmpl[] = "/tmp/lindra-atomic-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/f";
  write_file_atomic(path, {1, 2, 3});
  write_file_atomic(path, {4, 5});
  EXPECT_EQ(read_whole_file(path), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
