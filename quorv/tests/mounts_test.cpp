// By-source names, mount-table lines and lookups, and tree differences between a checkpoint and the store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/mounts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorv::vey::util;
using quorv::vey::Error;
using quorv::vey::ErrorKind;

// The command-line Error nested in an error report; fails the test when there is none.
template <class F>
Error cause_of(F&& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const std::exception& report) {
    // Stored before the cause is unpacked, so the caller gets the text even if no Error is nested.
    if (message != nullptr) *message = report.what();
    try {
      // Does nothing for a report without a cause. That case, and a cause of another type
      // swallowed below, both end in the failure after the try block.
      std::rethrow_if_nested(report);
    } catch (const Error& e) {
      return e;
    } catch (...) {}
  }
  ADD_FAILURE() << "no error report with an Error cause";
  return Error::any("none");
}

// Repeated "quorv:" prefixes go first, then the leading slashes, and each remaining slash becomes
// an underscore. The order shows in "/quorv:x": it does not start with the prefix, so only the
// slash is removed and "quorv:x" remains. The first three sources name one device and must share
// one directory.
TEST(BySource, NamesFromSources) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/sdb1", "by-source/dev_sdb1"},
      {"quorv:/dev/sdb1", "by-source/dev_sdb1"},
      {"dev/sdb1", "by-source/dev_sdb1"},
      {"quorv:/dev/mapper/vg-data", "by-source/dev_mapper_vg-data"},
      {"quorv:quorv:dev//x", "by-source/dev__x"},
      {"/quorv:x", "by-source/quorv:x"},
      {"quorv:///", "by-source/"},
      {"", "by-source/"},
  };
  for (const auto& [source, name] : cases) EXPECT_EQ(as_by_source(source), fs::path(name)) << source;
}

// These sources reduce to an empty name, "." or "..", which would point at by-source itself or its
// parent. "/dev/.." is accepted because it becomes the ordinary name "dev_..", and "..." is an
// ordinary name too.
TEST(BySource, NamesThatNameNoDirectoryAreRefused) {
  for (const char* source : {"", "quorv:/", ".", "/..", "quorv:.."}) {
    EXPECT_TRUE(by_source_problem(as_by_source(source)).has_value()) << source;
  }
  for (const char* source : {"/dev/loop3", "...", "/dev/.."}) {
    EXPECT_FALSE(by_source_problem(as_by_source(source)).has_value()) << source;
  }
}

// Escapes are a backslash and three octal digits: \040 is a space, \011 a tab, \134 a backslash.
// "\s" and "\12x" do not fit that form and stay as written. The number of optional fields before
// the lone "-" varies, so type and source have to be located from that dash. The source "none"
// counts as no source.
TEST(MountTable, LinesWithEscapesOptionalFieldsAndNoSource) {
  struct Case {
    std::string line;
    std::string mount_point, type;
    std::optional<std::string> source;
  } cases[] = {
      {"36 35 98:0 / /mnt/with\\040space\\011tab rw,noatime master:1 shared:2 - fuse quorv:/dev/sdb1 rw",
       "/mnt/with space\ttab", "fuse", "quorv:/dev/sdb1"},
      {"40 1 0:50 / /var/run/quorv/by-source/dev_loop3/inner rw - fuse.lindra /dev/loop3 rw,user_id=0",
       "/var/run/quorv/by-source/dev_loop3/inner", "fuse.lindra", "/dev/loop3"},
      {"41 1 0:51 / /x rw - fuseblk.lindra /dev/a\\134b rw", "/x", "fuseblk.lindra", "/dev/a\\b"},
      {"22 27 0:21 / /sys rw,relatime - sysfs none rw", "/sys", "sysfs", std::nullopt},
      {"23 27 0:6 / /back\\slash rw - tmpfs t\\12x rw", "/back\\slash", "tmpfs", "t\\12x"},
  };
  for (const auto& c : cases) {
    auto entry = parse_mountinfo_line(c.line);
    ASSERT_TRUE(entry.has_value()) << c.line;
    EXPECT_EQ(entry->mount_point, fs::path(c.mount_point)) << c.line;
    EXPECT_EQ(entry->fs_type, c.type) << c.line;
    EXPECT_EQ(entry->source, c.source) << c.line;
  }
  // Without the "-" separator the type and source cannot be found, so the line yields no entry.
  EXPECT_FALSE(parse_mountinfo_line("36 35 98:0 / /mnt rw").has_value());
  EXPECT_FALSE(parse_mountinfo_line("").has_value());
}

TEST(MountTable, FirstEntryOfTheTableIsFound) {
  fs::path dir = fs::temp_directory_path() / ("i14-mounttable-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(dir / "mountinfo") << "1 0 0:1 / /srv rw - ext4 /dev/first rw\n"
                                   << "2 1 0:2 / /srv rw - ext4 /dev/second rw\n";
  const auto entries = read_mount_table(dir / "mountinfo");
  // Both entries share the mount point /srv, and they are kept in table order, not merged.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "/dev/first");
  // Removed before the last check, which needs the path to be missing: an unreadable table throws
  // instead of returning an empty list.
  fs::remove_all(dir);
  EXPECT_THROW(read_mount_table(dir / "mountinfo"), std::system_error);
}

TEST(MountLookups, ErrorsCarryQuorvNotFound) {
  std::string message;
  Error e = cause_of([] { mount_point_to_dev("/no/such/mount/i14"); }, &message);
  EXPECT_EQ(e.kind(), ErrorKind::QUORVNotFound);
  EXPECT_EQ(e.path(), fs::path("/no/such/mount/i14"));
  EXPECT_EQ(message, "The path is not the root of any mounted device.");

  // Both lookups report the path exactly as it was passed in, although it does not exist.
  for (auto lookup : {&path_to_blockdev, &get_lindra_dev}) {
    e = cause_of([&] { lookup("/no/such/path/i14/x"); });
    EXPECT_EQ(e.kind(), ErrorKind::QUORVNotFound);
    EXPECT_EQ(e.path(), fs::path("/no/such/path/i14/x"));
  }
  // /proc is an ordinary mount: its source (normally "proc") comes back, and no store device.
  bool proc_found = false;
  std::optional<std::string> proc_source;
  for (const auto& entry : read_mount_table()) {
    if (entry.mount_point == "/proc") {
      proc_found = true;
      proc_source = entry.source;
      break;
    }
  }
  // Stops here if /proc is not listed; otherwise an empty proc_source would be mistaken for a
  // mount without a source below.
  ASSERT_TRUE(proc_found);
  if (proc_source) {
    EXPECT_EQ(path_to_blockdev("/proc/self/status"), *proc_source);
  } else {
    EXPECT_EQ(cause_of([] { path_to_blockdev("/proc/self/status"); }).kind(), ErrorKind::QUORVNotFound);
  }
  // The path lies on a mount, but not on one of the store's type, so this lookup fails where
  // path_to_blockdev can succeed.
  e = cause_of([] { get_lindra_dev("/proc/self/status"); });
  EXPECT_EQ(e.kind(), ErrorKind::QUORVNotFound);
  EXPECT_EQ(e.path(), fs::path("/proc/self/status"));
}

// Doubled slashes, "." components and a trailing slash do not change a key; a leading slash does,
// since it makes the path absolute. SkipMap uses the same keys, so "x/y/" finds the entry stored
// as "x//y".
TEST(PathKeys, ComponentsDecideEquality) {
  PathSet set;
  for (const char* p : {"a/b", "a//b", "a/./b", "a/b/", "./a/b"}) set.insert(p);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_NE(path_key("a/b"), path_key("/a/b"));
  EXPECT_NE(path_key("a/b"), path_key("a/b/c"));
  SkipMap skip{{"x//y", 7}};
  EXPECT_EQ(skip.count("x/y/"), 1u);
}

class FileDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together give each test its own tree, even when tests run
    // in parallel.
    root_ = fs::temp_directory_path() / ("i14-diff-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    live_ = root_ / "live";
    mem_ = root_ / "mem";
    fs::create_directories(live_);
    fs::create_directories(mem_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void file(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  fs::path root_, live_, mem_;
};

// The comparison is about existence, so same.txt is not reported despite its new content. The
// hidden area is matched by name prefix at the top level, which also leaves out ".__.quorv.x";
// below "c" the same name is ordinary and gets reported. A lost directory is listed along with its
// contents.
TEST_F(FileDiff, ReportsWhatTheStoreLostOutsideTheHiddenArea) {
  file(mem_ / "a/b.txt");
  file(mem_ / ".__.quorv./.root/.quarantine/a/b.txt/naive.zqf");
  file(mem_ / ".__.quorv.x/f");
  file(mem_ / "c/.__.quorv./f");
  file(mem_ / "same.txt", "old");
  file(live_ / "same.txt", "new content");
  fs::create_directories(live_ / "c");
  // The link is an entry of its own and is never entered (the store's dirlink leads elsewhere).
  file(mem_ / "hidden/secret");
  file(live_ / "hidden/secret");
  fs::create_symlink("hidden", mem_ / "dirlink");
  fs::create_directories(live_ / "empty");
  fs::create_symlink("empty", live_ / "dirlink");
  fs::create_symlink("nowhere", mem_ / "dangling");
  fs::create_symlink("nowhere", live_ / "dangling");  // dangling in the store too: counts as lost

  // The set starts non-empty to show that the diff adds to what the caller passes in.
  PathSet diff{"already/there"};
  get_file_diff_in(live_, mem_, diff);
  const PathSet expected{"already/there", "a", "a/b.txt", "c/.__.quorv.", "c/.__.quorv./f", "dangling"};
  EXPECT_EQ(diff, expected);
}

// The listings a diff can be made from later: every entry outside the hidden area (links not
// entered), or only those that resolve.
TEST_F(FileDiff, ListingsOfATree) {
  // The two listings differ in "dangling" alone, as the default leaves out links that do not
  // resolve. "dirlink" is listed in both, but "dirlink/secret" in neither. A missing root gives an
  // empty listing, not an error.
  file(mem_ / "a/b.txt");
  file(mem_ / ".__.quorv./.root/.quarantine/a/b.txt/naive.zqf");
  file(mem_ / "c/.__.quorv./f");
  file(mem_ / "hidden/secret");
  fs::create_symlink("hidden", mem_ / "dirlink");
  fs::create_symlink("nowhere", mem_ / "dangling");
  const PathSet resolving{"a", "a/b.txt", "c", "c/.__.quorv.", "c/.__.quorv./f", "hidden", "hidden/secret", "dirlink"};
  PathSet all = resolving;
  all.insert("dangling");
  EXPECT_EQ(list_tree(mem_, false), all);
  EXPECT_EQ(list_tree(mem_), resolving);
  EXPECT_TRUE(list_tree(root_ / "missing").empty());
}

TEST_F(FileDiff, SkipMapAndInvalidUtf8Names) {
  file(mem_ / "skipped.txt");
  file(mem_ / "reported.txt");
  file(mem_ / ".__.quorv.\xff");  // not UTF-8: never excluded
  PathSet diff;
  // The key is written "./skipped.txt" and still matches, because lookups compare components and
  // not the raw text.
  const SkipMap skip{{"./skipped.txt", 4}};
  get_file_diff_in(live_, mem_, diff, &skip);
  EXPECT_EQ(diff, (PathSet{"reported.txt", ".__.quorv.\xff"}));

  PathSet all;
  const SkipMap empty;
  get_file_diff_in(live_, mem_, all, &empty);
  // An empty map skips nothing. The live directory is empty, so all three files count as lost.
  EXPECT_EQ(all.size(), 3u);
}

// A plain file on the live side, a plain file on the checkpoint side and a missing checkpoint all
// give the same message. The check comes before the first insertion, so the caller's set keeps
// just "keep".
TEST_F(FileDiff, OnlyBetweenDirectories) {
  file(root_ / "plain");
  PathSet diff{"keep"};
  for (auto [live, mem] :
       {std::pair{root_ / "plain", mem_}, std::pair{live_, root_ / "plain"}, std::pair{live_, root_ / "missing"}}) {
    std::string message;
    Error e = cause_of([&] { get_file_diff_in(live, mem, diff); }, &message);
    EXPECT_EQ(e.kind(), ErrorKind::Any);
    EXPECT_EQ(message, "Can only calculate file differences between directories");
  }
  EXPECT_EQ(diff, PathSet{"keep"});
}

}  // namespace
