// Where `quorv rectify now` writes: each quarantined file comes back at the path it has now (the
// quarantine tree follows renames, a renamed file's old name comes back from the same clean copy when
// nothing is there, and a new file where a flagged one was deleted is left alone; a file renamed and
// then attacked whose clean content is only back at its old name is a leftover copy),
// whatever the length of its name, only through the root of the protected file system, and for a store
// named by a path with a space. The damage is done beneath the
// protected file system and the records are written by the test, as the file system writes them.
#include <sys/stat.h>

#include <functional>
#include <set>

#include "tests/integration/rectify_fixture.hpp"

namespace {

using namespace quorv::test::rectify;
using quorv::test::ProgramResult;

class RectifyTargets : public RectifyFixture {};

TEST_F(RectifyTargets, EachFileComesBackAtItsOwnPath) {
  const auto texts = real_texts(4);
  ASSERT_GE(texts.size(), 4u);
  const std::string long_name = std::string(251, 'l') + ".txt";  // 255 bytes
  const std::map<fs::path, std::string> clean = {
      {"docs/good.txt", read_file(texts[0])},         {"k.txt", read_file(texts[1])},
      {"long/" + long_name, read_file(texts[2])},     {"keep.txt", read_file(texts[3])},
      {"d.txt", read_file(texts[3]).substr(0, 3000)}, {"gone/g.txt", read_file(texts[0]).substr(0, 5000)},
      {"r.txt", read_file(texts[1]).substr(0, 5000)}, {"m.txt", read_file(texts[2]).substr(0, 4000)},
  };
  ASSERT_NO_FATAL_FAILURE(mount());
  const auto [clean_cp, classes] = clean_store(clean);
  ASSERT_FALSE(HasFatalFailure());

  // The attack, beneath the protected file system, and the records of it.
  for (const auto& [rel, bytes] : clean) {
    if (rel == "keep.txt") continue;
    std::ofstream(inner_ / rel, std::ios::binary | std::ios::trunc) << encrypt(bytes, 7);
  }
  const std::uint64_t dirty = checkpoint();
  for (const auto& [rel, bytes] : clean) {
    if (rel != "keep.txt") crafted(rel.string(), dirty, std::pair{clean_cp, classes.at(rel)}).save(quarantine_);
  }
  // k.txt is renamed after the attack (its records follow) and a new k.txt is written.
  ASSERT_NO_FATAL_FAILURE(rename_path(mp_ / "k.txt", mp_ / "other.txt"));
  ASSERT_TRUE(fs::exists(quarantine_ / "other.txt/naive.zqf"));
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "k.txt", "a new file at the old name\n"));
  // m.txt is renamed after the attack and nothing takes its old name: both names come back clean (the
  // old one from the same clean copy, not from the attacked content a later checkpoint holds).
  ASSERT_NO_FATAL_FAILURE(rename_path(mp_ / "m.txt", mp_ / "m.txt.locked"));
  // d.txt is deleted after the attack (its records are set aside) and a new d.txt is written.
  ASSERT_NO_FATAL_FAILURE(unlink_path(mp_ / "d.txt"));
  ASSERT_TRUE(fs::exists(quarantine_ / "d.txt;1/naive.zqf"));
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "d.txt", "a new file where a deleted one was\n"));
  // gone/ is removed after the attack (its records are set aside with it): nothing is at its path now.
  fs::remove_all(mp_ / "gone");
  ASSERT_FALSE(fs::exists(mp_ / "gone"));
  // Another file is renamed over r.txt (its records are set aside): the new r.txt is the user's.
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "n.txt", "renamed over a flagged file\n"));
  ASSERT_NO_FATAL_FAILURE(rename_path(mp_ / "n.txt", mp_ / "r.txt"));
  checkpoint();

  struct Case {
    fs::path path;      // below the mount point
    std::string after;  // its content after `now`
  };
  const std::vector<Case> cases = {
      {"docs/good.txt", clean.at("docs/good.txt")}, {"other.txt", clean.at("k.txt")},
      {"k.txt", "a new file at the old name\n"},    {"long/" + long_name, clean.at("long/" + long_name)},
      {"keep.txt", clean.at("keep.txt")},           {"d.txt", "a new file where a deleted one was\n"},
      {"gone/g.txt", clean.at("gone/g.txt")},       {"r.txt", "renamed over a flagged file\n"},
      {"m.txt.locked", clean.at("m.txt")},          {"m.txt", clean.at("m.txt")},
  };

  // A directory inside the protected file system is refused; nothing changes.
  const auto before = tree();
  const ProgramResult inside = quorv({"rectify", (mp_ / "docs").string(), "now"});
  EXPECT_EQ(inside.status, 1) << inside.out << inside.err;
  EXPECT_NE(inside.err.find("is not the root of a protected file system"), std::string::npos) << inside.err;
  EXPECT_NE(inside.err.find(mp_.string() + " now"), std::string::npos) << inside.err;
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(records().size(), 7u);

  const ProgramResult now = rectify({"now", "-v"});
  EXPECT_EQ(now.status, 0) << now.out << now.err;
  for (const Case& c : cases) EXPECT_EQ(read_file(mp_ / c.path), c.after) << c.path << "\n" << now.out << now.err;
  EXPECT_FALSE(fs::exists(mp_ / "docs/docs"));
  for (const auto& e : fs::recursive_directory_iterator(mp_)) {
    EXPECT_EQ(e.path().filename().string().find(".quorv-rectify-"), std::string::npos) << e.path();
  }
  std::set<fs::path> left;
  for (const auto& [file, record] : records()) left.insert(file.lexically_relative(quarantine_));
  EXPECT_EQ(left, (std::set<fs::path>{"d.txt;1/naive.zqf", "r.txt;1/naive.zqf"}));

  const ProgramResult again = rectify({"now"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("restored 0 file(s)"), std::string::npos) << again.out;
  ASSERT_NO_FATAL_FAILURE(unmount());
}

// `mv a.txt a.txt.enc`, then a.txt.enc is encrypted in the checkpoint of the rename, which became its
// records' clean point: no checkpoint of their range holds it under either name. a.txt comes back (b.txt's
// clean copy brings back what its checkpoint holds and the live store lacks), so a.txt.enc is a
// leftover copy and `now` succeeds, in that run and the next. Another text written at a.txt later is
// not its clean content, even with the same classification and the old modification time.
TEST_F(RectifyTargets, CleanContentBackAtAnEarlierName) {
  const auto texts = real_texts(2);
  ASSERT_GE(texts.size(), 2u);
  const std::map<fs::path, std::string> clean = {{"a.txt", read_file(texts[0])}, {"b.txt", read_file(texts[1])}};
  ASSERT_NO_FATAL_FAILURE(mount());
  const auto [clean_cp, classes] = clean_store(clean);
  ASSERT_FALSE(HasFatalFailure());

  fs::rename(inner_ / "a.txt", inner_ / "a.txt.enc");
  std::ofstream(inner_ / "a.txt.enc", std::ios::binary | std::ios::trunc) << encrypt(clean.at("a.txt"), 4);
  std::ofstream(inner_ / "b.txt", std::ios::binary | std::ios::trunc) << encrypt(clean.at("b.txt"), 5);
  const std::uint64_t dirty = checkpoint();
  crafted("a.txt.enc", dirty, std::pair{dirty, classes.at("a.txt")}, "a.txt").save(quarantine_);
  crafted("b.txt", dirty, std::pair{clean_cp, classes.at("b.txt")}).save(quarantine_);
  const std::string attacked = read_file(mp_ / "a.txt.enc");

  // The later text at a.txt: the clean one with a line before it, which classifies alike.
  const std::string other = "A note written later.\n" + clean.at("a.txt");
  const auto write_other = [&] {
    struct stat st {};
    ASSERT_EQ(::stat((mp_ / "a.txt").c_str(), &st), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "a.txt", other));
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (mp_ / "a.txt").c_str(), times, 0), 0) << std::strerror(errno);
    const quorv::ai::NaiveClassifier naive(stage_ / "lib");
    ASSERT_EQ(quorv::ai::Output(naive.classify_file(mp_ / "a.txt")), classes.at("a.txt"));
  };

  const std::string leftover =
      "leftover copy: a.txt.enc (its clean content is back as a.txt; remove it if it is not wanted)\n";
  const std::string coming = "leftover copy: a.txt.enc (its clean content comes back as a.txt; ";
  struct Run {
    std::function<void()> before;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has, out_lacks;
    std::string a_after;  // a.txt after the run
  };
  const std::vector<Run> runs = {
      {[] {}, {"now", "-n"}, 0, {coming}, {"no clean copy"}, {}},
      {[] {}, {"now"}, 0, {leftover}, {"no clean copy"}, clean.at("a.txt")},
      {[] {}, {"now"}, 0, {leftover, "restored 0 file(s)"}, {"no clean copy"}, clean.at("a.txt")},
      {write_other, {"now"}, 1, {"no clean copy: a.txt.enc\n"}, {"leftover copy"}, other},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(runs[i].before()) << "run " << i;
    const ProgramResult now = rectify(runs[i].args);
    EXPECT_EQ(now.status, runs[i].status) << "run " << i << "\n" << now.out << now.err;
    if (runs[i].status == 1) EXPECT_NE(now.err.find("1 flagged file(s) stay damaged"), std::string::npos) << now.err;
    for (const auto& text : runs[i].out_has) EXPECT_NE(now.out.find(text), std::string::npos) << i << ": " << now.out;
    for (const auto& text : runs[i].out_lacks) EXPECT_EQ(now.out.find(text), std::string::npos) << i << ": " << now.out;
    if (runs[i].a_after.empty()) {
      EXPECT_FALSE(fs::exists(mp_ / "a.txt")) << i;
    } else {
      EXPECT_EQ(read_file(mp_ / "a.txt"), runs[i].a_after) << i;
      EXPECT_EQ(read_file(mp_ / "b.txt"), clean.at("b.txt")) << i;
    }
    // The leftover copy is the user's to remove, and its records stay with it.
    EXPECT_EQ(read_file(mp_ / "a.txt.enc"), attacked) << i;
    EXPECT_TRUE(fs::exists(quarantine_ / "a.txt.enc/naive.zqf")) << i;
  }
  ASSERT_NO_FATAL_FAILURE(unmount());
}

TEST_F(RectifyTargets, SourcePathWithASpace) {
  ASSERT_NO_FATAL_FAILURE(use_source_alias("sp ace.img"));
  const auto texts = real_texts(1);
  ASSERT_GE(texts.size(), 1u);
  const std::string text = read_file(texts[0]);
  ASSERT_NO_FATAL_FAILURE(mount());
  const auto [clean_cp, classes] = clean_store({{"a.txt", text}});
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(inner_ / "a.txt", std::ios::binary | std::ios::trunc) << encrypt(text, 3);
  const std::uint64_t dirty = checkpoint();
  crafted("a.txt", dirty, std::pair{clean_cp, classes.at("a.txt")}).save(quarantine_);

  const ProgramResult show = rectify({"show"});
  EXPECT_EQ(show.status, 0) << show.out << show.err;
  EXPECT_NE(show.out.find("💣 dirty points: " + std::to_string(dirty)), std::string::npos) << show.out;
  const ProgramResult now = rectify({"now"});
  EXPECT_EQ(now.status, 0) << now.out << now.err;
  EXPECT_EQ(read_file(mp_ / "a.txt"), text);
  const ProgramResult stores = quorv({"rectify", "/", "stores"});
  EXPECT_NE(stores.out.find(source_ + " mounted on " + mp_.string() + "\n"), std::string::npos) << stores.out;
  ASSERT_NO_FATAL_FAILURE(unmount());
}

}  // namespace
