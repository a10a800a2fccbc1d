// The store of a user-space lindra data directory: versioned rows, checkpoints, damage and recovery.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/store.hpp"

namespace {

using namespace quorv::lindrad;

// Gives each test a new store of its own in a temporary directory, holding just checkpoint 1 with
// a root owned by 1000/1000.
class UserspaceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lindra-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A subdirectory that does not exist yet, because DataDir::create refuses an existing one.
    dir_ = root_ + "/fs";
    DataDir::create(dir_, 1000, 1000);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Leaves chunks empty: the tests add the pieces as rows of their own with put_piece.
  static Node file(std::uint64_t ino, std::uint64_t size) {
    Node n;
    n.ino = ino;
    n.mode = S_IFREG | 0644;
    n.size = size;
    n.nlink = 1;
    return n;
  }
  // The crc is made from the id, not from any bytes; these tests compare rows, not file contents.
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
    // Taken before add_checkpoint, which moves live() on to the next number.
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
  // Nothing has changed since checkpoint 1, so it and the live tree must show the same two inodes:
  // the root and the marker file, inode 2.
  for (auto cno : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()}) {
    Tree t = s.load_tree(cno);
    ASSERT_EQ(t.nodes.size(), 2u);
    const Node& root = t.nodes.at(kRootIno);
    EXPECT_TRUE(root.is_dir());
    EXPECT_EQ(root.uid, 1000u);
    EXPECT_EQ(root.entries.at(kMarkerName), 2u);
    // Link counts are derived from the entries at load, so this also shows that the marker's entry
    // was followed.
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
  // Live is 4 by now, so the removal must end the rows at checkpoint 3 and leave 2 and 3 readable.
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
  // Object 1 was named only by the piece row of checkpoint 2, so it is handed back for removal;
  // object 2 is still named by checkpoint 3.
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
  // The id is taken inside the transaction that is undone, so the rollback also has to cope with a
  // reservation made there.
  s.put_node(file(s.take_ino(), 5));
  s.put_entry(kRootIno, "gone", 3);
  CheckpointRecord r;
  r.cno = s.live();
  s.add_checkpoint(r);
  s.rollback();
  // add_checkpoint had moved the number on to 3; the rollback must restore the member as well as
  // the rows.
  EXPECT_EQ(s.live(), 2u);
  EXPECT_EQ(s.load_table().records.size(), 1u);
  EXPECT_EQ(s.load_tree(std::nullopt).nodes.size(), 2u);
  EXPECT_FALSE(s.changed());
  // Ids are never handed out twice, not even after a rollback or a new connection.
  const std::uint64_t used = s.take_ino();
  // The id above was taken outside a transaction; this empty one gives the store a commit before a
  // second connection reads the database.
  s.begin(false);
  s.commit();
  Store again(dir_, false);
  // Greater, not used + 1: ids are reserved in batches, so a new connection may skip some.
  EXPECT_GT(again.take_ino(), used);
}

TEST_F(UserspaceStore, DamagedRecordsAreRepairedOrNamed) {
  {
    // The scope closes this connection before the records are damaged through another one.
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
  // One note for the repaired copy of checkpoint 2 and one for checkpoint 3, which is lost in both
  // copies and is noted again at each load.
  EXPECT_EQ(table.notes.size(), 2u);
  auto again = s.load_table();
  EXPECT_EQ(again.records.size(), 2u);
  EXPECT_EQ(again.notes.size(), 1u) << "the single damaged copy was repaired";
  // The live number stays past the damaged checkpoint.
  EXPECT_EQ(s.live(), 4u);
}

// A damaged row of a tree: what it describes is marked and answers EIO, the rest of the tree loads.
// The store holds checkpoint 2: "keep" (inode 10, object 1) in the root, and directory "d" (inode 20)
// holding "victim" (inode 30, object 3, 5 000 000 bytes).
struct RowCase {
  const char* name;
  // Each case sets either sql or through_api. The first leaves a checksum that no longer matches;
  // the second writes rows with good checksums, which only a check of their meaning can reject.
  const char* sql;                          // damage behind the store's back (no checksum made)
  std::function<void(Store&)> through_api;  // or rows that hold together but cannot be true
  std::uint64_t damaged;                    // the inode that answers EIO
  bool in_checkpoint;                       // checkpoint 2 holds the damaged row too
};

// Replaces the live inode 30 with one of the given size and adds a piece at idx, after checkpoint
// 2 was made.
void put_impossible_piece(Store& s, std::uint64_t size, std::uint64_t idx) {
  s.begin(false);
  Node n;
  n.ino = 30;
  n.mode = S_IFREG | 0644;
  n.size = size;
  s.put_node(n);
  Chunk c;
  c.id = 3;
  c.frozen = true;
  c.length = 100;
  s.put_piece(30, idx, c);
  s.commit();
}

// The SQL cases change a row shared by checkpoint 2 and the live tree, so both show damage; the
// others add rows to the live tree only. Piece 2^61 would start at byte 2^81, which wraps to 0 in
// 64 bits. Piece 2^40 lies within a size of 2^62, so there the limit kMaxFileSize has to catch it
// before a table of 2^40 pieces is allocated. "node last" ends a row at 1 that began at 2, so it
// would fit no checkpoint at all.
const RowCase kRowCases[] = {
    {"entry", "UPDATE entries SET child=child+1 WHERE dir=20", nullptr, 20, true},
    {"entry name", "UPDATE entries SET name=CAST('victin' AS BLOB) WHERE dir=20", nullptr, 20, true},
    {"node", "UPDATE nodes SET uid=uid+1 WHERE ino=30", nullptr, 30, true},
    {"node last", "UPDATE nodes SET last=1 WHERE ino=30", nullptr, 30, true},
    {"piece", "UPDATE pieces SET length=length-1 WHERE ino=30", nullptr, 30, true},
    {"piece past 2^64 bytes", nullptr, [](Store& s) { put_impossible_piece(s, 5000000, 1ull << 61); }, 30, false},
    {"piece of a 2^62-byte file", nullptr, [](Store& s) { put_impossible_piece(s, 1ull << 62, 1ull << 40); }, 30,
     false},
    {"directory entry naming the root", nullptr,
     [](Store& s) {
       s.begin(false);
       // Would close a loop, as directory 20 is itself an entry of the root.
       s.put_entry(20, "loop", kRootIno);
       s.commit();
     },
     20, false},
};

TEST_F(UserspaceStore, DamagedRowAffectsOnlyWhatItDescribes) {
  for (const auto& rc : kRowCases) {
    SCOPED_TRACE(rc.name);
    // Damage stays in the database, so each case starts from a new store; create needs the old
    // directory gone.
    std::filesystem::remove_all(dir_);
    DataDir::create(dir_, 0, 0);
    {
      Store s(dir_, false);
      s.begin(true);
      s.put_node(file(10, 100));
      s.put_entry(kRootIno, "keep", 10);
      s.put_piece(10, 0, piece(1, 100));
      Node d;
      d.ino = 20;
      d.mode = S_IFDIR | 0755;
      s.put_node(d);
      s.put_entry(kRootIno, "d", 20);
      s.put_node(file(30, 5000000));
      s.put_entry(20, "victim", 30);
      // pieces_for(5000000) is 5: four full pieces and a rest of 805696 bytes. Only piece 0 is
      // stored, the other four are holes.
      s.put_piece(30, 0, piece(3, kChunkSize));
      CheckpointRecord r;
      r.cno = s.live();
      s.add_checkpoint(r);
      s.commit();
      // Runs after the commit, so its rows belong to the live tree and checkpoint 2 stays whole.
      if (rc.through_api) rc.through_api(s);
    }
    if (rc.sql != nullptr) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_ + "/lindra.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, rc.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      // Shows that the statement hit exactly one row; with none, the case would test an undamaged
      // store.
      EXPECT_EQ(sqlite3_changes(db), 1);
      sqlite3_close(db);
    }
    // The read-write store comes first and the read-only one must still find the same damage:
    // loading a tree repairs no rows.
    for (bool read_only : {false, true}) {
      Store s(dir_, read_only);
      for (auto cno : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(2)}) {
        // The live tree is damaged in every case, checkpoint 2 only where it shares the row.
        const bool expect_damage = !cno || rc.in_checkpoint;
        Tree t = s.load_tree(cno);
        ASSERT_EQ(t.damage.empty(), !expect_damage);
        // With the entry of "victim" damaged, inode 30 looks unnamed, yet it must not be listed as
        // loose.
        EXPECT_TRUE(t.loose.empty());
        const Node& keep = t.nodes.at(10);
        EXPECT_FALSE(keep.damaged);
        EXPECT_EQ(keep.nlink, 1u);
        EXPECT_EQ(keep.chunks.at(0).id, 1u);
        EXPECT_FALSE(t.nodes.at(kRootIno).damaged);
        // The marker, "keep" and "d": damage below the root takes none of its entries away.
        EXPECT_EQ(t.nodes.at(kRootIno).entries.size(), 3u);
        if (!expect_damage) continue;
        EXPECT_TRUE(t.nodes.at(rc.damaged).damaged);
        EXPECT_EQ(t.damage.front().ino, rc.damaged) << t.damage.front().what;
        // The inode a damaged entry names is kept, not dropped as unnamed.
        EXPECT_EQ(t.nodes.count(30), 1u);
        // At most 2^42 / 2^20 = 4194304 pieces, whatever size or index the damaged row claims.
        EXPECT_LE(t.nodes.at(30).chunks.size(), pieces_for(kMaxFileSize));
      }
    }
  }
}

TEST_F(UserspaceStore, DamagedRootIsServedEmpty) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/lindra.db").c_str(), &db), SQLITE_OK);
  // Only the inode row goes; the root's entries stay in their own table. The tree must still have
  // a node for the root, marked as damaged.
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM nodes WHERE ino=1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Store s(dir_, true);
  Tree t = s.load_tree(1);
  const Node& root = t.nodes.at(kRootIno);
  EXPECT_TRUE(root.is_dir());
  EXPECT_TRUE(root.damaged);
  // Searches the whole list, since other damage may be reported too and in any order.
  EXPECT_TRUE(std::any_of(t.damage.begin(), t.damage.end(),
                          [](const RowDamage& d) { return d.ino == kRootIno && d.what == "no root directory"; }));
}

TEST_F(UserspaceStore, SweepRemovesUnnamedObjects) {
  Store s(dir_, false);
  checkpoint_with(s, "a", 10, 1);
  DataDir dir(dir_);
  // checkpoint_with adds only rows, so the object files are made by hand: 1 is named by checkpoint
  // 2, 7 by nothing.
  for (std::uint64_t id : {1, 7}) std::ofstream(dir.object_path(id)) << std::string(5000, 'x');
  std::ofstream(dir_ + "/objects/junk") << "x";
  std::uint64_t blocks = dir.sweep(s.named_objects());
  EXPECT_TRUE(std::filesystem::exists(dir.object_path(1)));
  EXPECT_FALSE(std::filesystem::exists(dir.object_path(7)));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/objects/junk"));
  // 5000 bytes take two blocks of 4096; the database counts as well, so this is only a lower
  // bound.
  EXPECT_GE(blocks, 2u);
}

TEST_F(UserspaceStore, FailedCreateLeavesNothing) {
  // The directory exists already: create fails and removes nothing of the old one.
  EXPECT_THROW(DataDir::create(dir_, 0, 0), LindraException);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/lindra.db"));
  // A parent that cannot hold it: nothing is left.
  const std::string missing = root_ + "/no/such/dir";
  EXPECT_THROW(DataDir::create(missing, 0, 0), LindraException);
  // Looks at the first missing parent, so a create that made part of the path and left it behind
  // would fail here.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/no"));
}

TEST(UserspaceChecksum, MatchesZlibInPieces) {
  const std::string data(3 << 20, 'q');
  std::uint32_t whole = crc32_of(0, data.data(), data.size());
  std::uint32_t parts = crc32_of(0, data.data(), 1000);
  // The checksum so far is the start value for the rest, so a split at an uneven place must not
  // change the result.
  parts = crc32_of(parts, data.data() + 1000, data.size() - 1000);
  EXPECT_EQ(whole, parts);
  // The well-known check value of CRC-32 for these nine digits; the comparison above would also
  // hold for a different polynomial.
  EXPECT_EQ(crc32_of(0, "123456789", 9), 0xcbf43926u);
}

TEST(UserspaceAtomicWrite, LeavesOldOrNew) {
  char tmpl[] = "/tmp/lindra-atomic-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/f";
  write_file_atomic(path, {1, 2, 3});
  // Shorter than the first content, so a byte left over from it would show in the comparison
  // below.
  write_file_atomic(path, {4, 5});
  EXPECT_EQ(read_whole_file(path), (std::vector<std::uint8_t>{4, 5}));
  // The temporary file next to the target must be gone once the write is done.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
