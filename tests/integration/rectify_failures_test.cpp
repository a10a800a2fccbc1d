// `quorv rectify now` when things go wrong, on a loop device: a checkpoint that cannot be mounted, a
// copy that fails, a record without a clean point. The records are written by the test (as the file
// system writes them) and the damage is done beneath the protected file system, so no classifier's
// judgement is involved.
#include <sys/stat.h>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "tests/integration/rectify_fixture.hpp"

namespace {

using namespace quorv::test::rectify;
using quorv::test::ProgramResult;

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class RectifyFailures : public RectifyFixture {};

TEST_F(RectifyFailures, MountCopyAndCleanPointFailures) {
  const auto texts = real_texts(3);
  ASSERT_GE(texts.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(mount());
  fs::create_directories(mp_ / "docs");
  const std::vector<std::string> names = {"docs/good.txt", "docs/blocked.txt", "docs/zero.txt"};
  std::map<std::string, std::string> original;
  for (std::size_t i = 0; i < names.size(); ++i) {
    original[names[i]] = read_file(texts[i]);
    ASSERT_NO_FATAL_FAILURE(write_file(mp_ / names[i], original[names[i]]));
  }
  const quorv::ai::NaiveClassifier naive(stage_ / "lib");
  std::map<std::string, quorv::ai::Output> clean_class;
  for (const auto& n : names) clean_class.emplace(n, quorv::ai::Output(naive.classify_file(mp_ / n)));
  // Enough checkpoints for the analysis to see full windows.
  std::uint64_t clean_cp = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "journal.txt", original["docs/zero.txt"].substr(0, 300 * (i + 1))));
    clean_cp = checkpoint();
  }
  ASSERT_NO_FATAL_FAILURE(unmount());  // the analysis of these writes is done
  ASSERT_NO_FATAL_FAILURE(mount());

  // Damage beneath the protected file system, then the records the file system would have written.
  std::error_code ec;
  fs::remove_all(quarantine_, ec);
  std::ofstream(inner_ / "docs/good.txt", std::ios::binary | std::ios::trunc) << keystream(5000, 3);
  fs::remove(inner_ / "docs/blocked.txt");
  fs::create_directories(inner_ / "docs/blocked.txt/inside");
  const std::uint64_t dirty = checkpoint();
  ASSERT_GT(dirty, clean_cp);
  crafted_record("docs/good.txt", dirty, std::pair{clean_cp, clean_class.at("docs/good.txt")}).save(quarantine_);
  crafted_record("docs/blocked.txt", dirty, std::pair{clean_cp, clean_class.at("docs/blocked.txt")}).save(quarantine_);
  crafted_record("docs/zero.txt", dirty, std::nullopt).save(quarantine_);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  const std::string damaged = read_file(mp_ / "docs/good.txt");

  // 1. A checkpoint that cannot be mounted: mount.lindra fails. A listing with a known vey point makes
  //    the command need one; it fails, names the reason, and changes nothing.
  {
    const ProgramResult real = quorv::test::run_program({(stage_ / "bin/tarvo").string(), "-a", source_});
    ASSERT_EQ(real.status, 0) << real.err;
    std::vector<std::string> cnos;
    std::istringstream lines(real.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string cno, date, time;
      if (words >> cno >> date >> time && cno != "CNO") cnos.push_back(cno + " " + date + " " + time);
    }
    ASSERT_GE(cnos.size(), 8u);
    // Growth, a fall, growth (as the analysis tests show): the third and the seventh are vey points.
    const std::uint64_t counts[8][2] = {{100, 10}, {200, 20}, {300, 30}, {400, 40},
                                        {100, 10}, {50, 5},   {60, 6},   {70, 7}};
    std::string listing = "                 CNO        DATE     TIME  MODE  FLG      BLKCNT       ICNT\n";
    for (std::size_t i = 0; i < 8; ++i) {
      listing += cnos[cnos.size() - 8 + i] + " cp - " + std::to_string(counts[i][0]) + " " +
                 std::to_string(counts[i][1]) + "\n";
    }
    const fs::path root = tmp_ / "broken-root";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "sbin");
    std::ofstream(tmp_ / "listing.txt") << listing;
    write_script(root / "bin/tarvo", "cat '" + (tmp_ / "listing.txt").string() + "'");
    fs::create_symlink(stage_ / "bin/chcp", root / "bin/chcp");
    fs::create_symlink(stage_ / "lib", root / "lib");
    write_script(root / "sbin/mount.lindra", "echo 'mount.lindra: no such checkpoint' >&2; exit 32");
    ::setenv("QUORV_ROOT", root.c_str(), 1);
    const ProgramResult show = rectify({"show"});
    const ProgramResult now = rectify({"now"});
    ::setenv("QUORV_ROOT", stage_.c_str(), 1);
    EXPECT_NE(show.out.find("💾 vey points:   " + cnos[cnos.size() - 6].substr(0, cnos[cnos.size() - 6].find(' '))),
              std::string::npos)
        << show.out << show.err;
    EXPECT_EQ(now.status, 1) << now.out << now.err;
    EXPECT_NE(now.err.find("Failed to make memory available"), std::string::npos) << now.err;
    EXPECT_EQ(read_file(mp_ / "docs/good.txt"), damaged);
    EXPECT_EQ(records().size(), 3u);
    EXPECT_TRUE(mounts_below(state_ / "mem").empty());
  }

  // 2. A copy that fails (a directory now stands where the file was) and 3. a record without a clean
  //    point: both are named, their records stay, every other file is restored, and the status is 1.
  {
    const ProgramResult now = rectify({"now"});
    EXPECT_EQ(now.status, 1) << now.out << now.err;
    EXPECT_NE(now.err.find("docs/blocked.txt"), std::string::npos) << now.err;
    EXPECT_NE(now.out.find("no clean copy: docs/zero.txt\n"), std::string::npos) << now.out;
    EXPECT_EQ(read_file(mp_ / "docs/good.txt"), original.at("docs/good.txt"));
    EXPECT_TRUE(fs::is_directory(mp_ / "docs/blocked.txt"));
    for (const auto& [file, record] : recs) {
      EXPECT_EQ(fs::exists(file), record.file_path() != "docs/good.txt") << file;
    }
    EXPECT_TRUE(mounts_below(state_ / "mem").empty());
  }
  ASSERT_NO_FATAL_FAILURE(unmount());
}

}  // namespace
