/*
 * Drives BusyPaths through take, renamed, removed, with_path and give_back. A hold follows renames
 * of its path or of a directory above it, so its holder asks path_of or with_path for the current
 * name. Removing or replacing the path drops the hold, which is still given back afterwards. The
 * last test races a writer against a renamer to check that their callbacks exclude each other.
 */
#include "quorv-fs/src/quorv/meta/busy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorv::fs {
namespace {

TEST(BusyPaths, HoldsFollowRenamesOfThemselvesAndTheirDirectories) {
  BusyPaths busy;
  auto file = busy.take("/d/f");
  auto other = busy.take("/d2/g");
  busy.renamed("/d/f", "/d/g");
  EXPECT_EQ(busy.path_of(*file), "/d/g");
  EXPECT_FALSE(busy.is_busy("/d/f"));
  EXPECT_TRUE(busy.is_busy("/d/g"));
  busy.renamed("/d", "/e");
  EXPECT_EQ(busy.path_of(*file), "/e/g");
  EXPECT_EQ(busy.path_of(*other), "/d2/g") << "a name that only shares the text is not below";
  EXPECT_FALSE(busy.is_busy("/d"));
  busy.give_back(file);
  busy.give_back(file);
  busy.give_back(other);
  EXPECT_FALSE(busy.is_busy("/"));
}

TEST(BusyPaths, RemovedOrReplacedPathsDropTheirHolds) {
  struct Case {
    const char* what;
    void (*change)(BusyPaths&);
    bool dropped;
  };
  const Case cases[] = {
      {"unlink", [](BusyPaths& b) { b.removed("/a"); }, true},
      {"rmdir of the parent", [](BusyPaths& b) { b.removed("/"); }, true},
      {"replaced by a rename", [](BusyPaths& b) { b.renamed("/x", "/a"); }, true},
      {"failed rename onto it", [](BusyPaths& b) { b.renamed("/x", "/a", [] { return false; }); }, false},
      {"renamed itself", [](BusyPaths& b) { b.renamed("/a", "/b"); }, false},
      {"sibling removed", [](BusyPaths& b) { b.removed("/ab"); }, false},
  };
  for (const auto& c : cases) {
    BusyPaths busy;
    auto hold = busy.take("/a");
    c.change(busy);
    EXPECT_EQ(busy.dropped(*hold), c.dropped) << c.what;
    // with_path returns false once the hold is dropped, so a caller has to look at the result
    // before it counts the work as done.
    bool ran = busy.with_path(*hold, [](const std::string&) {});
    EXPECT_EQ(ran, !c.dropped) << c.what;
    busy.give_back(hold);
    EXPECT_FALSE(busy.is_busy("/")) << c.what;
  }
}

TEST(BusyPaths, RecordWritesSeeEitherTheOldNameBeforeTheMoveOrTheNewOne) {
  // A writer records under the name it is given; a renamer moves records in the same step. The last
  // record must always end under the final name.
  BusyPaths busy;
  auto hold = busy.take("/n0");
  // This string has no lock of its own: the writer and the renamer touch it only inside BusyPaths
  // callbacks, or when one thread is left.
  std::string records;  // the name the record was last written or moved to
  busy.with_path(*hold, [&](const std::string& p) { records = p; });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) busy.with_path(*hold, [&](const std::string& p) { records = p; });
  });
  for (int i = 0; i < 2000; ++i) {
    std::string from = "/n" + std::to_string(i), to = "/n" + std::to_string(i + 1);
    busy.renamed(from, to, [&] {
      // A writer that stored /n5 after the move to /n6 would make this comparison fail, and the
      // record could stay behind at /n5.
      if (records == from) records = to;
      return true;
    });
  }
  stop = true;
  writer.join();
  busy.with_path(*hold, [&](const std::string& p) { EXPECT_EQ(p, "/n2000"); });
  EXPECT_EQ(records, "/n2000");
  busy.give_back(hold);
}

}  // namespace
}  // namespace quorv::fs
