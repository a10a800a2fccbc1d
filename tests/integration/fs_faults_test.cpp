// Faults seen through the protected file system with everyday tools, in both permission modes: one
// node per file, handles that reach the file they were opened on, kernel write-back, direct I/O, busy
// paths that never refuse, records for every name, and random I/O against a reference copy.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>
#include <functional>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "tests/integration/support/fsx.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace quorv::test {
namespace {

using namespace std::chrono_literals;

// Uses a live mount as ordinary programs would and compares what it shows with the store behind
// it. The fixture gives each test a new mount, a second opening of its record database and a
// scratch directory outside the mount. Tests that look at records first poll with eventually()
// until a record appears, then call wait_background() so that no task is still running when they
// go on. The order matters, because a task may not have been queued yet when a write returns.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using quorv::test::eventually;

// The parameter: whether the kernel checks permissions (default_permissions) or the daemon does.
class FsFaults : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for FUSE";
    QuorvMountOptions o;
    if (!GetParam()) o.opts = {};
    m_ = std::make_unique<QuorvMount>(o);
    ASSERT_TRUE(m_->mounted()) << m_->error();
    // Opened on the database the mount itself uses, so the tests read its records directly.
    db_ = std::make_unique<fs::MetaDb>(fs::MetaDb::open(m_->meta_db()));
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/quorv-i19-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    outside_ = tmpl;
  }
  // Also runs after a skipped or failed SetUp, so the mount may be null and outside_ empty. The
  // tasks are waited for first, then the database is closed before the mount goes away.
  void TearDown() override {
    if (m_) {
      EXPECT_TRUE(m_->wait_background(120s));
    }
    db_.reset();
    m_.reset();
    if (!outside_.empty()) std::filesystem::remove_all(outside_);
  }
  std::filesystem::path mnt(const std::string& rel) const { return m_->mnt() / rel; }
  std::filesystem::path store(const std::string& rel) const { return m_->store() / rel; }
  // A file counts as recorded in either tree, whether it has statistics or a suspicion.
  bool has_record(const std::string& rel) const {
    return db_->get_op_metric(rel, "naive").has_value() || db_->get_sus(rel, "naive").has_value();
  }

  std::filesystem::path quarantine_dir() const { return m_->store() / ".__.quorv./.root/.quarantine"; }
  // Writes prose, waits for its classification, then overwrites it with random bytes: answers whether
  // the suspicion was recorded and every task has ended.
  bool attack(const std::string& rel, unsigned seed) {
    // The prose must be classified before the random bytes arrive, or the second write could
    // overtake the first and leave no earlier state to compare with.
    if (write_file(mnt(rel), prose(16 << 10, seed)) != 0) return false;
    if (!eventually([&] { return db_->get_op_metric(rel, "naive").has_value(); })) return false;
    if (!m_->wait_background(120s)) return false;
    if (write_file(mnt(rel), random_bytes(16 << 10, seed)) != 0) return false;
    return eventually([&] { return db_->get_sus(rel, "naive").has_value(); }) && m_->wait_background(120s);
  }
  // Every regular file of the record tree and a hash of its bytes.
  std::map<std::string, std::size_t> records() const {
    // Two results can be compared with ==: an entry added, removed, renamed or rewritten makes
    // them differ. Only the quarantine tree is read, so new statistics in the database do not
    // count.
    std::map<std::string, std::size_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(quarantine_dir())) {
      if (e.is_regular_file()) {
        out[e.path().lexically_relative(quarantine_dir()).native()] = std::hash<std::string>{}(read_all(e.path()));
      }
    }
    return out;
  }

  std::unique_ptr<QuorvMount> m_;
  std::unique_ptr<fs::MetaDb> db_;
  std::filesystem::path outside_;
};

TEST_P(FsFaults, TarKeepsHardLinksOfATreeJustExtracted) {
  std::filesystem::create_directories(outside_ / "src/t/sub");
  std::ofstream(outside_ / "src/t/a") << prose(5000, 1);
  std::ofstream(outside_ / "src/t/sub/c") << prose(300, 2);
  std::filesystem::create_hard_link(outside_ / "src/t/a", outside_ / "src/t/b");
  const std::string first = (outside_ / "first.tar").native(), second = (outside_ / "second.tar").native();
  // The tree goes into the mount through one archive and is archived again at once. tar recognises
  // hard links by equal device and inode numbers, and complains when a file's attributes change
  // while it reads, so both must hold still right after the extraction.
  ASSERT_EQ(run_program({"tar", "-cpf", first, "-C", (outside_ / "src").native(), "t"}), 0);
  ASSERT_EQ(run_program({"tar", "-xpf", first, "-C", m_->mnt().native()}), 0);
  // "file changed as we read it" makes tar answer 1.
  ASSERT_EQ(run_program({"tar", "-cpf", second, "-C", m_->mnt().native(), "t"}), 0);
  std::filesystem::create_directories(outside_ / "out");
  ASSERT_EQ(run_program({"tar", "-xpf", second, "-C", (outside_ / "out").native()}), 0);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((outside_ / "out/t/a").c_str(), &a), 0);
  ASSERT_EQ(::stat((outside_ / "out/t/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the archive lost the hard link";
  EXPECT_EQ(a.st_nlink, 2u);
}

TEST_P(FsFaults, EveryNameShowsTheSameFreshAttributes) {
  ASSERT_EQ(write_file(mnt("a"), "A"), 0);
  struct Step {
    const char* what;
    std::function<int()> change;
  };
  // The link count goes from 2 after the first step to 3 after the second link and back to 2 after
  // the unlink, and each change is made through one name but must show through all that are left.
  const Step steps[] = {
      {"link", [&] { return ::link(mnt("a").c_str(), mnt("b").c_str()); }},
      {"chmod through b", [&] { return ::chmod(mnt("b").c_str(), 0640); }},
      {"chown through a", [&] { return ::chown(mnt("a").c_str(), 1234, 4321); }},
      {"second link", [&] { return ::link(mnt("b").c_str(), mnt("c").c_str()); }},
      {"unlink b", [&] { return ::unlink(mnt("b").c_str()); }},
      {"chmod through c", [&] { return ::chmod(mnt("c").c_str(), 0604); }},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(s.change(), 0) << s.what << ": " << std::strerror(errno);
    struct stat real {};
    // The name a is never removed, and b and c are links to it, so its attributes in the store are
    // the reference for all three.
    ASSERT_EQ(::stat(store("a").c_str(), &real), 0);
    for (const char* name : {"a", "b", "c"}) {
      struct stat st {};
      if (::stat(mnt(name).c_str(), &st) != 0) {
        // A name may be absent from the mount only when the store lacks it too, as c does before
        // the second link.
        EXPECT_NE(::access(store(name).c_str(), F_OK), 0) << s.what << ": " << name << " is in the store";
        continue;
      }
      EXPECT_EQ(st.st_ino, real.st_ino) << s.what << ": " << name;
      EXPECT_EQ(st.st_nlink, real.st_nlink) << s.what << ": " << name;
      EXPECT_EQ(st.st_mode, real.st_mode) << s.what << ": " << name;
      EXPECT_EQ(st.st_uid, real.st_uid) << s.what << ": " << name;
      EXPECT_EQ(st.st_ctim.tv_sec, real.st_ctim.tv_sec) << s.what << ": " << name;
      EXPECT_EQ(st.st_ctim.tv_nsec, real.st_ctim.tv_nsec) << s.what << ": " << name;
    }
  }
}

TEST_P(FsFaults, ReplaceByRenameNeverTearsAReader) {
  // Version i: every byte is 'a' + i % 26, and its size follows from that letter.
  auto size_of = [](char c) { return 4096u * (1u + static_cast<unsigned>(c - 'a') % 8u); };
  // Version 3 is 'd' repeated 4096 * (1 + 3) = 16384 times. The largest size is 32768 bytes,
  // reached for example at 'h'.
  auto version = [&](int i) {
    char c = static_cast<char>('a' + i % 26);
    return std::string(size_of(c), c);
  };
  ASSERT_EQ(write_file(mnt("target"), version(0)), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> writer_error{0};
  // Replaces target as fast as it can, writing each version completely under one of four temporary
  // names before the rename. It ends at its first error and leaves the errno for the main thread.
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      const auto tmp = mnt("tmp" + std::to_string(i % 4));
      if (int e = write_file(tmp, version(i))) {
        writer_error = e;
        return;
      }
      if (::rename(tmp.c_str(), mnt("target").c_str()) != 0) {
        writer_error = errno;
        return;
      }
    }
  });
  int torn = 0, failed = 0;
  std::string first;
  for (int i = 0; i < 1500; ++i) {
    int fd = ::open(mnt("target").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++failed;
      continue;
    }
    // Twice the largest version, so a single read can take in a whole file. A read that returns
    // less counts as torn, because its size no longer fits its letter.
    std::string got(64 << 10, '\0');
    ssize_t n = ::read(fd, got.data(), got.size());
    ::close(fd);
    if (n <= 0) {
      ++failed;
      continue;
    }
    got.resize(static_cast<std::size_t>(n));
    const bool uniform = got.find_first_not_of(got[0]) == std::string::npos;
    // The range is tested before size_of, which makes sense only for a lower-case letter.
    if (!uniform || got[0] < 'a' || got[0] > 'z' || got.size() != size_of(got[0])) {
      if (first.empty()) first = std::to_string(got.size()) + " bytes starting with '" + got.substr(0, 1) + "'";
      ++torn;
    }
  }
  stop = true;
  // The thread has to be joined before anything can fail the test, and before its error is read.
  writer.join();
  EXPECT_EQ(writer_error, 0) << std::strerror(writer_error);
  EXPECT_EQ(torn, 0) << first;
  EXPECT_EQ(failed, 0);
}

TEST_P(FsFaults, AHandleReachesTheFileItWasOpenedOnAfterItsNameIsReused) {
  ASSERT_EQ(write_file(mnt("f"), "mine"), 0);
  int fd = ::open(mnt("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(mnt("f").c_str()), 0);
  // From here two files have had the name f: the removed one, kept alive by fd, and this new one.
  ASSERT_EQ(write_file(mnt("f"), "secret", 0600), 0);
  // Reopening the descriptor's file through /proc opens that file, never the new one of the same name.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int again = ::open(proc.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0) << std::strerror(errno);
  char buf[16] = {};
  EXPECT_EQ(::pread(again, buf, sizeof buf, 0), 4);
  // Reading 4 bytes into the zeroed buffer leaves the text terminated.
  EXPECT_STREQ(buf, "mine");
  EXPECT_EQ(::pwrite(again, "MINE", 4, 0), 4);
  ::close(again);
  ::close(fd);
  // The bytes written through the reopened handle belong to the removed file, so the new one must
  // be unchanged.
  EXPECT_EQ(read_all(store("f")), "secret");
}

TEST_P(FsFaults, SharedMappingWritesReachTheStore) {
  const std::size_t size = 3 * 4096;
  int fd = ::open(mnt("mapped").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The file needs its full size before it is mapped: touching a page beyond the end would raise
  // SIGBUS.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::string pattern = random_bytes(size, 3);
  std::memcpy(p, pattern.data(), size);
  // MS_SYNC waits until the dirty pages are written, so the store can be checked without polling.
  EXPECT_EQ(::msync(p, size, MS_SYNC), 0) << std::strerror(errno);
  ASSERT_EQ(::munmap(p, size), 0);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(read_all(store("mapped")) == pattern) << "the store kept other bytes";
}

TEST_P(FsFaults, DirectIoWithDd) {
  const std::string data = random_bytes(64 << 10, 4);
  std::ofstream(outside_ / "src", std::ios::binary) << data;
  // Direct I/O wants aligned sizes: 64 KiB in blocks of 4096 makes 16 full transfers each way. The
  // store is checked in between, so an error in writing is not mistaken for one in reading.
  ASSERT_EQ(run_program({"dd", "if=" + (outside_ / "src").native(), "of=" + mnt("direct").native(), "bs=4096",
                         "oflag=direct", "status=none"}),
            0);
  EXPECT_TRUE(read_all(store("direct")) == data);
  ASSERT_EQ(run_program({"dd", "if=" + mnt("direct").native(), "of=" + (outside_ / "back").native(), "bs=4096",
                         "iflag=direct", "status=none"}),
            0);
  EXPECT_TRUE(read_all(outside_ / "back") == data);
}

TEST_P(FsFaults, EverydayToolsNeverSeeEbusy) {
  EXPECT_EQ(run_program({"git", "init", "-q", mnt("repo").native()}), 0);
  // The same name is written and removed without a pause, so an unlink can meet the classification
  // of the file just closed; it must still succeed.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(write_file(mnt("copy"), prose(2000, static_cast<unsigned>(i))), 0);
    ASSERT_EQ(::unlink(mnt("copy").c_str()), 0) << i << ": " << std::strerror(errno);
  }
  // Write, then rename right away: every file is classified and recorded under its new name only.
  std::filesystem::create_directory(mnt("w"));
  for (int i = 0; i < 200; ++i) {
    const auto tmp = mnt("w/tmp" + std::to_string(i)), fin = mnt("w/new" + std::to_string(i));
    ASSERT_EQ(write_file(tmp, prose(1000, static_cast<unsigned>(i))), 0);
    ASSERT_EQ(::rename(tmp.c_str(), fin.c_str()), 0) << i << ": " << std::strerror(errno);
  }
  // Releases reach the file system after close() returns: wait for the records, then for the tasks.
  int missing = 0;
  // The result of the wait is not needed: missing is counted afresh in each round, and its last
  // value is checked below.
  eventually([&] {
    missing = 0;
    for (int i = 0; i < 200; ++i) missing += has_record("w/new" + std::to_string(i)) ? 0 : 1;
    return missing == 0;
  });
  EXPECT_EQ(missing, 0) << "files without a record under their new name";
  ASSERT_TRUE(m_->wait_background(120s));
  // The prefix covers w/tmp0 to w/tmp199. Both trees are searched, since a classification that
  // began before the rename could have stored its result under the old name.
  for (auto tree : {fs::Tree::Stats, fs::Tree::Sus}) {
    auto stale = db_->scan_prefix(tree, "w/tmp");
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(stale.empty()) << "a record under a name that is gone: " << stale.front().first;
  }
}

TEST_P(FsFaults, ANameThatIsNotUtf8IsQuarantined) {
  // The bytes ff and fe never occur in UTF-8. The name has to pass unchanged through the database
  // key and the path of the quarantine record.
  const std::string name = "bad\xff\xfe.txt";
  ASSERT_EQ(write_file(mnt(name), prose(16 << 10, 9)), 0);
  ASSERT_TRUE(eventually([&] { return db_->get_op_metric(name, "naive").has_value(); })) << "never classified";
  ASSERT_TRUE(m_->wait_background(120s));
  ASSERT_EQ(write_file(mnt(name), random_bytes(16 << 10, 9)), 0);
  const auto record = m_->store() / ".__.quorv./.root/.quarantine" / name / "naive.zqf";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); })) << "no quarantine record";
  EXPECT_TRUE(db_->get_sus(name, "naive").has_value());
}

// Names a user may give that the record and side-file trees use for their own files: records, entries
// set aside, side files and temporary files. Through the mount they are ordinary names, and they never
// touch the records of a neighbour.
TEST_P(FsFaults, NamesLikeTheSystemsOwnFilesAreOrdinaryNames) {
  ASSERT_EQ(::mkdir(mnt("d").c_str(), 0755), 0);
  ASSERT_TRUE(attack("d/b.txt", 1));
  ASSERT_TRUE(attack("d/a.txt", 2));
  // A rewrite of a.txt: both entries are set aside, and b's content, judged against a.txt's history,
  // gets an entry of its own under a.txt.
  ASSERT_EQ(::rename(mnt("d/b.txt").c_str(), mnt("d/a.txt").c_str()), 0);
  ASSERT_TRUE(m_->wait_background(120s));
  ASSERT_TRUE(attack("p", 3));
  ASSERT_EQ(::unlink(mnt("p").c_str()), 0);  // p's entry is set aside with it
  ASSERT_EQ(::mkdir(mnt("p").c_str(), 0755), 0);
  ASSERT_EQ(::setxattr(mnt("d").c_str(), "user.d", "dir", 3, 0), 0);
  // The state that the user's files below must leave alone: one live entry for a.txt and three set
  // aside, marked by ";1".
  const auto before = records();
  ASSERT_TRUE(before.contains("d/a.txt/naive.zqf"));
  ASSERT_TRUE(before.contains("d/a.txt;1/naive.zqf"));
  ASSERT_TRUE(before.contains("d/b.txt;1/naive.zqf"));
  ASSERT_TRUE(before.contains("p;1/naive.zqf"));

  const std::string names[] = {"naive.zqf",
                               "pca.zqf",
                               "a.txt;1",
                               "a.txt;2",
                               "~a.txt~",
                               "~a.txt;1~",
                               "xattr-v1.bin",
                               "~xattr-v1.bin",
                               "~.naive.zqf.1.0.tmp",
                               ".naive.zqf.1.0.tmp",
                               ".~xattr-v1.bin.1.0.tmp"};
  // Each name goes through writing, an attribute, and a rename away and back. The attribute holds
  // the name itself, so one that ended up with another file would show.
  for (const auto& n : names) {
    const auto p = mnt("d/" + n);
    ASSERT_EQ(write_file(p, "user file " + n), 0) << n;
    EXPECT_EQ(read_all(p), "user file " + n);
    EXPECT_EQ(::setxattr(p.c_str(), "user.k", n.data(), n.size(), 0), 0) << n << ": " << std::strerror(errno);
    const auto moved = mnt("d/" + n + ".moved");
    EXPECT_EQ(::rename(p.c_str(), moved.c_str()), 0) << n << ": " << std::strerror(errno);
    // Checked while the file is under its other name, as a rename that moved a neighbour's entry
    // could be undone by the rename back.
    EXPECT_EQ(records(), before) << n;
    EXPECT_EQ(::rename(moved.c_str(), p.c_str()), 0) << n << ": " << std::strerror(errno);
    char value[64] = {};
    EXPECT_EQ(::getxattr(p.c_str(), "user.k", value, sizeof value), static_cast<ssize_t>(n.size())) << n;
    // The longest name has 22 characters, so the zeroed buffer of 64 always leaves the value
    // terminated.
    EXPECT_EQ(std::string(value), n);
  }
  std::set<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(mnt("d"))) listed.insert(e.path().filename());
  // The listing must hold exactly the user's names and a.txt: b.txt was renamed over it, and none
  // of the system's own files may appear.
  std::set<std::string> want(std::begin(names), std::end(names));
  want.insert("a.txt");
  EXPECT_EQ(listed, want);
  char value[8] = {};
  EXPECT_EQ(::getxattr(mnt("d").c_str(), "user.d", value, sizeof value), 3);
  EXPECT_STREQ(value, "dir");
  for (const auto& n : names) EXPECT_EQ(::unlink(mnt("d/" + n).c_str()), 0) << n << ": " << std::strerror(errno);
  ASSERT_TRUE(m_->wait_background(120s));
  EXPECT_EQ(records(), before) << "a user's name reached the system's records";

  // Such names get records of their own, and the neighbours' records still follow their files.
  ASSERT_TRUE(attack("p/naive.zqf", 4));
  ASSERT_TRUE(attack("d/a.txt;1", 5));
  ASSERT_EQ(::rename(mnt("d/a.txt").c_str(), mnt("d/c.txt").c_str()), 0);
  const auto after = records();
  // Pairs the place of a record with the path stored in it. A user's file named like a system file
  // is kept between tildes, so p/naive.zqf has its record in p/~naive.zqf~. The stored path is the
  // one at the time of recording: the entry of d/a.txt moved to d/c.txt with the rename but still
  // says d/a.txt, and entries set aside keep their old path as well.
  for (const auto& [rel, path] : {std::pair<std::string, std::string>{"p/~naive.zqf~/naive.zqf", "p/naive.zqf"},
                                  {"d/~a.txt;1~/naive.zqf", "d/a.txt;1"},
                                  {"d/c.txt/naive.zqf", "d/a.txt"},
                                  {"d/a.txt;1/naive.zqf", "d/a.txt"},
                                  {"d/b.txt;1/naive.zqf", "d/b.txt"},
                                  {"p;1/naive.zqf", "p"}}) {
    ASSERT_TRUE(after.contains(rel)) << rel;
    EXPECT_EQ(fs::QuarantineFile::load(quarantine_dir() / rel).sus().path, path) << rel;
  }
  EXPECT_FALSE(after.contains("d/a.txt/naive.zqf"));
}

TEST_P(FsFaults, ADamagedRecordIsReplaced) {
  // Puts three stray bytes under the key where the statistics of d.txt are looked up, before the
  // file exists.
  db_->insert(fs::Tree::Stats, "d.txt+naive", fs::Bytes{1, 2, 3});
  ASSERT_EQ(write_file(mnt("d.txt"), prose(4000, 3)), 0);
  EXPECT_TRUE(eventually([&] {
    // Reading the planted bytes may throw. That only means they have not been replaced yet, so the
    // polling goes on.
    try {
      return db_->get_op_metric("d.txt", "naive").has_value();
    } catch (const std::exception&) {
      return false;
    }
  })) << "the damaged record stayed";
}

TEST_P(FsFaults, RandomIoMatchesAReferenceCopy) {
  FsxOptions o;
  // A fixed seed for each mode makes a failure repeatable, and the two modes run different
  // sequences.
  o.seed = GetParam() ? 19 : 91;
  o.ops = 20000;
  FsxResult r = run_fsx(mnt("fsx.bin"), o);
  EXPECT_FALSE(r.failed) << r.first;
  EXPECT_EQ(r.mismatches, 0u) << r.first;
  // A run that stopped early would otherwise pass with no mismatches.
  EXPECT_EQ(r.ops, o.ops);
}

TEST_P(FsFaults, RewinddirListsAfresh) {
  ASSERT_EQ(write_file(mnt("one"), "1"), 0);
  DIR* d = ::opendir(m_->mnt().c_str());
  ASSERT_NE(d, nullptr);
  // Reads from the current position to the end, so a second call without rewinddir would find
  // nothing more.
  auto names = [&] {
    std::set<std::string> out;
    while (auto* e = ::readdir(d)) out.insert(e->d_name);
    return out;
  };
  EXPECT_EQ(names().count("two"), 0u);
  // Created while the directory is open, so the rewound handle has to list again and not repeat
  // what it gathered before.
  ASSERT_EQ(write_file(mnt("two"), "2"), 0);
  ::rewinddir(d);
  EXPECT_EQ(names().count("two"), 1u);
  ::closedir(d);
}

TEST_P(FsFaults, TreesDeeperThanAPathMaxWork) {
  // Each level is reached from the one above, as a program walking the tree would.
  const std::string part(200, 'd');
  // Holds one descriptor per level, with the root of the mount first. Thirty levels of 201 bytes
  // make 6030, above the 4096 of PATH_MAX on Linux, so no single path could name the deepest
  // directory.
  std::vector<int> dirs{::open(m_->mnt().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(dirs.back(), 0);
  for (std::size_t depth = 0; depth < 30; ++depth) {
    ASSERT_EQ(::mkdirat(dirs.back(), part.c_str(), 0755), 0) << depth << ": " << std::strerror(errno);
    int next = ::openat(dirs.back(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << depth << ": " << std::strerror(errno);
    dirs.push_back(next);
  }
  const int dir = dirs.back();
  int fd = ::openat(dir, "leaf", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "deep", 4), 4);
  EXPECT_EQ(::close(fd), 0);
  struct stat st {};
  EXPECT_EQ(::fstatat(dir, "leaf", &st, 0), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(::renameat(dir, "leaf", dir, "leaf2"), 0) << std::strerror(errno);
  EXPECT_EQ(::unlinkat(dir, "leaf2", 0), 0) << std::strerror(errno);
  // Works from the deepest level up, because a directory must be empty to be removed, and stops
  // before the root of the mount.
  for (std::size_t i = dirs.size() - 1; i > 0; --i) {
    ::close(dirs[i]);
    EXPECT_EQ(::unlinkat(dirs[i - 1], part.c_str(), AT_REMOVEDIR), 0) << i << ": " << std::strerror(errno);
  }
  ::close(dirs[0]);
  // After all this the mount must still answer.
  struct statvfs v {};
  EXPECT_EQ(::statvfs(m_->mnt().c_str(), &v), 0);
  EXPECT_GT(v.f_blocks, 0u);
}

TEST_P(FsFaults, AFileDeeperThanAPathMaxIsClassifiedQuarantinedAndRenamed) {
  const std::string part(200, 'd');
  std::string rel;
  int dir = ::open(m_->mnt().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(::mkdirat(dir, part.c_str(), 0755), 0) << depth << ": " << std::strerror(errno);
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    // dir takes the new descriptor inside the check, as the old one is already closed.
    ASSERT_GE(dir = next, 0) << depth << ": " << std::strerror(errno);
    rel += part + "/";
  }
  rel += "leaf.txt";
  // Makes sure the test is about what it claims: 25 * 201 + 8 = 5033 bytes against 4096.
  ASSERT_GT(rel.size(), static_cast<std::size_t>(PATH_MAX));
  auto write_leaf = [&](const std::string& bytes) {
    const int fd = ::openat(dir, "leaf.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close() comes first in the condition so that the descriptor is released even when the write
    // fell short.
    return ::close(fd) == 0 && ok;
  };
  ASSERT_TRUE(write_leaf(prose(16 << 10, 25)));
  EXPECT_TRUE(eventually([&] { return db_->get_op_metric(rel, "naive").has_value(); })) << "never classified";
  ASSERT_TRUE(m_->wait_background(120s));
  ASSERT_TRUE(write_leaf(random_bytes(16 << 10, 25)));
  EXPECT_TRUE(eventually([&] { return db_->get_sus(rel, "naive").has_value(); })) << "never suspected";
  ASSERT_TRUE(m_->wait_background(120s));

  // The record, reached component by component.
  int q = ::open(quarantine_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A level that cannot be opened leaves q negative, which ends the loop and is reported by the
  // assertion after it.
  for (int depth = 0; depth < 25 && q >= 0; ++depth) {
    const int next = ::openat(q, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(q);
    q = next;
  }
  ASSERT_GE(q, 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_EQ(::fstatat(q, "leaf.txt/naive.zqf", &st, AT_SYMLINK_NOFOLLOW), 0) << "no quarantine record";
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A rename takes the quarantine entry along.
  ASSERT_EQ(::renameat(dir, "leaf.txt", dir, "moved.txt"), 0) << std::strerror(errno);
  // q is the quarantine directory of the parent, which the rename does not touch, so it serves for
  // the old and the new name.
  EXPECT_EQ(::fstatat(q, "moved.txt/naive.zqf", &st, AT_SYMLINK_NOFOLLOW), 0) << "record not moved";
  EXPECT_NE(::fstatat(q, "leaf.txt", &st, AT_SYMLINK_NOFOLLOW), 0) << "old entry left behind";
  ::close(q);
  ::close(dir);
  // Trees this deep are removed by a walker that works beneath descriptors.
  EXPECT_EQ(run_program({"rm", "-rf", mnt(part).native(), (quarantine_dir() / part).native()}), 0);
}

// The suffix of a test's name tells the mode: "kernel" for true, "dac" for false.
INSTANTIATE_TEST_SUITE_P(Permissions, FsFaults, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "kernel" : "dac"; });

}  // namespace
}  // namespace quorv::test
