// The whole story on a loop device: real files written through `quorv filesystem mount`, checkpoints,
// benign edits, an attack of several kinds, then `quorv rectify`: show lists the dirty points, a dry run
// changes nothing, `now` brings every attacked file back byte for byte and leaves the rest alone, and a
// second `now` has nothing left to do.
//
// What is asserted is the system's promise, not the model's judgement: the content expected back is the
// content a restore is defined to produce (the newest checkpoint before the file's first suspicious
// write), so a benign edit that a classifier happens to flag changes the expectation, not the outcome.
#include <algorithm>
#include <regex>
#include <set>

#include "tests/integration/rectify_fixture.hpp"

namespace {

using namespace quorv::test::rectify;
using quorv::test::ProgramResult;

// The numbers after a label of `rectify show` ("💾 vey points:   3, 7").
std::vector<std::uint64_t> listed(const std::string& out, const std::string& label) {
  std::vector<std::uint64_t> out_numbers;
  const auto at = out.find(label);
  if (at == std::string::npos) return out_numbers;
  const std::string line = out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  std::regex number("(\\d+)( \\[[^\\]]*\\])?");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), number); it != std::sregex_iterator(); ++it) {
    out_numbers.push_back(std::stoull((*it)[1]));
  }
  return out_numbers;
}

// "(restore) restoring <path> from memoir <cno>" lines of `now -v`: path -> cno.
std::map<std::string, std::uint64_t> sources(const std::string& out, const std::string& tag) {
  std::map<std::string, std::uint64_t> m;
  std::regex line("\\(" + tag + "\\) restoring (.+) from memoir (\\d+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    m[(*it)[1]] = std::stoull((*it)[2]);
  }
  return m;
}

class RectifyStory : public RectifyFixture {};

TEST_F(RectifyStory, AttackedFilesComeBackByteForByte) {
  const auto texts = real_texts(10);
  ASSERT_GE(texts.size(), 10u) << "too few real texts on this machine";
  ASSERT_NO_FATAL_FAILURE(mount());

  // The corpus: real texts, their content in a checkpoint.
  std::vector<fs::path> files;
  std::map<fs::path, std::string> content;  // what each file holds before the attack
  fs::create_directories(mp_ / "corpus/licenses");
  fs::create_directories(mp_ / "corpus/docs");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool doc = texts[i].filename() == "copyright";
    const fs::path rel = doc ? fs::path("corpus/docs") / (texts[i].parent_path().filename().string() + "-copyright")
                             : fs::path("corpus/licenses") / (texts[i].filename().string() + ".txt");
    files.push_back(rel);
    content[rel] = read_file(texts[i]);
    ASSERT_NO_FATAL_FAILURE(write_file(mp_ / rel, content[rel]));
  }
  const std::uint64_t corpus_cp = checkpoint();
  ASSERT_GT(corpus_cp, 0u);
  const std::map<fs::path, std::string> original = content;
  // Each phase ends with an unmount, which drains the analysis: a classification still reading a file
  // while the next phase rewrites it would see a half-written file.
  ASSERT_NO_FATAL_FAILURE(unmount());
  ASSERT_NO_FATAL_FAILURE(mount());

  // Benign edits: a paragraph of another real text appended; a word replaced throughout.
  const fs::path& appended = files[0];
  const fs::path& edited = files[1];
  content[appended] += "\nLocal notes:\n" + original.at(files[9]).substr(0, 1500);
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / appended, content[appended]));
  std::string word = content[edited];
  for (std::size_t at = 0; (at = word.find("License", at)) != std::string::npos; at += 7)
    word.replace(at, 7, "Licence");
  content[edited] = word;
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / edited, content[edited]));
  checkpoint();
  ASSERT_NO_FATAL_FAILURE(unmount());  // drains the analysis of the corpus and the edits

  // A benign edit that a classifier flagged is restored to its state before that edit.
  // (A record of a file's first classification has no clean classification and decides nothing.)
  std::set<fs::path> flagged_before;
  for (const auto& [file, record] : records()) {
    if (record.sus().prev) flagged_before.insert(record.file_path());
  }
  std::map<fs::path, std::string> expected;  // attacked file -> the content that must come back
  auto expect_back = [&](const fs::path& rel) {
    expected[rel] = flagged_before.contains(rel) ? original.at(rel) : content.at(rel);
  };

  // The attack.
  ASSERT_NO_FATAL_FAILURE(mount());
  const fs::path& enc_in_place = files[0];  // the appended one
  const fs::path& enc_second = files[2];
  const fs::path& randomised = files[3];
  const fs::path& partial = files[4];
  const fs::path& renamed = files[5];
  const fs::path& moved_a = files[6];
  const fs::path& moved_b = files[7];
  for (const fs::path& f : {moved_a, moved_b}) expected[f] = content.at(f);
  expected[renamed] = content.at(renamed);
  // 1. Encrypted into new names; 2. the originals deleted and one file renamed; 3. in place.
  for (const fs::path& f : {moved_a, moved_b}) {
    ASSERT_NO_FATAL_FAILURE(write_file(mp_ / (f.string() + ".enc"), encrypt(content.at(f), 11)));
  }
  checkpoint();
  const std::uint64_t before_delete = next_cno();  // every checkpoint below holds the deleted files
  for (const fs::path& f : {moved_a, moved_b}) ASSERT_NO_FATAL_FAILURE(unlink_path(mp_ / f));
  ASSERT_NO_FATAL_FAILURE(rename_path(mp_ / renamed, mp_ / (renamed.string() + ".locked")));
  const std::uint64_t after_delete = next_cno();  // from here on, no checkpoint holds them
  checkpoint();
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / (renamed.string() + ".locked"), encrypt(content.at(renamed), 12)));
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / enc_in_place, encrypt(content.at(enc_in_place), 13)));
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / enc_second, encrypt(content.at(enc_second), 14)));
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / randomised, keystream(content.at(randomised).size(), 15)));
  ASSERT_NO_FATAL_FAILURE(write_file(mp_ / partial, keystream(4096, 16), 0));  // first 4 KiB only
  for (const fs::path& f : {enc_in_place, enc_second, randomised, partial}) expect_back(f);
  // A benign edit that was flagged is undone too: the restore goes back before the first suspicious write.
  for (const fs::path& f : flagged_before) {
    if (!expected.contains(f)) expected[f] = original.at(f);
  }
  std::vector<fs::path> untouched;  // the edited one among them, unless it was flagged
  for (const fs::path& f : files) {
    if (!expected.contains(f)) untouched.push_back(f);
  }
  checkpoint();
  // Ordinary work goes on afterwards: new notes, checkpoint by checkpoint.
  fs::create_directories(mp_ / "notes");
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "notes" / ("note-" + std::to_string(i) + ".txt"),
                                       original.at(files[8 + i % 2]).substr(0, 2000)));
    checkpoint();
  }
  ASSERT_NO_FATAL_FAILURE(unmount());  // drains the analysis of the attack
  ASSERT_NO_FATAL_FAILURE(mount());

  const auto recs = records();
  std::set<fs::path> flagged;
  std::set<std::uint64_t> dirty_points;
  for (const auto& [file, record] : recs) {
    flagged.insert(record.file_path());
    dirty_points.insert(record.get_dirty_mem_point());
  }
  for (const fs::path& f : {enc_in_place, enc_second, randomised, partial}) {
    ASSERT_TRUE(flagged.contains(f)) << f << " was attacked and not quarantined";
  }

  // show: every dirty point is listed.
  const ProgramResult show = rectify({"show"});
  ASSERT_EQ(show.status, 0) << show.err;
  const auto dirty_listed = listed(show.out, "💣 dirty points: ");
  for (std::uint64_t d : dirty_points) {
    EXPECT_NE(std::find(dirty_listed.begin(), dirty_listed.end(), d), dirty_listed.end()) << d << "\n" << show.out;
  }
  const auto vey = listed(show.out, "💾 vey points:   ");

  // A dry run changes nothing.
  const auto live_before = tree();
  const ProgramResult dry = rectify({"now", "-n"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("Dry run - not actually doing anything\n"), std::string::npos) << dry.out;
  EXPECT_EQ(tree(), live_before);
  EXPECT_EQ(records().size(), recs.size());
  EXPECT_TRUE(mounts_below(state_ / "mem").empty());

  // now.
  const ProgramResult now = rectify({"now", "-v"});
  ASSERT_EQ(now.status, 0) << now.out << now.err;
  const auto from = sources(now.out, "restore");
  const auto planned = sources(dry.out, "dry-run");
  for (const auto& [rel, bytes] : expected) EXPECT_TRUE(planned.contains(rel.string())) << rel << "\n" << dry.out;
  for (const auto& [rel, bytes] : expected) {
    EXPECT_EQ(read_file(mp_ / rel), bytes) << rel << " was not restored byte for byte\n" << now.out << now.err;
  }
  for (const fs::path& f : untouched) EXPECT_EQ(read_file(mp_ / f), live_before.at(f)) << f;
  for (const fs::path& f : {moved_a, moved_b}) {
    EXPECT_EQ(read_file(mp_ / (f.string() + ".enc")), live_before.at(f.string() + ".enc")) << f;
  }
  // The renamed copy was encrypted after the rename: it comes back clean or stays as it is.
  const std::string locked = read_file(mp_ / (renamed.string() + ".locked"));
  EXPECT_TRUE(locked == content.at(renamed) || locked == live_before.at(renamed.string() + ".locked"));

  // The deleted and renamed-away files come back from the newest checkpoint that holds them among the
  // vey points and the checkpoints chosen for the quarantined files. The deletions lower the inode
  // count while the log keeps growing, so the point before the fall is a vey point; the checkpoints
  // chosen for the files attacked in place come after the deletions and do not hold them.
  std::vector<std::uint64_t> holders;
  for (std::uint64_t v : vey) {
    if (v >= corpus_cp && v < before_delete) holders.push_back(v);
  }
  ASSERT_FALSE(holders.empty()) << "no vey point holds the deleted files\n" << show.out;
  std::uint64_t expected_source = *std::max_element(holders.begin(), holders.end());
  for (const auto& [rel, cno] : from) {
    if (flagged.contains(rel) && cno >= corpus_cp && cno < before_delete)
      expected_source = std::max(expected_source, cno);
  }
  for (const fs::path& f : {moved_a, moved_b, renamed}) {
    ASSERT_TRUE(from.contains(f.string())) << f << "\n" << now.out;
    const std::uint64_t got = from.at(f.string());
    // A checkpoint made while the deletions ran may hold some of them: it is newer, and allowed.
    const bool during = got >= before_delete && got < after_delete;
    // The renamed file's old name is one of its names: it comes back with the renamed copy's clean copy.
    const auto locked_from = from.find(renamed.string() + ".locked");
    const bool with_its_copy = f == renamed && locked_from != from.end() && got == locked_from->second;
    EXPECT_TRUE(got == expected_source || during || with_its_copy) << f << " from " << got << "\n"
                                                                   << show.out << now.out;
  }

  // Records of the restored files are gone; the others stay.
  for (const auto& [file, record] : recs) {
    const bool restored = expected.contains(record.file_path()) ||
                          (record.file_path() == renamed.string() + ".locked" && locked == content.at(renamed));
    EXPECT_EQ(fs::exists(file), !restored) << file;
  }
  EXPECT_TRUE(mounts_below(state_ / "mem").empty()) << "a checkpoint mount was left behind";

  // A second run has nothing to restore.
  const ProgramResult again = rectify({"now", "-v"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("restored 0 file(s)"), std::string::npos) << now.out << again.out << again.err;
  for (const auto& [rel, bytes] : expected) EXPECT_EQ(read_file(mp_ / rel), bytes) << rel;
  ASSERT_NO_FATAL_FAILURE(unmount());
  EXPECT_TRUE(mounts_below(state_).empty());
}

}  // namespace
