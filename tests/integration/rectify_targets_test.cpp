// Where `quorv rectify now` writes: each quarantined file comes back at the path it has now (the
// quarantine tree follows renames, a renamed file's old name comes back from the same clean copy when
// nothing is there, and a new file where a flagged one was deleted is left alone),
// whatever the length of its name, only through the root of the protected file system, and for a store
// named by a path with a space. The damage is done beneath the
// protected file system and the records are written by the test, as the file system writes them.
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
