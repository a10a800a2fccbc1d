// The restore copier: what it copies, what it keeps, and the links and paths it refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorv/src/vey/recover/copier.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::vey::recover::copy_files;
using quorv::vey::recover::CopyPair;
using quorv::vey::recover::CopyReport;
using quorv::vey::recover::CopyResult;
using quorv::vey::recover::is_safe_relative;

// A file that cannot be opened reads as an empty string, so comparing it with expected text fails
// without a separate existence check.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parents first, because ofstream makes no directories. An existing file is truncated,
// and the temporary stream is closed at the end of the statement, so the bytes are there for the
// next call.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test a checkpoint tree in src_ and a live tree in dst_, both below root_. Whatever a
// test puts directly in root_ lies outside both trees but is still removed by TearDown.
class Copier : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quorv-copier-" + std::to_string(::getpid()));
    // The process id keeps concurrent test processes apart; a leftover directory from an earlier
    // process with the same id is cleared here.
    fs::remove_all(root_);
    src_ = root_ / "cp";
    dst_ = root_ / "live";
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Copies each path to the same relative name in the live tree. The tests compare the reports by
  // position, so these must come back in the order of the paths although three threads are asked
  // for.
  std::vector<CopyReport> copy(const std::vector<fs::path>& paths) {
    quorv::vey::recover::CopyOptions options;
    options.threads = 3;
    return copy_files(src_, dst_, paths, options);
  }

  fs::path root_, src_, dst_;
};

TEST_F(Copier, CopiesFilesWithModeTimesAndParents) {
  write(src_ / "docs/deep/a.txt", "alpha");
  // 3 << 20 is 3145728 bytes; the different last four bytes make a copy that loses its end
  // visible.
  write(src_ / "b.bin", std::string(3 << 20, 'x') + "tail");
  ::chmod((src_ / "docs/deep/a.txt").c_str(), 0640);
  ::chmod((src_ / "docs").c_str(), 0750);
  // The first entry is the access time, the second the modification time: 2000 s and 500 ns. It is
  // set after the file is written, since writing would update it again.
  const struct timespec times[2] = {{1000, 0}, {2000, 500}};
  ::utimensat(AT_FDCWD, (src_ / "docs/deep/a.txt").c_str(), times, 0);
  // This target already exists and must be replaced, while docs/deep does not exist in the live
  // tree and must be created.
  write(dst_ / "b.bin", "damaged");

  const auto reports = copy({"docs/deep/a.txt", "b.bin"});
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.result, CopyResult::Restored) << r.path << ": " << r.reason;
  EXPECT_EQ(read(dst_ / "docs/deep/a.txt"), "alpha");
  EXPECT_EQ(read(dst_ / "b.bin"), read(src_ / "b.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((dst_ / "docs/deep/a.txt").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  // The directory made on the way takes its mode from the checkpoint's directory.
  ASSERT_EQ(::stat((dst_ / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No temporary names are left beside the files.
  for (const auto& e : fs::recursive_directory_iterator(dst_)) {
    EXPECT_EQ(e.path().filename().string().find(".quorv-rectify-"), std::string::npos) << e.path();
  }

  // A second copy finds the same bytes and writes nothing.
  for (const auto& r : copy({"docs/deep/a.txt", "b.bin"})) EXPECT_EQ(r.result, CopyResult::Unchanged) << r.path;
}

TEST_F(Copier, RefusesLinksAndPathsOutsideTheTree) {
  // Sits beside the two trees, so "../outside/secret" names a real file from either of them; its
  // refusal is due to the path, not to a missing file.
  write(root_ / "outside/secret", "secret");
  write(src_ / "real/f", "f");
  fs::create_symlink(root_ / "outside/secret", src_ / "link");
  fs::create_directory_symlink(root_ / "outside", src_ / "dirlink");
  fs::create_directory(src_ / "adir");
  // The live tree has a link where a directory of the path should be: never followed.
  write(src_ / "via/g", "g");
  fs::create_directory_symlink(root_ / "outside", dst_ / "via");

  struct Case {
    fs::path path;
    CopyResult want;
  };
  // Entries of the checkpoint that are links, lie behind a link, are directories or are missing
  // count as Skipped. An absolute path, a path with "..", or a link in the live tree's directories
  // counts as Failed. The last row shows that refusals do not stop the remaining copies.
  const std::vector<Case> cases = {
      {"link", CopyResult::Skipped},    {"dirlink/secret", CopyResult::Skipped},   {"adir", CopyResult::Skipped},
      {"missing", CopyResult::Skipped}, {"../outside/secret", CopyResult::Failed}, {"/etc/passwd", CopyResult::Failed},
      {"via/g", CopyResult::Failed},    {"real/f", CopyResult::Restored},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  const auto reports = copy(paths);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reports[i].path, cases[i].path);
    EXPECT_EQ(reports[i].result, cases[i].want) << cases[i].path << ": " << reports[i].reason;
  }
  // This is where via/g would land if the link in the live tree were followed.
  EXPECT_FALSE(fs::exists(root_ / "outside/g"));
  EXPECT_FALSE(fs::exists(dst_ / "link"));
  EXPECT_EQ(read(root_ / "outside/secret"), "secret");
}

// Names up to the longest a file system accepts, and a file that comes back under another name (its
// path in the checkpoint differs from its path now).
TEST_F(Copier, AnyNameAndAnotherTarget) {
  struct Case {
    fs::path source, target;
  };
  // 255 bytes is the usual limit for one name on Linux file systems, and 251 + 4 for ".txt"
  // reaches it too. A temporary name formed by adding to such a name would be too long to create.
  const std::string longest(255, 'n');
  const std::vector<Case> cases = {
      {longest, longest},
      {"d/" + std::string(251, 'e') + ".txt", "d/" + std::string(251, 'e') + ".txt"},
      {"k.txt", "renamed/other.txt"},
  };
  std::vector<CopyPair> pairs;
  for (const auto& c : cases) {
    // The content carries the source name, so a file restored from the wrong source is noticed.
    write(src_ / c.source, "clean " + c.source.string());
    write(dst_ / c.target, "damaged");
    pairs.push_back(CopyPair{c.source, c.target});
  }
  // The old path now belongs to another file; restoring k.txt as renamed/other.txt must leave it
  // alone.
  write(dst_ / "k.txt", "a new file at the old path");
  const auto reports = copy_files(src_, dst_, pairs, {.threads = 2});
  ASSERT_EQ(reports.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // With pairs, the report names the target, not the source.
    EXPECT_EQ(reports[i].path, cases[i].target);
    EXPECT_EQ(reports[i].result, CopyResult::Restored) << cases[i].target << ": " << reports[i].reason;
    EXPECT_EQ(read(dst_ / cases[i].target), "clean " + cases[i].source.string());
  }
  EXPECT_EQ(read(dst_ / "k.txt"), "a new file at the old path");
  for (const auto& e : fs::recursive_directory_iterator(dst_)) {
    EXPECT_EQ(e.path().filename().string().find(".quorv-rectify-"), std::string::npos) << e.path();
  }
}

// The check goes by the text of the path. Doubled slashes and an inner "." are accepted; ".." is
// refused wherever it stands, even in "a/../b", which would resolve to "b". Paths that end without
// a file name, such as "." and "a/", are refused as well.
TEST(CopierPaths, SafeRelative) {
  for (const char* ok : {"a", "a/b", "a//b", "a/./b", ".x"}) EXPECT_TRUE(is_safe_relative(ok)) << ok;
  for (const char* bad : {"", "/a", "..", "a/../b", "a/..", ".", "a/"}) EXPECT_FALSE(is_safe_relative(bad)) << bad;
}

}  // namespace
