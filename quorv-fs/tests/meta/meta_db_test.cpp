// The metadata database: version record, record trees, rewrites on rename and attribute changes, and the
// busy counters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"

namespace quorv::fs {
namespace {

namespace stdfs = std::filesystem;

// A directory with a unique name that is deleted with its contents on destruction. Declare it
// before any MetaDb opened inside it, so that the database closes first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs this writable string
    // and not a literal.
    std::string tmpl = (stdfs::temp_directory_path() / "quorv-meta-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Takes ints so that values such as 0xff can be listed without a cast at each use; each one is cut
// to a byte.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Builds a record whose path, checkpoint and description are the caller's choice and whose other
// fields are fixed. Two calls with the same arguments therefore give equal records, which the
// whole-record comparisons below rely on.
OpMetric naive_metric(std::string path, std::uint64_t memory_point, std::string desc = "ASCII text") {
  ai::NaiveClassification n;
  n.desc = std::move(desc);
  n.mime = ai::Mime("text/plain");
  OpMetric m;
  m.path = std::move(path);
  m.classification = ai::Output(std::move(n));
  m.memory_point = memory_point;
  m.req = RequestInfo{1, 1000, 1000, 42};
  return m;
}

// The empty prefix matches the whole tree, and the keys come back in scan order. The expected
// lists are in byte order, where '+' sorts before '/' and '/' before '2': docs+naive,
// docs/a.txt+naive, docs2/b+naive.
std::vector<std::string> keys(const MetaDb& db, Tree tree) {
  std::vector<std::string> out;
  for (auto& [k, v] : db.scan_prefix(tree, "")) out.push_back(k);
  return out;
}

class MetaDbTest : public ::testing::Test {
 protected:
  // Neither "meta" nor "db" exists in the fresh directory, so the first open has to create both
  // levels.
  stdfs::path db_path() const { return dir_.path() / "meta" / "db"; }
  TempDir dir_;
};

TEST_F(MetaDbTest, NewDatabaseGetsVersionZeroAndPrivateModes) {
  // A known umask that would leave new directories at 0755 and new files at 0644, so the private
  // modes checked below cannot come from the environment.
  mode_t old_mask = ::umask(022);
  {
    MetaDb db = MetaDb::open(db_path());
    EXPECT_EQ(db.get(Tree::Default, "version"), b({0, 0, 0, 0}));
  }
  // umask returns the previous value, so this one call both restores the old mask and shows that
  // 022 was still in force after the open.
  EXPECT_EQ(::umask(old_mask), 022) << "the process umask must not change";

  struct stat st {};
  for (const auto& dir : {dir_.path() / "meta", db_path()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // 07777 covers the set-ID and sticky bits as well, so equality with 0700 also means that none
    // of those are set.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  for (const auto& entry : stdfs::directory_iterator(db_path())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  MetaDb again = MetaDb::open(db_path());
  EXPECT_EQ(again.get(Tree::Default, "version"), b({0, 0, 0, 0}));
}

TEST_F(MetaDbTest, StoredVersionDecidesWhetherItOpens) {
  struct Case {
    const char* name;
    Bytes stored;
    bool opens;
    QuorvFSError error;
  };
  // The first four bytes decide, and what follows them is ignored. Index 0 opens; index 1 is a
  // version that is known by name but refused as a mismatch; index 2 or fewer than four bytes
  // cannot be decoded at all.
  const Case cases[] = {
      {"v1", b({0, 0, 0, 0}), true, {}},
      {"v1 with extra bytes", b({0, 0, 0, 0, 0xff}), true, {}},
      {"v2", b({1, 0, 0, 0}), false, QuorvFSError::MetaDbVersionMismatch},
      {"index 2", b({2, 0, 0, 0}), false, QuorvFSError::Encoding},
      {"three bytes", b({0, 0, 0}), false, QuorvFSError::Encoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "db";
    // The temporary handle is gone at the end of this statement. That matters because an open
    // store is shared: the next open has to start afresh and read the version just written over
    // the original one.
    MetaDb::open(path).insert(Tree::Default, "version", c.stored);
    if (c.opens) {
      EXPECT_NO_THROW(MetaDb::open(path));
      continue;
    }
    try {
      MetaDb::open(path);
      ADD_FAILURE() << "opened";
    } catch (const QuorvFSException& e) {
      EXPECT_EQ(e.variant(), c.error);
      if (c.error == QuorvFSError::MetaDbVersionMismatch) {
        EXPECT_STREQ(e.what(), "MetaDB version mismatch: QUORV MetaDb|v1 (expected) \u2260 QUORV MetaDb|v2 (found)");
      }
    }
  }
}

TEST_F(MetaDbTest, HandlesShareOneStoreAndCountersDoNotSurviveReopen) {
  {
    // Locals are destroyed in reverse order, so both holds go before the handles they were made
    // from.
    MetaDb first = MetaDb::open(db_path());
    Semaphore held("/a", first);
    MetaDb second = MetaDb::open(db_path());  // the open store is shared, not reopened
    EXPECT_EQ(first.store(), second.store());
    // The hold was taken through the first handle, so seeing it through the second proves that the
    // busy state belongs to the shared store and not to a handle.
    EXPECT_TRUE(second.is_pinned("/a"));
    Semaphore left("/left/behind", second);
    held.release();
    MetaDb reopened = MetaDb::open(db_path());
    // The question is about /left while the hold is on /left/behind: a directory counts as pinned
    // while something below it is held.
    EXPECT_TRUE(reopened.is_pinned("/left"));
    left.release();
  }
  MetaDb reopened = MetaDb::open(db_path());
  EXPECT_FALSE(reopened.is_pinned("/"));
}

TEST_F(MetaDbTest, SetOpMetricReturnsWhatItReplaced) {
  MetaDb db = MetaDb::open(db_path());
  OpMetric first = naive_metric("docs/a.txt", 1);
  OpMetric second = naive_metric("docs/a.txt", 2, "PDF document");
  EXPECT_FALSE(db.set_op_metric(first).has_value());
  // The return value is the record that was overwritten, or empty on a first write as above.
  EXPECT_EQ(db.set_op_metric(second), first);
  EXPECT_EQ(db.get_op_metric("docs/a.txt", "naive"), second);
  // The classifier name is part of the key, so the same path under another name is simply absent,
  // not an error.
  EXPECT_FALSE(db.get_op_metric("docs/a.txt", "pca").has_value());
  EXPECT_EQ(keys(db, Tree::Stats), std::vector<std::string>{"docs/a.txt+naive"});

  // Keys have no length limit.
  std::string deep;
  // The finished name has 14894 characters: 2000 times the 4 of "dir" and "/", 6890 digits, and 4
  // for "file". That is far beyond Linux's PATH_MAX of 4096.
  for (int i = 0; i < 2000; ++i) deep += "dir" + std::to_string(i) + "/";
  deep += "file";
  db.set_op_metric(naive_metric(deep, 4));
  EXPECT_EQ(db.get_op_metric(deep, "naive")->path, deep);
  // Renames are given mount paths with a leading slash, while the keys are stored without one;
  // rename_metrics has to bridge the two.
  db.rename_metrics("/" + deep, "/short");
  EXPECT_EQ(db.get_op_metric("short", "naive")->memory_point, 4u);

  // Writes raw bytes past the encoder. A damaged record must raise Encoding and not look like a
  // missing one, which would be an empty result.
  db.insert(Tree::Stats, "broken+naive", b({1, 2, 3}));
  try {
    db.get_op_metric("broken", "naive");
    FAIL() << "decoded";
  } catch (const QuorvFSException& e) {
    EXPECT_EQ(e.variant(), QuorvFSError::Encoding);
  }

  // Names that are not UTF-8 get their own records, byte for byte.
  db.set_op_metric(naive_metric("bad\xff", 1));
  // Neither 0xff nor 0xfe can occur in UTF-8. A lossy conversion would turn both names into the
  // same replacement text, and this record would overwrite the previous one.
  db.set_op_metric(naive_metric("bad\xfe", 2));
  ASSERT_TRUE(db.get_op_metric("bad\xff", "naive"));
  EXPECT_EQ(db.get_op_metric("bad\xff", "naive")->path, "bad\xff");
  EXPECT_EQ(db.get_op_metric("bad\xfe", "naive")->memory_point, 2u);
}

TEST_F(MetaDbTest, RecordSusReplacesEarlierSuspicion) {
  MetaDb db = MetaDb::open(db_path());
  Sus sus;
  sus.path = "docs/a.txt";
  sus.interior = 1.5f;
  sus.curr = naive_metric("docs/a.txt", 3);
  db.record_sus(sus);
  sus.interior = 2.0f;
  db.record_sus(sus);
  EXPECT_EQ(keys(db, Tree::Sus), std::vector<std::string>{"docs/a.txt+naive"});
  EXPECT_EQ(db.get_sus("docs/a.txt", "naive"), sus);
}

// Records of docs/a.txt, a file named docs, a sibling docs2 and a deeper file.
void seed(MetaDb& db) {
  // "docs" has a record of its own beside the ones below it, while docs2/b and docs/a.txt2 share
  // only leading text with the names being renamed. A plain text prefix match would wrongly move
  // them.
  for (auto p : {"docs/a.txt", "docs", "docs2/b", "docs/sub/c", "docs/a.txt2"}) db.set_op_metric(naive_metric(p, 1));
  // The description "inode" sets this record apart from the one under the same key in Stats, so a
  // move that mixed up the trees would show.
  db.insert(Tree::Inodes, "docs/a.txt+naive", naive_metric("docs/a.txt", 1, "inode").encode());
  Sus sus;
  sus.path = "docs/a.txt";
  sus.curr = naive_metric("docs/a.txt", 1);
  sus.prev = naive_metric("docs/a.txt", 1);
  db.record_sus(sus);
}

TEST_F(MetaDbTest, RenameMovesThePathAndWhatLiesBelowIt) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> stats;
  };
  // In the first case docs/sub/c becomes papers/sub/c and docs itself becomes papers, but docs2/b
  // stays. In the second only the one file moves, and docs/a.txt2 is left alone. Renaming a path
  // without records changes nothing.
  const Case cases[] = {
      {"/docs",
       "/papers",
       {"docs2/b+naive", "papers+naive", "papers/a.txt+naive", "papers/a.txt2+naive", "papers/sub/c+naive"}},
      {"/docs/a.txt",
       "/docs/z",
       {"docs+naive", "docs/a.txt2+naive", "docs/sub/c+naive", "docs/z+naive", "docs2/b+naive"}},
      {"/nothing",
       "/else",
       {"docs+naive", "docs/a.txt+naive", "docs/a.txt2+naive", "docs/sub/c+naive", "docs2/b+naive"}},
  };
  // Every case gets its own seeded database, because a rename changes the records the next case
  // would start from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    TempDir dir;
    MetaDb db = MetaDb::open(dir.path() / "db");
    seed(db);
    db.rename_metrics(c.from, c.to);
    EXPECT_EQ(keys(db, Tree::Stats), c.stats);
  }

  TempDir dir;
  MetaDb db = MetaDb::open(dir.path() / "db");
  seed(db);
  db.rename_metrics("/docs", "/papers");
  // A record keeps what it says: where and at which checkpoint its classification was made.
  auto moved = db.get_op_metric("papers/sub/c", "naive");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, "docs/sub/c");
  EXPECT_EQ(moved->memory_point, 1u);
  // Compares encoded bytes: the move changes the key and leaves the stored value exactly as it
  // was.
  EXPECT_EQ(db.get(Tree::Inodes, "papers/a.txt+naive"), naive_metric("docs/a.txt", 1, "inode").encode());
  EXPECT_FALSE(db.get(Tree::Inodes, "docs/a.txt+naive"));
  auto sus = db.get_sus("papers/a.txt", "naive");
  ASSERT_TRUE(sus);
  EXPECT_EQ(sus->path, "docs/a.txt");
  EXPECT_EQ(sus->curr.memory_point, 1u);
  EXPECT_EQ(sus->prev->memory_point, 1u);
}

// The names index: an object's names by inode number, kept with renames of the names and their
// directories, and without the names removed.
TEST_F(MetaDbTest, NamesIndexFollowsRenamesAndRemovals) {
  MetaDb db = MetaDb::open(db_path());
  // Names are accepted with or without the leading slash and are listed without it, in sorted
  // order.
  db.index_name(7, "/docs/a.txt");
  db.index_name(7, "docs/link");
  db.index_name(8, "docs/b.txt");
  db.index_name(7, "docs/link");  // again: nothing changes
  EXPECT_EQ(db.indexed_names(7), (std::vector<std::string>{"docs/a.txt", "docs/link"}));
  EXPECT_EQ(db.indexed_names(9), std::vector<std::string>{});

  db.rename_metrics("/docs", "/papers");
  EXPECT_EQ(db.indexed_names(7), (std::vector<std::string>{"papers/a.txt", "papers/link"}));
  // A name given to another object leaves the first one's names.
  db.index_name(8, "papers/link");
  // A name leads to one inode at a time, so giving papers/link to inode 8 took it away from inode
  // 7.
  EXPECT_EQ(db.indexed_names(7), std::vector<std::string>{"papers/a.txt"});
  // Renamed over: the replaced object loses the name.
  db.rename_metrics("/papers/b.txt", "/papers/a.txt");
  EXPECT_EQ(db.indexed_names(7), std::vector<std::string>{});
  EXPECT_EQ(db.indexed_names(8), (std::vector<std::string>{"papers/a.txt", "papers/link"}));
  db.unindex_name("/papers/link");
  // Unindexing a name that is not in the index is harmless and leaves the others in place.
  db.unindex_name("/papers/nothing");
  EXPECT_EQ(db.indexed_names(8), std::vector<std::string>{"papers/a.txt"});
  // Keys of this tree are bare paths with no classifier suffix, unlike those of Stats and Sus.
  EXPECT_EQ(keys(db, Tree::Names), std::vector<std::string>{"papers/a.txt"});
}

// The records of a removed name go to another name of the same file: the newer metric record stays,
// a suspicion moves only where there is none.
TEST_F(MetaDbTest, MergeRecordsKeepsTheNewerRecord) {
  MetaDb db = MetaDb::open(db_path());
  db.set_op_metric(naive_metric("old", 4));
  db.set_op_metric(naive_metric("kept", 2));
  Sus sus;
  sus.path = "old";
  sus.curr = naive_metric("old", 5);
  db.record_sus(sus);
  db.merge_records("/old", "/kept");
  // Checkpoint 4 of "old" beats checkpoint 2 of "kept", so the moved record replaces the one
  // already there.
  EXPECT_EQ(db.get_op_metric("kept", "naive")->memory_point, 4u);
  EXPECT_EQ(db.get_op_metric("kept", "naive")->path, "old");
  EXPECT_EQ(db.get_sus("kept", "naive"), sus);
  EXPECT_EQ(keys(db, Tree::Stats), std::vector<std::string>{"kept+naive"});
  EXPECT_EQ(keys(db, Tree::Sus), std::vector<std::string>{"kept+naive"});

  db.set_op_metric(naive_metric("older", 1));
  // Now the source is the older one, 1 against 4. The target keeps its record, and the source's is
  // deleted all the same, so no record stays under a removed name.
  db.merge_records("older", "kept");
  EXPECT_EQ(db.get_op_metric("kept", "naive")->memory_point, 4u);
  EXPECT_FALSE(db.get_op_metric("older", "naive"));
  db.forget_records("kept");
  EXPECT_EQ(keys(db, Tree::Stats), std::vector<std::string>{});
  EXPECT_EQ(keys(db, Tree::Sus), std::vector<std::string>{});
}

TEST_F(MetaDbTest, CountersNestAndVanishAtZero) {
  MetaDb db = MetaDb::open(db_path());
  {
    Semaphore outer("/a", db);
    EXPECT_EQ(db.busy().count("/a"), 1u);
    EXPECT_TRUE(db.is_pinned("/a"));
    {
      Semaphore inner("/a", db);
      EXPECT_EQ(db.busy().count("/a"), 2u);
      Semaphore moved = std::move(inner);  // a moved-from hold gives nothing back
    }
    // Two holds were counted and one was given back, by moved: 2 - 1 = 1. Had inner given its hold
    // back too, the count would already be 0 while outer is still held.
    EXPECT_EQ(db.busy().count("/a"), 1u);
    outer.release();
    EXPECT_EQ(db.busy().count("/a"), 0u);
    EXPECT_FALSE(db.is_pinned("/a"));
    outer.release();  // a second release does nothing
    EXPECT_EQ(db.busy().count("/a"), 0u);
  }
  EXPECT_FALSE(db.is_pinned("/"));
}

TEST_F(MetaDbTest, BusyTestMatchesWholePathComponents) {
  MetaDb db = MetaDb::open(db_path());
  Semaphore held("/docs/a", db);
  struct Case {
    const char* path;
    bool pinned;
  };
  const Case cases[] = {
      {"/docs/a", true},     // self
      {"/docs", true},       // parent
      {"/", true},           // root
      {"/docs/a/x", false},  // child of the busy path
      {"/docs/ab", false},   // sibling sharing the text
      {"/doc", false},       // text prefix of the parent
      {"/elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db.is_pinned(c.path), c.pinned) << c.path;
}

TEST_F(MetaDbTest, ConcurrentTakesAndReleasesLeaveNoCounter) {
  MetaDb db = MetaDb::open(db_path());
  const std::vector<std::string> paths = {"/a", "/a/b", "/c", "/d/e/f"};
  std::atomic<bool> pinned_seen_free{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      MetaDb mine = db;  // each task has its own handle
      for (int i = 0; i < 60; ++i) {
        // Thread t starts at path t modulo 4, so threads 0 and 4 both begin with /a. Every path is
        // therefore contended by two threads at about the same time, and /a is also the parent of
        // /a/b.
        const std::string& p = paths[static_cast<std::size_t>(t + i) % paths.size()];
        Semaphore hold(p, mine);
        if (!mine.is_pinned(p)) pinned_seen_free = true;
        // Raises the same counter a second time. Each pass of the loop releases it first and then
        // hold, so counters keep rising and falling between 0 and higher values under contention.
        Semaphore nested(p, mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The flag is atomic because any of the threads may set it; it is read here after all of them
  // have been joined.
  EXPECT_FALSE(pinned_seen_free) << "a held path was reported free";
  EXPECT_FALSE(db.is_pinned("/"));
}

TEST(MetaDbHelpers, CounterBytes) {
  // Counters are eight bytes, big-endian, in two's complement: all 0xff is -1, a 1 in the second
  // last byte is 256, and -2 ends in 0xfe.
  EXPECT_EQ(ivec_to_i64(b({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})), -1);
  EXPECT_EQ(ivec_to_i64(b({0, 0, 0, 0, 0, 0, 1, 0})), 256);
  EXPECT_EQ(i64_to_ivec(-2), b({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  // Lengths 0, 7 and 9 are all refused: there is no padding of short input and no cutting of long
  // input.
  for (const Bytes& bad : {b({}), b({0, 0, 0, 0, 0, 0, 0}), b({0, 0, 0, 0, 0, 0, 0, 0, 0})}) {
    try {
      ivec_to_i64(bad);
      ADD_FAILURE() << "converted " << bad.size() << " bytes";
    } catch (const QuorvFSException& e) {
      EXPECT_EQ(e.variant(), QuorvFSError::Bug);
      EXPECT_STREQ(e.what(), "BUG!: could not convert slice to array");
    }
  }
  EXPECT_EQ(ivec_to_path(b({'/', 'a'})), stdfs::path("/a"));
  // One byte that is not UTF-8 makes the whole result empty; the valid part before it is not
  // returned.
  EXPECT_EQ(ivec_to_path(b({'/', 0xff})), stdfs::path());
}

}  // namespace
}  // namespace quorv::fs
