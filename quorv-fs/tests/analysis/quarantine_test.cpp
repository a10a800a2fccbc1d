/*
 * Checks the on-disk quarantine tree: how user paths map to entry directories, how records are
 * saved and loaded, and how entries follow renames and removals. Most tests save records with
 * distinct checkpoint numbers and later load them from an expected place, so the number tells
 * which record ended up there. The rule behind most cases is that a record is never overwritten or
 * deleted: an entry in the way is set aside under the name with ";N" added. User names that look
 * like the tree's own names are escaped so that the two can never meet.
 */
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <set>
#include <vector>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/tests/test_support.hpp"

namespace quorv::fs {
namespace {

using testing::TempDir;

// `cno` becomes the dirty memory point. `prev_cno`, when given, adds an earlier text
// classification whose checkpoint becomes the clean one; without it the suspicion has no previous
// metric.
Sus make_sus(std::string path, std::uint64_t cno, std::optional<std::uint64_t> prev_cno = std::nullopt,
             float score = 3.0f) {
  OpMetric curr{path, ai::Output(testing::data_result()), cno, RequestInfo{9, 1000, 100, 4242}, true};
  std::optional<OpMetric> prev;
  if (prev_cno)
    prev = OpMetric{path, ai::Output(testing::text_result()), *prev_cno, RequestInfo{8, 1000, 100, 1}, false};
  return Sus{path, score, curr, prev};
}

// Reads raw bytes without newline translation or skipping of white space. A file that cannot be
// opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hash takes 8 bytes at a time and then the rest, so the inputs cover both paths: "docs/a.txt"
// is one block and 2 bytes, the long sentence (43 bytes) is five blocks and 3 bytes. The same path
// with seeds 0 and 42 shows that the seed counts.
TEST(MurmurHash64A, KnownValues) {
  struct Case {
    std::string input;
    std::uint64_t seed;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"", 0, 0x0},
      {"a", 0, 0x071717d2d36b6b11ULL},
      {"abcdefg", 0, 0x241aa52b0a62005dULL},   // tail only: 7 bytes
      {"abcdefgh", 0, 0xafdb0257ff41aa98ULL},  // one block, no tail
      {"docs/a.txt", 0, 0xbca2be237433ac70ULL},
      {"docs/a.txt", 42, 0xc34ebbe23bb6c0caULL},
      {"The quick brown fox jumps over the lazy dog", 0, 0x5589ca33042a861bULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmur_hash64a(c.input, c.seed), c.want) << '"' << c.input << "\" seed " << c.seed;
  }
}

// Doubled and trailing slashes are folded away, but "." and ".." are refused rather than resolved:
// even "a/..", which would stay inside the root, throws.
TEST(QuarantinePaths, RelativePathRules) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nothing: refused
  };
  const Case cases[] = {
      {"docs/a.txt", "docs/a.txt"}, {"a", "a"},
      {"docs//a", "docs/a"},        {"docs/a/", "docs/a"},
      {"", std::nullopt},           {"/etc/passwd", std::nullopt},
      {"../x", std::nullopt},       {"docs/../../x", std::nullopt},
      {"./a", std::nullopt},        {"a/..", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(checked_relative(c.in).generic_string(), *c.want) << c.in;
    } else {
      EXPECT_THROW(checked_relative(c.in), QuorvFSException) << c.in;
    }
  }
}

// The cut comes after the first component named exactly ".quarantine"; a second one further down
// belongs to the user's path and stays. "a.quarantine" does not match, and a path with no match or
// nothing behind it gives an empty result.
TEST(QuarantinePaths, RemoveQuarantinePrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"/s/.__.quorv./.root/.quarantine/docs/a.txt", "docs/a.txt"},
      {"/s/docs/a.txt", ""},
      {"/s/.quarantine/x/.quarantine/y", "x/.quarantine/y"},
      {"/s/.quarantine", ""},
      {"/s/a.quarantine/b", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(remove_quarantine_prefix(in).generic_string(), want) << in;
  }
}

// The leading slash of the mount path is dropped before the relative path rules apply, so "/"
// leaves nothing and is refused instead of naming the quarantine root itself.
TEST(QuarantinePaths, EntryOfFusePath) {
  EXPECT_EQ(quarantine_entry("/q", "/docs/a.txt"), std::filesystem::path("/q/docs/a.txt"));
  EXPECT_THROW(quarantine_entry("/q", "/"), QuorvFSException);
  EXPECT_THROW(quarantine_entry("/q", "/docs/../../etc"), QuorvFSException);
}

// Escaping wraps a name in "~" on both sides. A leading "~" must be escaped as well, or a user's
// "~naive.zqf~" would share the form of an escaped "naive.zqf"; a "~" only at the end is harmless,
// so "x~" stays as it is.
TEST(QuarantinePaths, UserNamesNeverTakeTheTreesOwnNames) {
  const std::pair<std::string, std::string> forms[] = {
      {"a.txt", "a.txt"},
      {"x~", "x~"},
      {"naive.zqf", "~naive.zqf~"},
      {"a.txt;1", "~a.txt;1~"},
      {"~x", "~~x~"},
      {"~", "~~~"},
      {"~x~", "~~x~~"},
      {".naive.zqf.1.0.tmp", ".naive.zqf.1.0.tmp"},
  };
  for (const auto& [name, want] : forms) EXPECT_EQ(quarantine_component(name), want) << name;

  // A user may pick any name, the tree's own names included: records, entries set aside and
  // temporary files made from the tree forms of other names.
  std::vector<std::string> names = {"a.txt",
                                    "naive.zqf",
                                    "pca.zqf",
                                    "a.txt;1",
                                    "~a.txt",
                                    "~a.txt~",
                                    "a~",
                                    "~a.txt;1~",
                                    "~",
                                    ";",
                                    ".zqf",
                                    "~.naive.zqf.7.0.tmp",
                                    "~" + std::string(254, 'x'),
                                    "~" + std::string(254, 'y'),
                                    std::string(200, 'z') + ";" + std::string(54, 'a'),
                                    std::string(200, 'z') + ";" + std::string(54, 'b'),
                                    std::string(255, 'p')};
  // Collects the names the tree itself uses: records, entries set aside and temporary files. No
  // user name may map to one of them.
  std::set<std::string> own = {"naive.zqf", "pca.zqf"};
  // Loops over a copy because the body appends to `names`, which could reallocate the vector and
  // invalidate the iterators.
  for (const auto& n : std::vector<std::string>(names)) {
    const std::string t = quarantine_component(n);
    // Names of 255 bytes starting with "~" are already at the limit, so the two extra characters
    // of the escape do not fit and the form has to be shortened.
    EXPECT_LE(t.size(), static_cast<std::size_t>(NAME_MAX)) << n;
    // The tree names derived from each form are tried as user names too, which tests escaping on
    // its own output.
    for (const std::string& system : {t + ";1", t + ";12", "~." + t + ".7.0.tmp"}) {
      own.insert(system);
      names.push_back(system);
    }
    own.insert("~.naive.zqf.7.0.tmp");
  }
  std::set<std::string> forms_seen;
  // The set removes repeats first: "a.txt;1" is in the list and is also derived from "a.txt", and
  // a second pass over it would look like a collision below.
  for (const auto& n : std::set<std::string>(names.begin(), names.end())) {
    const std::string t = quarantine_component(n);
    EXPECT_FALSE(own.contains(t)) << n << " takes the tree's own name " << t;
    // insert reports false when the form is already there, that is, when two different names would
    // share one entry. Shortened names that differ only near their end are the hard case.
    EXPECT_TRUE(forms_seen.insert(t).second) << "two names share the tree form " << t;
  }
  // A long escaped name can still be set aside.
  EXPECT_LT(quarantine_component("~" + std::string(254, 'x')).size() + 3, static_cast<std::size_t>(NAME_MAX));

  // Escaping applies to each component, so a directory named "~d;1" is wrapped just as a file name
  // is.
  EXPECT_EQ(quarantine_entry("/q", "/d/naive.zqf"), std::filesystem::path("/q/d/~naive.zqf~"));
  EXPECT_EQ(quarantine_entry("/q", "/~d;1/a.txt"), std::filesystem::path("/q/~~d;1~/a.txt"));
}

TEST(QuarantineFile, FieldsFromSus) {
  QuarantineFile q(make_sus("docs/a.txt", 12, 7));
  EXPECT_EQ(q.dir_path(), std::filesystem::path("docs/a.txt"));
  EXPECT_EQ(q.file_path(), std::filesystem::path("docs/a.txt"));
  EXPECT_EQ(q.filename(), "a.txt");
  // The hash is taken over the relative path with seed 0; it is the same value as for "docs/a.txt"
  // in the table of known hashes.
  EXPECT_EQ(q.hash(), 0xbca2be237433ac70ULL);
  Bytes enc = q.sus().encode();
  EXPECT_EQ(q.content_hash(), murmur_hash64a(enc.data(), static_cast<std::int32_t>(enc.size()), 0));
  EXPECT_EQ(q.get_dirty_mem_point(), 12u);
  EXPECT_EQ(q.get_clean_mem_point(), 7u);
  // Without a previous classification there is no clean checkpoint, and 0 stands for that.
  EXPECT_EQ(QuarantineFile(make_sus("docs/a.txt", 12)).get_clean_mem_point(), 0u);
}

// The root ends in ".quarantine" because loading finds the user's path by cutting the prefix up to
// that component.
TEST(QuarantineFile, SaveWritesExactlyTheRecordOnceAndLoadReadsItBack) {
  TempDir tmp;
  const auto root = tmp.path() / ".__.quorv." / ".root" / ".quarantine";
  std::filesystem::create_directories(root);
  // umask can be read only by setting it, so the old value is kept here and put back by the check
  // further down, which at the same time sees whether save changed it.
  const mode_t mask_before = ::umask(022);

  Sus first = make_sus("docs/a.txt", 12, 7);
  QuarantineFile(first).save(root);
  const auto record = root / "docs" / "a.txt" / "naive.zqf";
  ASSERT_TRUE(std::filesystem::is_regular_file(record));
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Bytes enc = first.encode();
  EXPECT_EQ(slurp(record), std::string(enc.begin(), enc.end()));

  // A later suspicion of the same file and classifier leaves the first record as it was.
  QuarantineFile(make_sus("docs/a.txt", 30, 12, 5.0f)).save(root);
  EXPECT_EQ(slurp(record), std::string(enc.begin(), enc.end()));
  // Nothing but the record is left in the entry (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(record.parent_path()), {}), 1);
  EXPECT_EQ(::umask(mask_before), 022u) << "the process umask is not touched";

  QuarantineFile loaded = QuarantineFile::load(record);
  EXPECT_EQ(loaded.dir_path(), std::filesystem::path("docs/a.txt"));
  EXPECT_EQ(loaded.filename(), "a.txt");
  EXPECT_EQ(loaded.sus(), first);
  EXPECT_EQ(loaded.get_dirty_mem_point(), 12u);
  EXPECT_EQ(loaded.get_clean_mem_point(), 7u);
  // A loaded record hashes the full path of its directory, while one made from a Sus hashes the
  // relative path, so the two hashes of one record differ and must not be compared.
  EXPECT_EQ(loaded.hash(), murmur_hash64a(record.parent_path().native(), 0));
}

// The two escaping relative paths would land beside "q": "docs/../../x" climbs out of both "docs"
// and "q". The checks afterwards confirm that nothing was created there before the throw.
TEST(QuarantineFile, SaveRefusesPathsOutsideTheRoot) {
  TempDir tmp;
  for (std::string bad : {"../escape", "/abs", "docs/../../x"}) {
    EXPECT_THROW(QuarantineFile(make_sus(bad, 1)).save(tmp.path() / "q"), QuorvFSException) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x"));
}

// "docs" is a regular file, so the entry directory below it cannot be made; save must throw rather
// than drop the record silently.
TEST(QuarantineFile, SaveFailureIsReported) {
  TempDir tmp;
  const auto root = tmp.path() / "q";
  std::filesystem::create_directories(root);
  std::ofstream(root / "docs") << "a file where the entry's parent should be";
  EXPECT_THROW(QuarantineFile(make_sus("docs/a.txt", 1)).save(root), QuorvFSException);
}

// A directory is reported like a missing file, and only a readable file with bad content gives
// Encoding.
TEST(QuarantineFile, LoadFailures) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "dir");
  std::ofstream(tmp.path() / "junk.zqf") << "x";
  auto variant_of = [](const std::filesystem::path& p) {
    try {
      QuarantineFile::load(p);
    } catch (const QuorvFSException& e) {
      return e.variant();
    }
    // Reached when load succeeds; Bug matches none of the expected variants, so an unexpected
    // success fails the test.
    return QuorvFSError::Bug;
  };
  EXPECT_EQ(variant_of(tmp.path() / "dir"), QuorvFSError::FileNotFound);
  EXPECT_EQ(variant_of(tmp.path() / "missing.zqf"), QuorvFSError::FileNotFound);
  EXPECT_EQ(variant_of(tmp.path() / "junk.zqf"), QuorvFSError::Encoding);
}

// The first backup frees the name and takes ";1"; the second finds ";1" in use and takes ";2".
// Checkpoints 1 and 2 then show that each backup still holds its own record.
TEST(QuarantineHousekeeping, BackupTakesTheFirstFreeNumberAndNeverReplaces) {
  TempDir tmp;
  const auto root = tmp.path();
  QuarantineFile(make_sus("docs/a.txt", 1)).save(root);
  backup_quarantine_entry(root, "/docs/a.txt");
  EXPECT_FALSE(std::filesystem::exists(root / "docs/a.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "docs/a.txt;1/naive.zqf"));

  QuarantineFile(make_sus("docs/a.txt", 2)).save(root);
  backup_quarantine_entry(root, "/docs/a.txt");
  EXPECT_TRUE(std::filesystem::exists(root / "docs/a.txt;2/naive.zqf"));
  EXPECT_EQ(QuarantineFile::load(root / "docs/a.txt;1/naive.zqf").get_dirty_mem_point(), 1u);
  EXPECT_EQ(QuarantineFile::load(root / "docs/a.txt;2/naive.zqf").get_dirty_mem_point(), 2u);

  backup_quarantine_entry(root, "/docs/none");  // no entry: nothing happens
  EXPECT_FALSE(std::filesystem::exists(root / "docs/none;1"));
}

// Backing up "docs/a.txt" creates the directory "a.txt;1", the very name of the next user file.
// That file gets "~a.txt;1~" instead, and its own backup becomes "~a.txt;1~;1", so all five
// records survive side by side.
TEST(QuarantineHousekeeping, AUserNameLikeARecordOrABackupKeepsItsOwnEntry) {
  TempDir tmp;
  const auto root = tmp.path() / ".quarantine";
  QuarantineFile(make_sus("d", 1)).save(root);
  QuarantineFile(make_sus("docs/a.txt", 2)).save(root);
  backup_quarantine_entry(root, "/docs/a.txt");
  QuarantineFile(make_sus("d/naive.zqf", 3)).save(root);
  QuarantineFile(make_sus("docs/a.txt;1", 4)).save(root);
  backup_quarantine_entry(root, "/docs/a.txt;1");
  QuarantineFile(make_sus("docs/a.txt;1", 5)).save(root);

  // Places in the tree with the checkpoint of the save that must be found there; a wrong number
  // would mean that one entry had taken the place of another.
  const std::pair<std::string, std::uint64_t> records[] = {
      {"d/naive.zqf", 1},
      {"docs/a.txt;1/naive.zqf", 2},
      {"d/~naive.zqf~/naive.zqf", 3},
      {"docs/~a.txt;1~;1/naive.zqf", 4},
      {"docs/~a.txt;1~/naive.zqf", 5},
  };
  for (const auto& [rel, cno] : records) {
    ASSERT_TRUE(std::filesystem::is_regular_file(root / rel)) << rel;
    EXPECT_EQ(QuarantineFile::load(root / rel).get_dirty_mem_point(), cno) << rel;
  }
  // A loaded record names its directory as the tree does (recovery removes it there) and its file as
  // the user does.
  QuarantineFile escaped = QuarantineFile::load(root / "d/~naive.zqf~/naive.zqf");
  EXPECT_EQ(escaped.dir_path(), std::filesystem::path("d/~naive.zqf~"));
  EXPECT_EQ(escaped.file_path(), std::filesystem::path("d/naive.zqf"));
}

TEST(QuarantineHousekeeping, RmdirKeepsTheRecordsAside) {
  TempDir tmp;
  const auto root = tmp.path();
  QuarantineFile(make_sus("docs/sub/a.txt", 4)).save(root);
  rmdir_quarantine_entry(root, "/docs/sub");
  EXPECT_FALSE(std::filesystem::exists(root / "docs/sub"));
  EXPECT_TRUE(std::filesystem::exists(root / "docs/sub;1/a.txt/naive.zqf"));
}

// Renaming over an existing file moves that file's entry aside whatever the length of its name: a name
// too long for ";N" is set aside in its short form, which still ends in ";N".
TEST(QuarantineHousekeeping, RenameOverAnyNameSetsTheOldEntryAside) {
  // The lengths reach the 255 byte limit: 253 plus ";1" still fits exactly, while 254 and 255 do
  // not and need the short form.
  for (const std::size_t length : {101u, 233u, 234u, 235u, 253u, 254u, 255u}) {
    TempDir tmp;
    const auto root = tmp.path();
    const std::string name = std::string(length - 4, 'n') + ".txt";
    QuarantineFile(make_sus("docs/" + name, 1)).save(root);
    QuarantineFile(make_sus("docs/new.txt", 2)).save(root);
    // After this the entry under the long name holds checkpoint 2, and the replaced record,
    // checkpoint 1, must turn up beside it.
    ASSERT_EQ(move_quarantine_entry(root, "/docs/new.txt", "/docs/" + name), 0) << length;
    EXPECT_EQ(QuarantineFile::load(root / "docs" / name / "naive.zqf").get_dirty_mem_point(), 2u) << length;
    // The short form is not predicted here; whatever stands next to the renamed entry is taken as
    // the one set aside. new.txt has moved away, so exactly one must be left.
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(root / "docs")) {
      if (e.path().filename() != name) aside.push_back(e.path().filename().string());
    }
    ASSERT_EQ(aside.size(), 1u) << length;
    EXPECT_LE(aside[0].size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_TRUE(aside[0].ends_with(";1")) << aside[0];
    EXPECT_EQ(QuarantineFile::load(root / "docs" / aside[0] / "naive.zqf").get_dirty_mem_point(), 1u) << length;
    // And once more: the next one takes ";2".
    QuarantineFile(make_sus("docs/new.txt", 3)).save(root);
    ASSERT_EQ(move_quarantine_entry(root, "/docs/new.txt", "/docs/" + name), 0) << length;
    // Swaps the final "1" for "2": the short form of a name must come out the same each time, with
    // only the number changing, or the numbering would start afresh.
    EXPECT_TRUE(std::filesystem::exists(root / "docs" / (aside[0].substr(0, aside[0].size() - 1) + "2"))) << length;
  }
}

// The file that moves in has no entry, yet the old entry must still make way, or the new file
// would inherit the records of the file it replaced.
TEST(QuarantineHousekeeping, RenameOfAFileWithoutRecordsSetsTheReplacedEntryAside) {
  TempDir tmp;
  const auto root = tmp.path();
  QuarantineFile(make_sus("docs/old.txt", 1)).save(root);
  ASSERT_EQ(move_quarantine_entry(root, "/docs/plain.txt", "/docs/old.txt"), 0);
  EXPECT_FALSE(std::filesystem::exists(root / "docs/old.txt"));
  EXPECT_EQ(QuarantineFile::load(root / "docs/old.txt;1/naive.zqf").get_dirty_mem_point(), 1u);
  // A rename to a name without an entry changes nothing; a copy that rectify restores leaves the
  // records of the file it replaces where they are.
  ASSERT_EQ(move_quarantine_entry(root, "/docs/plain.txt", "/docs/fresh.txt"), 0);
  QuarantineFile(make_sus("docs/restored.txt", 2)).save(root);
  ASSERT_EQ(move_quarantine_entry(root, "/docs/.quorv-rectify-0123456789abcdef", "/docs/restored.txt"), 0);
  EXPECT_TRUE(std::filesystem::exists(root / "docs/restored.txt/naive.zqf"));
  // The two are "old.txt;1" and "restored.txt"; neither the plain rename nor the restore added an
  // entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "docs"), {}), 2);
}

TEST(QuarantineHousekeeping, RmdirNeverDeletesWhenMovingAsideFails) {
  TempDir tmp;
  const auto root = tmp.path();
  // An immutable parent: moving the entry aside fails (for root too).
  const std::string dir = "docs/sub";
  // Saved before the flag is set, since nothing can be created in an immutable directory.
  QuarantineFile(make_sus(dir + "/a.txt", 4)).save(root);
  const int fd = ::open((root / "docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma operator adds the flag just before the second call, so a failure to read or to set
  // the flags both lead to the skip. Setting it needs privileges and support from the file system.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no immutable flag on this file system";
  }
  testing::CaptureLog log;
  rmdir_quarantine_entry(root, "/" + dir);
  // Cleared before the checks, as a failing ASSERT returns at once and the temporary directory
  // could not be removed while the flag is set.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  // When the rename fails the record must stay where it was; losing the directory's entry would
  // lose the evidence.
  EXPECT_TRUE(std::filesystem::exists(root / dir / "a.txt/naive.zqf"));
  auto events = log->events("quorv_fs::quorv::inner");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().level, logger::Level::Error);
  EXPECT_EQ(events.front().message.rfind("unable to rename old quarantine path: ", 0), 0u);
}

}  // namespace
}  // namespace quorv::fs
