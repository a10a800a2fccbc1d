/*
 * Tests the byte encoding of an attribute map and the functions that keep one such map per path in
 * a side file under the metadata directory. The fixture builds a store with docs/a.txt and a
 * hidden metadata directory inside it. Writes and removals also receive the store object's real
 * path, while reads, listings, moves and drops work from the metadata directory and the mount path
 * alone. Since attributes are filed by path, a rename or unlink has to be followed by a matching
 * move or drop.
 */
#include "quorv-fs/src/quorv/ops/xattr.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "quorv-fs/tests/test_support.hpp"

namespace quorv::fs::xattr {
namespace {

using quorv::fs::testing::TempDir;

Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// {"user.a": "xy"}, written out by hand.
const Bytes kOneEntry = bytes({1, 0, 0, 0, 0, 0, 0, 0,                                // one entry
                               0, 0, 0, 0,                                            // name: os string variant 0
                               6, 0, 0, 0, 0, 0, 0, 0, 'u', 's', 'e', 'r', '.', 'a',  // name bytes
                               2, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'});                    // value

TEST(XattrMapEncoding, MatchesTheByteLayout) {
  // An empty map is just its 8-byte count of zero.
  EXPECT_EQ(encode_map({}), Bytes(8, 0));
  EXPECT_EQ(encode_map({{"user.a", "xy"}}), kOneEntry);
  EXPECT_EQ(decode_map(kOneEntry), (XattrMap{{"user.a", "xy"}}));
  Bytes trailing = kOneEntry;
  trailing.insert(trailing.end(), {9, 9, 9});
  // Bytes after the last entry are ignored, so a decoded map does not prove that the input had the
  // right length.
  EXPECT_EQ(decode_map(trailing), (XattrMap{{"user.a", "xy"}}));
  // Binary names and values survive.
  XattrMap binary{{std::string("user.\xff\x01", 7), std::string("\0\x80", 2)}};
  EXPECT_EQ(decode_map(encode_map(binary)), binary);
}

TEST(XattrMapEncoding, RejectsDamagedInput) {
  Bytes cut(kOneEntry.begin(), kOneEntry.end() - 1);
  Bytes bad_variant = kOneEntry;
  // Byte 8 is the first byte after the entry count, the variant tag of the name, and 0 is the
  // accepted value.
  bad_variant[8] = 1;
  // This count and the length below far exceed the bytes that follow. They have to end in
  // EncodingError, so a failed allocation would not pass the test.
  Bytes huge_count = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
  Bytes huge_len = kOneEntry;
  huge_len[19] = 0x7f;  // top byte of the name length
  for (const Bytes& b : {Bytes{}, Bytes(7, 0), cut, bad_variant, huge_count, huge_len}) {
    EXPECT_THROW(decode_map(b), EncodingError) << b.size();
  }
}

TEST(XattrSideFiles, Location) {
  EXPECT_EQ(side_dir("/s/.meta", "/docs/a.txt"), std::filesystem::path("/s/.meta/docs/a.txt"));
  EXPECT_EQ(side_dir("/s/.meta", "/"), std::filesystem::path("/s/.meta"));
  // A path with ".." is not resolved but answered with an empty path, so it can't lead out of the
  // metadata directory.
  EXPECT_EQ(side_dir("/s/.meta", "/docs/../x"), std::filesystem::path());
}

class XattrStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(store() / "docs");
    std::ofstream(store() / "docs/a.txt") << "hello";
    std::filesystem::create_directories(metadir());
  }
  std::filesystem::path store() const { return tmp_.path() / "store"; }
  std::filesystem::path metadir() const { return store() / ".__.quorv./.root/.meta"; }
  int set(const std::string& path, std::string_view name, std::string_view value, std::uint32_t flags = 0) {
    // The leading slash is cut off because joining an absolute path with operator/ would throw
    // away the store root. For "/" the rest is empty and the result is the root itself.
    return setxattr_at(metadir(), store() / path.substr(1), path, name, value, flags).err;
  }
  int remove(const std::string& path, std::string_view name) {
    return removexattr_at(metadir(), store() / path.substr(1), path, name).err;
  }
  TempDir tmp_;
};

// The stored value has 5 bytes. Size 0 only asks for the length, 3 is too small, 5 fits exactly,
// and 10 still returns just the 5 bytes.
TEST_F(XattrStore, GetAnswersSizeValueOrErange) {
  ASSERT_EQ(set("/docs/a.txt", "user.k", "12345"), 0);
  struct Case {
    std::uint32_t size;
    int error;
    bool size_only;
    std::string data;
  };
  const Case cases[] = {
      {0, 0, true, ""},
      {3, ERANGE, false, ""},
      {5, 0, false, "12345"},
      {10, 0, false, "12345"},
  };
  for (const auto& c : cases) {
    auto r = getxattr_at(metadir(), "/docs/a.txt", "user.k", c.size);
    EXPECT_EQ(r.error(), c.error) << c.size;
    // An error result holds no value to dereference, so a default one stands in. Its empty data
    // and false size_only match the ERANGE row.
    const XattrBytes a = r ? *r : XattrBytes{};
    EXPECT_EQ(a.size_only, c.size_only) << c.size;
    if (c.size_only) {
      EXPECT_EQ(a.size, 5u);
    }
    EXPECT_EQ(a.data, c.data) << c.size;
  }
  EXPECT_EQ(getxattr_at(metadir(), "/docs/a.txt", "user.none", 0).error(), ENODATA);
  // A path that never had attributes answers like a path that lacks this one name.
  EXPECT_EQ(getxattr_at(metadir(), "/docs", "user.k", 0).error(), ENODATA);
}

TEST_F(XattrStore, ListAnswersNamesWithTerminators) {
  EXPECT_EQ(listxattr_at(metadir(), "/docs/a.txt", 0).value().size, 0u) << "no attributes: the empty set";
  EXPECT_EQ(listxattr_at(metadir(), "/docs/a.txt", 0).error(), 0);
  ASSERT_EQ(set("/docs/a.txt", "user.a", "1"), 0);
  ASSERT_EQ(set("/docs/a.txt", "user.bb", "2"), 0);
  // Each name counts with its terminator: "user.a" takes 7 bytes and "user.bb" takes 8, together
  // 15. A buffer of 14 is therefore one byte short.
  EXPECT_EQ(listxattr_at(metadir(), "/docs/a.txt", 0).value().size, 15u);
  EXPECT_EQ(listxattr_at(metadir(), "/docs/a.txt", 14).error(), ERANGE);
  auto a = listxattr_at(metadir(), "/docs/a.txt", 15);
  EXPECT_EQ(a.error(), 0);
  // The explicit length keeps the embedded zero bytes, where a plain literal would end at the
  // first.
  EXPECT_EQ(a->data, std::string("user.a\0user.bb\0", 15));
  EXPECT_EQ(listxattr_at(metadir(), "/docs/a.txt", 100).value().data.size(), 15u);
}

TEST_F(XattrStore, CreateAndReplaceFlags) {
  EXPECT_EQ(set("/docs/a.txt", "user.k", "v", kReplace), ENODATA);
  EXPECT_EQ(set("/docs/a.txt", "user.k", "v", kCreate), 0);
  EXPECT_EQ(set("/docs/a.txt", "user.k", "w", kCreate), EEXIST);
  // With both flags on an existing name, the create rule decides and the answer is EEXIST.
  EXPECT_EQ(set("/docs/a.txt", "user.k", "w", kCreate | kReplace), EEXIST);
  EXPECT_EQ(set("/docs/a.txt", "user.k", "w", kReplace), 0);
  EXPECT_EQ(getxattr_at(metadir(), "/docs/a.txt", "user.k", 10).value().data, "w");
  // Setting checks that the store object exists, so no side file is made for a missing one.
  EXPECT_EQ(set("/docs/missing", "user.k", "v"), ENOENT);
}

TEST_F(XattrStore, ShorterValueReplacesTheWholeSideFile) {
  ASSERT_EQ(set("/docs/a.txt", "user.k", std::string(100, 'x')), 0);
  ASSERT_EQ(set("/docs/a.txt", "user.k", "y"), 0);
  EXPECT_EQ(getxattr_at(metadir(), "/docs/a.txt", "user.k", 10).value().data, "y");
  const auto side = metadir() / "docs/a.txt/~xattr-v1.bin";
  // Decoding ignores trailing bytes, so remains of the 100-byte value would not show in the value
  // read above. Comparing the file size does reveal them.
  EXPECT_EQ(std::filesystem::file_size(side), encode_map({{"user.k", "y"}}).size());
  // Only the side file is left in its directory (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(side.parent_path()), {}), 1);
}

TEST_F(XattrStore, RemoveAndDirectories) {
  ASSERT_EQ(set("/docs", "user.dir", "d"), 0) << "directories carry attributes too";
  ASSERT_EQ(set("/", "user.root", "r"), 0);
  EXPECT_EQ(getxattr_at(metadir(), "/docs", "user.dir", 10).value().data, "d");
  EXPECT_EQ(getxattr_at(metadir(), "/", "user.root", 10).value().data, "r");
  EXPECT_EQ(remove("/docs", "user.none"), ENODATA);
  EXPECT_EQ(remove("/docs", "user.dir"), 0);
  // Once its last name is removed, a path lists as an empty set and not as an error.
  EXPECT_EQ(listxattr_at(metadir(), "/docs", 0).value().size, 0u);
  EXPECT_EQ(getxattr_at(metadir(), "/docs", "user.dir", 0).error(), ENODATA);
}

TEST_F(XattrStore, DamagedSideFileReadsAsNoDataAndIsRewrittenWhole) {
  std::filesystem::create_directories(metadir() / "docs/a.txt");
  // These four bytes are shorter than the entry count, so decoding fails. Reads treat that as no
  // attributes, and the next set starts from an empty map.
  std::ofstream(metadir() / "docs/a.txt/~xattr-v1.bin") << "junk";
  EXPECT_EQ(getxattr_at(metadir(), "/docs/a.txt", "user.k", 0).error(), ENODATA);
  EXPECT_EQ(set("/docs/a.txt", "user.k", "v"), 0);
  EXPECT_EQ(getxattr_at(metadir(), "/docs/a.txt", "user.k", 10).value().data, "v");
}

TEST_F(XattrStore, AttributesFollowRenameAndGoWithUnlink) {
  std::filesystem::create_directories(store() / "docs/sub");
  std::ofstream(store() / "docs/sub/b") << "b";
  ASSERT_EQ(set("/docs/a.txt", "user.k", "a"), 0);
  ASSERT_EQ(set("/docs/sub", "user.d", "dir"), 0);
  ASSERT_EQ(set("/docs/sub/b", "user.k", "b"), 0);

  // A file renamed over another takes its own attributes along; the replaced one's are gone.
  ASSERT_EQ(set("/docs/sub/b", "user.only_b", "1"), 0);
  // Only the attributes move. The files in the store stay where they are, since the call gets
  // nothing but the metadata directory and two mount paths.
  move_xattrs_at(metadir(), "/docs/a.txt", "/docs/sub/b");
  EXPECT_EQ(getxattr_at(metadir(), "/docs/sub/b", "user.k", 10).value().data, "a");
  EXPECT_EQ(getxattr_at(metadir(), "/docs/sub/b", "user.only_b", 0).error(), ENODATA);
  EXPECT_EQ(getxattr_at(metadir(), "/docs/a.txt", "user.k", 0).error(), ENODATA);

  // A directory's rename carries the attributes of everything below it.
  move_xattrs_at(metadir(), "/docs/sub", "/moved");
  EXPECT_EQ(getxattr_at(metadir(), "/moved", "user.d", 10).value().data, "dir");
  // The value is "a" because the first move had already replaced the attributes of /docs/sub/b.
  EXPECT_EQ(getxattr_at(metadir(), "/moved/b", "user.k", 10).value().data, "a");

  drop_xattrs_at(metadir(), "/moved/b");
  EXPECT_EQ(getxattr_at(metadir(), "/moved/b", "user.k", 0).error(), ENODATA);
  EXPECT_EQ(getxattr_at(metadir(), "/moved", "user.d", 10).value().data, "dir");
  drop_xattrs_at(metadir(), "/");  // never drops everything
  EXPECT_EQ(getxattr_at(metadir(), "/moved", "user.d", 10).value().data, "dir");
}

// The side file of /docs lies in the same metadata directory as the entries for its children. A
// child named like the side file would claim the same path unless its name is mapped to another
// one.
TEST_F(XattrStore, NameOfASideFileNeverEatsTheParentsAttributes) {
  std::ofstream(store() / "docs/other") << "o";
  ASSERT_EQ(set("/docs", "user.d", "dir"), 0);
  ASSERT_EQ(set("/docs/other", "user.k", "o"), 0);
  // Every name a user may choose, the side file's own included, keeps both its and the parent's.
  for (const char* name : {"xattr-v1.bin", "~xattr-v1.bin", "~~xattr-v1.bin"}) {
    const std::string path = std::string("/docs/") + name;
    std::ofstream(store() / "docs" / name) << "n";
    ASSERT_EQ(set(path, "user.n", name), 0) << name;
    // The first round carries user.k along. In later rounds the source has no attributes left, and
    // such a move must not disturb the parent either.
    move_xattrs_at(metadir(), "/docs/other", path + ".moved");
    EXPECT_EQ(getxattr_at(metadir(), "/docs", "user.d", 10).value().data, "dir") << name;
    EXPECT_EQ(getxattr_at(metadir(), path, "user.n", 64).value().data, name) << name;
    drop_xattrs_at(metadir(), path);
    EXPECT_EQ(getxattr_at(metadir(), "/docs", "user.d", 10).value().data, "dir") << name;
  }
}

// Each set reads the whole map, changes one name and writes it back, so two unsynchronised writers
// could drop each other's names. Eight threads with 20 names each must leave all 160.
TEST_F(XattrStore, ConcurrentWritersLoseNoName) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(set("/docs/a.txt", "user.t" + std::to_string(t) + "." + std::to_string(i), "v"), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::uint32_t want = 0;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) {
      // The extra 1 is the terminator. A thread has ten names of 9 characters and ten of 10, which
      // gives 210 bytes per thread and 1680 in all.
      want += static_cast<std::uint32_t>(("user.t" + std::to_string(t) + "." + std::to_string(i)).size() + 1);
    }
  }
  EXPECT_EQ(listxattr_at(metadir(), "/docs/a.txt", 0).value().size, want);
}

}  // namespace
}  // namespace quorv::fs::xattr
