// Ordinary work through a mount: tar and cp -a round trips, mv -n, busy paths.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "tests/integration/support/quorv_mount.hpp"

namespace quorv::test {
namespace {

// Each test gets a fresh mount and a work directory outside it, where source trees and archives
// live without passing through the file system under test.
class FsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
    char tmpl[] = "/tmp/quorv-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    m_ = std::make_unique<QuorvMount>();
    ASSERT_TRUE(m_->mounted()) << m_->error();
  }
  void TearDown() override {
    m_.reset();
    // A skipped test comes here too, with no mount and an empty path, hence the check.
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }

  // A tree with the kinds of entries an archive carries.
  void make_source(const std::filesystem::path& src) {
    namespace fs = std::filesystem;
    fs::create_directories(src / "dir" / "sub");
    std::ofstream(src / "dir" / "a.txt") << "alpha\n";
    std::ofstream(src / "empty");
    // The fixed seed gives the same bytes on every run. The size, 3 MiB and 17 bytes, is no
    // multiple of a page, so the copy also has a short last piece.
    std::mt19937 rng(7);
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : big) c = static_cast<char>(rng());
    std::ofstream(src / "dir" / "sub" / "big.bin", std::ios::binary) << big;
    // The second name shares the inode of a.txt, so the mode and owner set below show under both
    // names.
    fs::create_hard_link(src / "dir" / "a.txt", src / "hard");
    fs::create_symlink("dir/a.txt", src / "sym");
    fs::create_symlink("nowhere", src / "dangling");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0640), 0);
    ::chmod((src / "dir" / "a.txt").c_str(), 0640);
    ::chmod((src / "dir" / "sub").c_str(), 0750);
    ::chown((src / "dir" / "a.txt").c_str(), 1000, 100);
    ::lchown((src / "sym").c_str(), 1000, 100);
  }

  std::filesystem::path work_;
  std::unique_ptr<QuorvMount> m_;
};

TEST_F(FsTree, TarExtractAndCreateRoundTrip) {
  const auto src = work_ / "src";
  make_source(src);
  const auto in_tar = (work_ / "in.tar").native();
  // Packing "." from inside the source keeps the names relative, so the archive unpacks straight
  // into the target; -p keeps the modes as they are.
  ASSERT_EQ(run_program({"tar", "-cpf", in_tar, "-C", src.native(), "."}), 0);
  const auto dst = m_->mnt() / "x";
  std::filesystem::create_directory(dst);
  ASSERT_EQ(run_program({"tar", "-xpf", in_tar, "-C", dst.native()}), 0);

  std::string why;
  EXPECT_TRUE(same_tree(src, dst, &why)) << why;
  // The same tree is compared again behind the mount: an error that the mount makes when writing
  // and undoes when reading would pass the first comparison.
  EXPECT_TRUE(same_tree(src, m_->store() / "x", &why)) << why;
  struct stat a {
  }, h{};
  ASSERT_EQ(::stat((m_->store() / "x" / "hard").c_str(), &h), 0);
  ASSERT_EQ(::stat((m_->store() / "x" / "dir" / "a.txt").c_str(), &a), 0);
  // One inode with a link count of 2 means that tar's hard link arrived as a link and not as a
  // second copy of the text.
  EXPECT_EQ(a.st_ino, h.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  const auto out_tar = (work_ / "out.tar").native();
  // The way back reads everything through the mount, once with tar and once with cp -a, and
  // compares with the original source each time.
  ASSERT_EQ(run_program({"tar", "-cpf", out_tar, "-C", dst.native(), "."}), 0);
  const auto back = work_ / "back";
  std::filesystem::create_directory(back);
  ASSERT_EQ(run_program({"tar", "-xpf", out_tar, "-C", back.native()}), 0);
  EXPECT_TRUE(same_tree(src, back, &why)) << why;

  const auto copy = work_ / "copy";
  ASSERT_EQ(run_program({"cp", "-a", dst.native(), copy.native()}), 0);
  EXPECT_TRUE(same_tree(src, copy, &why)) << why;
}

TEST_F(FsTree, RenameNeverOverwritesWhenAskedNotTo) {
  std::ofstream(m_->mnt() / "a") << "A";
  std::ofstream(m_->mnt() / "b") << "B";
  const auto a = (m_->mnt() / "a").native(), b = (m_->mnt() / "b").native();
  EXPECT_EQ(run_program({"mv", "-n", a, b}), 0);
  std::string content;
  std::ifstream(m_->store() / "b") >> content;
  EXPECT_EQ(content, "B");
  EXPECT_TRUE(std::filesystem::exists(m_->store() / "a"));

  // Calling renameat2 directly tests the file system's own answer, without any check mv makes
  // first. An exchange is refused as an invalid argument, and after both calls b must still read
  // B.
  EXPECT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(errno, EINVAL);
  std::ifstream(m_->store() / "b") >> content;
  EXPECT_EQ(content, "B");

  // Plain rename replaces, and the node follows: the old name is gone, the new one reads A. (Closing the
  // written files started their classification, which keeps them busy until it ends.)
  ASSERT_TRUE(m_->wait_background());
  ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
  std::ifstream(m_->mnt() / "b") >> content;
  EXPECT_EQ(content, "A");
  EXPECT_FALSE(std::filesystem::exists(m_->mnt() / "a"));
}

TEST_F(FsTree, BusyPathsNeverAnswerEbusy) {
  std::filesystem::create_directory(m_->mnt() / "d");
  std::ofstream(m_->mnt() / "d" / "busy") << "b";
  std::ofstream(m_->mnt() / "other") << "o";
  const auto busy = (m_->mnt() / "d" / "busy").native();
  const auto moved = (m_->mnt() / "moved").native();
  const auto other = (m_->mnt() / "other").native();
  auto db = fs::MetaDb::open(m_->meta_db());
  // The closes above started background work; once it has ended, the hold taken below is the only
  // one the test has to reckon with.
  ASSERT_TRUE(m_->wait_background());
  {
    // A classification holds the path: every operation proceeds and the hold follows the file.
    fs::Semaphore hold("/d/busy", db);
    EXPECT_EQ(::truncate(busy.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(::rename(busy.c_str(), moved.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(hold.path(), "/moved");
    // The hold went with the first file to /moved, so /d/busy is a free name again and another
    // file can take it.
    EXPECT_EQ(::rename(other.c_str(), busy.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::unlink(moved.c_str()), 0) << std::strerror(errno);
    // Removing the held file drops the hold while its object is still alive; the file now at
    // /d/busy is a different one and is removed by itself, which leaves d empty for rmdir.
    EXPECT_TRUE(hold.dropped());
    EXPECT_EQ(::unlink(busy.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::rmdir((m_->mnt() / "d").c_str()), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(m_->wait_background());
  // This comes after the inner block, since the hold's object has to be destroyed before the tree
  // can be expected to have no pins.
  EXPECT_FALSE(db.is_pinned("/"));
}

}  // namespace
}  // namespace quorv::test
