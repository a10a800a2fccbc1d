/*
 * Runs NaiveClassifier against small compiled magic databases and files written on the spot. Each
 * test builds a temporary library directory, fills models/naive through install_db, and then
 * constructs the classifier, because the databases are picked up in the constructor. The tests
 * cover which databases are loaded, what is reported for known contents, which paths are refused,
 * and use from several threads. expected_answers supplies the same contents and answers to the
 * plain test and the threaded one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/tests/helpers.hpp"

namespace quorv::ai {
namespace {

using test::TempDir;
using test::thrown_by;
using test::write_file;

const std::filesystem::path kMagicDir = QUORV_AI_TEST_MAGIC_DIR;

// A library directory whose models/naive holds the given test databases under the given names.
void install_db(const TempDir& lib, const std::string& db, const std::string& as) {
  // An existing directory is accepted here, so several databases can be installed in one library.
  // The copy throws if the target name is already taken.
  auto dir = lib.path() / "models" / "naive";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(kMagicDir / (db + ".mgc"), dir / as);
}

struct Expected {
  const char* file;
  std::string content;
  std::string desc;
  std::optional<std::string> ext;
  std::vector<std::string> exts;
  std::string mime;
};

// The displayed extension comes from the file name and the list from the database, so v7.bin shows
// "bin" while the list says "qvd". The byte after QVDATA is the version: \x07 gives "version 7". A
// name that is just a dot and a word, such as .hidden, has no extension. Binary contents pass
// their length explicitly, since a string built from a plain literal would stop at the first zero
// byte, which is the very first byte of .hidden.
std::vector<Expected> expected_answers() {
  return {
      {"note.qvt",
       "QVTEXT hello\n",
       "quorv test text",
       "qvt",
       {"qvt", "qtx", ""},
       "text/x-quorv-test; charset=us-ascii"},
      {"v7.bin",
       std::string("QVDATA\x07rest", 11),
       "quorv test data, version 7",
       "bin",
       {"qvd"},
       "application/x-quorv-data; charset=us-ascii"},
      {"v9",
       std::string("QVDATA\x09rest", 11),
       "quorv test data, version 9",
       std::nullopt,
       {"qvd"},
       "application/x-quorv-data; charset=us-ascii"},
      {"plain.txt", "just some words\n", "ASCII text", "txt", {"???"}, "text/plain; charset=us-ascii"},
      {".hidden",
       std::string("\x00\x01\x02\x03\xfe\xff\x10\x80\x90", 9),
       "data",
       std::nullopt,
       {"???"},
       "application/octet-stream; charset=binary"},
  };
}

TEST(NaiveClassifier, DescribesFilesWithTheLoadedDatabase) {
  TempDir lib, files;
  install_db(lib, "alpha", "alpha.mgc");
  NaiveClassifier clf(lib.path());
  ASSERT_EQ(clf.raw().databases().size(), 1u);
  for (const auto& e : expected_answers()) {
    write_file(files / e.file, e.content);
    auto c = clf.classify_file(files / e.file);
    EXPECT_EQ(c.desc, e.desc) << e.file;
    EXPECT_EQ(c.displayed_ext, e.ext) << e.file;
    EXPECT_EQ(c.extensions, e.exts) << e.file;
    EXPECT_EQ(c.mime.text(), e.mime) << e.file;
  }
}

// The suffix test is case-sensitive, so b.MGC is skipped just like c.txt. Had c.txt been handed to
// libmagic, construction would have failed, as it does for broken.mgc in the next test.
TEST(NaiveClassifier, LoadsOnlyFilesEndingInMgc) {
  TempDir lib, files;
  install_db(lib, "alpha", "a.mgc");
  install_db(lib, "beta", "b.MGC");
  write_file(lib.path() / "models" / "naive" / "c.txt", "not a database");
  NaiveClassifier clf(lib.path());
  ASSERT_EQ(clf.raw().databases().size(), 1u);
  EXPECT_EQ(clf.raw().databases()[0].filename(), "a.mgc");

  write_file(files / "x.qvb", "QVBETA archive\n");
  // Shows by behaviour, not just by the list of databases, that beta was left out.
  EXPECT_NE(clf.classify_file(files / "x.qvb").desc, "quorv beta archive");

  // With both databases under the right extension, the beta format is known too.
  TempDir lib2;
  install_db(lib2, "alpha", "a.mgc");
  install_db(lib2, "beta", "b.mgc");
  NaiveClassifier both(lib2.path());
  EXPECT_EQ(both.raw().databases().size(), 2u);
  auto c = both.classify_file(files / "x.qvb");
  EXPECT_EQ(c.desc, "quorv beta archive");
  EXPECT_EQ(c.extensions, std::vector<std::string>{"qvb"});
}

TEST(NaiveClassifier, ModelDirectoryProblems) {
  TempDir lib;
  auto t = thrown_by([&] { NaiveClassifier clf(lib.path()); });
  ASSERT_FALSE(t.chain.empty());
  EXPECT_EQ(t.chain[0], "Failed to read library directory: " + (lib.path() / "models" / "naive").string());
  EXPECT_GE(t.chain.size(), 2u) << "the I/O error is attached as the cause";

  // An empty directory means libmagic's default database.
  std::filesystem::create_directories(lib.path() / "models" / "naive");
  NaiveClassifier clf(lib.path());
  EXPECT_TRUE(clf.raw().databases().empty());

  // A file that libmagic refuses fails construction.
  write_file(lib.path() / "models" / "naive" / "broken.mgc", "this is not a compiled database");
  t = thrown_by([&] { NaiveClassifier bad(lib.path()); });
  EXPECT_EQ(t.kind, OqErrorKind::NaiveModel) << t.joined();
}

// The link is refused although its target is a valid regular file that classifies well at the end
// of the test. The pipe has no writer, so a plain blocking open for reading would hang the test
// instead of failing it.
TEST(NaiveClassifier, OnlyRegularFilesThatExist) {
  TempDir lib, files;
  install_db(lib, "alpha", "alpha.mgc");
  NaiveClassifier clf(lib.path());
  write_file(files / "target.qvt", "QVTEXT\n");
  std::filesystem::create_symlink(files / "target.qvt", files / "link.qvt");
  ASSERT_EQ(::mkfifo((files / "pipe.qvt").c_str(), 0600), 0);
  std::filesystem::create_directories(files / "dir.qvt");

  const struct {
    const char* name;
    OqErrorKind kind;
  } cases[] = {
      {"missing.qvt", OqErrorKind::Io},
      {"link.qvt", OqErrorKind::Io},
      {"pipe.qvt", OqErrorKind::Other},
      {"dir.qvt", OqErrorKind::Other},
  };
  for (const auto& tc : cases) {
    auto t = thrown_by([&] { (void)clf.classify_file(files / tc.name); });
    EXPECT_EQ(t.kind, tc.kind) << tc.name << ": " << t.joined();
  }
  // The handle stays usable.
  EXPECT_EQ(clf.classify_file(files / "target.qvt").desc, "quorv test text");
}

TEST(NaiveClassifier, PathsAreRawBytes) {
  TempDir lib, files;
  install_db(lib, "alpha", "alpha.mgc");
  NaiveClassifier clf(lib.path());
  // Neither \xe9 nor \xff forms valid UTF-8 here, so any conversion of the path to text on the way
  // would lose the file or its extension.
  const std::string name = "caf\xe9\xff.qvt";  // not UTF-8
  write_file(files / name, "QVTEXT\n");
  auto c = clf.classify_file(files / name);
  EXPECT_EQ(c.desc, "quorv test text");
  EXPECT_EQ(c.displayed_ext, "qvt");
}

TEST(NaiveClassifier, CopiesShareOneHandleAcrossThreads) {
  TempDir lib, files;
  install_db(lib, "alpha", "alpha.mgc");
  NaiveClassifier clf(lib.path());
  auto expected = expected_answers();
  for (const auto& e : expected) write_file(files / e.file, e.content);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it, and each thread gets its own
    // copy of the classifier. The remaining references stay valid because the threads are joined
    // before the locals go away.
    threads.emplace_back([&, t, copy = clf] {
      for (int round = 0; round < 40; ++round) {
        // Starting at t puts neighbouring threads on different files in the same round, so an
        // answer leaking from one call into another shows up as a wrong one. With five files, 40
        // rounds visit each file eight times per thread.
        const auto& e = expected[static_cast<std::size_t>(t + round) % expected.size()];
        auto c = copy.classify_file(files / e.file);
        if (c.desc != e.desc || c.extensions != e.exts || c.mime.text() != e.mime) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorv::ai
