// `quorv rectify` over a damaged quarantine tree, and its exit status while flagged files stay damaged.
// The damage is done beneath the protected file system and the records are written by the test, as the
// file system writes them.
#include <functional>
#include <set>

#include "tests/integration/rectify_fixture.hpp"

namespace {

using namespace quorv::test::rectify;
using quorv::test::ProgramResult;

class RectifyTree : public RectifyFixture {};

// Entries that are not records (left by a crash, damaged, or a link loop) are named and passed over;
// every other file is restored.
TEST_F(RectifyTree, BadEntriesAreNamedAndTheRestRestored) {
  const auto texts = real_texts(2);
  ASSERT_GE(texts.size(), 2u);
  const std::map<fs::path, std::string> clean = {{"a.txt", read_file(texts[0])}, {"docs/b.txt", read_file(texts[1])}};
  ASSERT_NO_FATAL_FAILURE(mount());
  const auto [clean_cp, classes] = clean_store(clean);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [rel, bytes] : clean) {
    std::ofstream(inner_ / rel, std::ios::binary | std::ios::trunc) << encrypt(bytes, 5);
  }
  const std::uint64_t dirty = checkpoint();
  for (const auto& [rel, bytes] : clean) {
    crafted(rel.string(), dirty, std::pair{clean_cp, classes.at(rel)}).save(quarantine_);
  }

  struct Bad {
    fs::path entry;  // below the quarantine root
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Bad> bad = {
      {"a.txt/~.pca.zqf.4242.0.tmp", [](const fs::path& p) { std::ofstream{p}; }},
      {"docs/b.txt/pca.zqf", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << keystream(300, 9); }},
      {"docs/c.txt/naive.zqf",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         std::ofstream{p};
       }},
      {"docs/loop", [](const fs::path& p) { fs::create_directory_symlink(".", p); }},
  };
  for (const Bad& b : bad) b.make(quarantine_ / b.entry);

  const ProgramResult show = rectify({"show"});
  const ProgramResult now = rectify({"now"});
  for (const ProgramResult& r : {show, now}) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const Bad& b : bad) {
      EXPECT_NE(r.err.find("skipping quarantine entry " + (quarantine_ / b.entry).string() + ": "), std::string::npos)
          << b.entry << "\n"
          << r.err;
    }
  }
  EXPECT_NE(show.out.find("💣 dirty points: " + std::to_string(dirty)), std::string::npos) << show.out;
  for (const auto& [rel, bytes] : clean) EXPECT_EQ(read_file(mp_ / rel), bytes) << rel << "\n" << now.out << now.err;
  // The good records are gone, the bad entries stay as they were.
  for (const auto& [rel, bytes] : clean) EXPECT_FALSE(fs::exists(quarantine_ / rel / "naive.zqf")) << rel;
  for (const Bad& b : bad) EXPECT_TRUE(fs::exists(fs::symlink_status(quarantine_ / b.entry))) << b.entry;
  ASSERT_NO_FATAL_FAILURE(unmount());
}

// `now` fails while a flagged file that still exists has no clean copy; a file flagged at its first
// write does not count, and a flagged file that no longer exists is said once and then passed by.
TEST_F(RectifyTree, ExitStatusWithAFileThatHasNoCleanCopy) {
  const auto texts = real_texts(3);
  ASSERT_GE(texts.size(), 3u);
  const std::map<fs::path, std::string> clean = {
      {"damaged.txt", read_file(texts[0])}, {"first.txt", read_file(texts[1])}, {"deleted.txt", read_file(texts[2])}};
  ASSERT_NO_FATAL_FAILURE(mount());
  const auto [clean_cp, classes] = clean_store(clean);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [rel, bytes] : clean) {
    std::ofstream(inner_ / rel, std::ios::binary | std::ios::trunc) << encrypt(bytes, 8);
  }
  const std::uint64_t dirty = checkpoint();
  // No checkpoint holds content that classifies as these records' clean classification.
  const quorv::ai::Output never(quorv::ai::NaiveClassification{"never seen", std::nullopt, {"none"}, {}});
  crafted("damaged.txt", dirty, std::pair{clean_cp, never}).save(quarantine_);
  crafted("deleted.txt", dirty, std::pair{clean_cp, never}).save(quarantine_);
  crafted("first.txt", dirty, std::nullopt).save(quarantine_);
  // Removed while the protected file system did not see it (its records stay where they are).
  fs::remove(inner_ / "deleted.txt");

  struct Run {
    std::function<void()> before;
    int status;
    std::vector<std::string> out_has, out_lacks;
  };
  const std::vector<Run> runs = {
      {[] {}, 1, {"no clean copy: damaged.txt\n", "no clean copy: first.txt\n", "no longer exists: "}, {}},
      {[] {}, 1, {"no clean copy: damaged.txt\n"}, {"no longer exists: "}},
      // Removed through the protected file system: its records are set aside with it.
      {[&] { unlink_path(mp_ / "damaged.txt"); }, 0, {}, {"no longer exists: ", "no clean copy: damaged.txt"}},
      {[] {}, 0, {}, {"no longer exists: "}},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(runs[i].before());
    const ProgramResult now = rectify({"now"});
    EXPECT_EQ(now.status, runs[i].status) << "run " << i << "\n" << now.out << now.err;
    if (runs[i].status == 1) EXPECT_NE(now.err.find("1 flagged file(s) stay damaged"), std::string::npos) << now.err;
    for (const auto& text : runs[i].out_has) EXPECT_NE(now.out.find(text), std::string::npos) << i << ": " << now.out;
    for (const auto& text : runs[i].out_lacks) EXPECT_EQ(now.out.find(text), std::string::npos) << i << ": " << now.out;
  }
  // Records are never deleted for a file that was not restored: set aside, they are kept; a flagged file
  // that was deleted is not brought back as merely missing.
  std::set<std::string> kept;
  for (const auto& [file, record] : records()) kept.insert(file.lexically_relative(quarantine_).string());
  EXPECT_EQ(kept, (std::set<std::string>{"damaged.txt;1/naive.zqf", "deleted.txt;1/naive.zqf", "first.txt/naive.zqf"}));
  for (const char* rel : {"damaged.txt", "deleted.txt"}) EXPECT_FALSE(fs::exists(mp_ / rel)) << rel;
  ASSERT_NO_FATAL_FAILURE(unmount());
}

}  // namespace
