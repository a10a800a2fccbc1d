// Background classification through a real mount over a temporary store: quarantine records, metric
// records, audit events, busy paths and renames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "quorv-fs/src/quorv/analysis/channel.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-logger/src/event.hpp"
#include "tests/integration/support/quorv_mount.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quorv::fs::MetaDb;
using quorv::fs::QuarantineFile;

// Events may come from any thread that logs, so the list is guarded. Events of every target are
// kept and filtered only on reading; events() returns a copy that the test can walk without the
// lock.
class Capture : public quorv::logger::Subscriber {
 public:
  void on_event(const quorv::logger::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<quorv::logger::Event> events(std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<quorv::logger::Event> out;
    for (const auto& e : events_) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<quorv::logger::Event> events_;
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one draw.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Whole words are added until the length reaches n, so the text can run slightly over: for n =
// 4096 it has 4096 to 4110 bytes, the longest step being "administrator" with a full stop and a
// newline.
std::string prose(std::size_t n, int variant) {
  static const char* words[] = {"the", "store",       "keeps", "every", "file",          "that",    "users", "write",
                                "and", "checkpoints", "let",   "an",    "administrator", "restore", "them",  "later"};
  std::string s;
  std::mt19937 rng(static_cast<unsigned>(variant));
  while (s.size() < n) {
    s += words[rng() % 16];
    s += (rng() % 11 == 0) ? ".\n" : " ";
  }
  return s;
}

// Writes the whole file through open/write/close, as a program would.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

using quorv::test::eventually;

// Releases reach the file system after close() returns: wait for the effect, then for the tasks.
void drain() { ASSERT_TRUE(quorv::fs::Runtime::global().wait_idle_for(120s)); }

class AnalysisMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so the tests can rely on a
    // working mount.
    ASSERT_TRUE(m_.mounted()) << m_.error();
    db_ = std::make_unique<MetaDb>(MetaDb::open(m_.meta_db()));
    prev_ = quorv::logger::set_global_subscriber(capture_);
  }
  void TearDown() override {
    // The hook goes first: it may refer to locals of the test body, which no longer exist at this
    // point.
    quorv::fs::AiChannel::set_classify_hook(nullptr);
    quorv::logger::set_global_subscriber(prev_);
  }
  // Looked up in the backing store directly, not through the mount.
  std::filesystem::path qdir() const { return m_.store() / ".__.quorv./.root/.quarantine"; }
  // Records are keyed by the path relative to the mount, without a leading slash; is_pinned()
  // below is asked with one.
  bool has_metric(const std::string& rel) const { return db_->get_op_metric(rel, "naive").has_value(); }
  // Waits until the file's first classification is stored, then for every task.
  void settle(const std::string& rel) {
    ASSERT_TRUE(eventually([&] { return has_metric(rel); })) << rel << " was never classified";
    drain();
  }

  // Declared first and so destroyed last: db_, opened on this mount's database, is closed before
  // the mount goes.
  quorv::test::QuorvMount m_;
  std::unique_ptr<MetaDb> db_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<quorv::logger::Subscriber> prev_;
};

TEST_F(AnalysisMount, RandomBytesOverTextAreQuarantinedWithTheWriterAsRequester) {
  std::filesystem::create_directories(m_.mnt() / "docs");
  // The text has to be classified before the random bytes arrive, as the test later expects it as
  // the previous classification in the quarantine record.
  write_file(m_.mnt() / "docs/a.txt", prose(32 << 10, 1));
  settle("docs/a.txt");
  EXPECT_FALSE(std::filesystem::exists(qdir() / "docs/a.txt"));

  write_file(m_.mnt() / "docs/a.txt", random_bytes(32 << 10, 7));
  // A quarantine entry is a directory with the file's relative path, and the record lies inside it
  // under the classifier's name.
  const auto record = qdir() / "docs/a.txt/naive.zqf";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
  // The record file alone does not show that the task has ended; the database row and the audit
  // events are looked at only after this.
  drain();

  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so any of those would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  QuarantineFile q = QuarantineFile::load(record);
  EXPECT_EQ(q.sus().path, "docs/a.txt");
  ASSERT_TRUE(q.sus().curr.req.has_value());
  EXPECT_EQ(q.sus().curr.req->pid, ::getpid());
  EXPECT_EQ(q.sus().curr.req->uid, ::getuid());
  EXPECT_EQ(q.get_dirty_mem_point(), 0u) << "a plain directory has no checkpoints";
  ASSERT_TRUE(q.sus().prev.has_value()) << "the text version is the previous classification";
  EXPECT_TRUE(db_->get_sus("docs/a.txt", "naive").has_value());

  auto audit = capture_->events("audit:quarantine");
  // Checked as fatal because the next lines index the list: the plain message comes first, the
  // structured record second.
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].level, quorv::logger::Level::Info);
  EXPECT_EQ(audit[0].message, "Suspicious file quarantined: " + q.sus().display());
  const auto& rec = audit[1];
  ASSERT_EQ(rec.fields.size(), 5u);
  const char* keys[] = {"schema", "file", "pid", "title", "content"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rec.fields[i].key, keys[i]);
  // std::get throws when a field holds another type, so these lines check the type of each value
  // as well as its content.
  EXPECT_EQ(std::get<std::string>(rec.fields[0].value), "tolvane_warn:log:0.1.0");
  // The audit record names the file by its full path under the mount, while the quarantine record
  // above holds just "docs/a.txt".
  EXPECT_EQ(std::get<std::string>(rec.fields[1].value), (m_.mnt() / "docs/a.txt").string());
  EXPECT_EQ(std::get<std::int64_t>(rec.fields[2].value), ::getpid());
  EXPECT_EQ(std::get<std::string>(rec.fields[3].value), "Suspicious file marked and quarantined");
  const auto& content = std::get<std::string>(rec.fields[4].value);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(content.rfind("Suspicious activity reported by " + (m_.mnt() / "docs/a.txt").string() + "\n\tuid:", 0), 0u)
      << content;
  EXPECT_NE(content.find("\n\tscore:"), std::string::npos);
  EXPECT_NE(content.find("\n\tanticipated_exts:"), std::string::npos);
}

TEST_F(AnalysisMount, TextRewrittenWithOtherTextStoresMetricsOnly) {
  write_file(m_.mnt() / "notes.txt", prose(8 << 10, 1));
  settle("notes.txt");
  // A record for this name already exists, so its mere presence can't show that the rewrite was
  // judged. The request's unique value tells the two records apart.
  const auto first = db_->get_op_metric("notes.txt", "naive")->req->unique;
  write_file(m_.mnt() / "notes.txt", prose(8 << 10, 2));
  // The rewrite is stored as the file's metric record once its task ran.
  ASSERT_TRUE(eventually([&] {
    auto m = db_->get_op_metric("notes.txt", "naive");
    return m && m->req && m->req->unique != first;
  }));
  drain();
  EXPECT_FALSE(std::filesystem::exists(qdir() / "notes.txt"));
  EXPECT_FALSE(db_->get_sus("notes.txt", "naive").has_value());
  EXPECT_TRUE(capture_->events("audit:quarantine").empty());
}

TEST_F(AnalysisMount, LindraMarkerAtTheRootStoresNothing) {
  write_file(m_.mnt() / ".lindra", random_bytes(4096, 3));
  write_file(m_.mnt() / "after.txt", prose(4096, 3));  // released after the marker
  // That nothing gets stored can't be waited for. The later file's record shows that the marker's
  // release has been passed, and the drain ends whatever it might have started.
  settle("after.txt");
  EXPECT_FALSE(db_->get_op_metric(".lindra", "naive").has_value());
  EXPECT_FALSE(db_->get_op_metric(".lindra", "pca").has_value());
  EXPECT_FALSE(db_->get_sus(".lindra", "naive").has_value());
  EXPECT_FALSE(std::filesystem::exists(qdir() / ".lindra"));
}

// Holds the classification of files named `name` until release() (bounded waits).
class HeldClassification {
 public:
  explicit HeldClassification(std::string name) : name_(std::move(name)) {
    // The hook uses members of this object, so a held task has to finish before the object goes;
    // the test releases and drains while it is still in scope.
    quorv::fs::AiChannel::set_classify_hook([this](const std::string&, const std::filesystem::path& p) {
      // Only the last path component is compared, so the directory does not matter, and files with
      // other names pass without waiting.
      if (p.filename() != name_) return;
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, which lets entered() and release() take it while the task is
      // held.
      cv_.wait_for(lock, 60s, [&] { return released_; });
    });
  }
  ~HeldClassification() {
    release();
    quorv::fs::AiChannel::set_classify_hook(nullptr);
  }
  // False means that no matching file reached the hook within 60 s.
  bool entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so a waiter can't test the flag, miss the notification and then sleep
      // until its time runs out.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// Keeps every worker of the global runtime busy until release(), so tasks started meanwhile wait in
// the queue (bounded waits).
class BlockedWorkers {
 public:
  BlockedWorkers() {
    auto& rt = quorv::fs::Runtime::global();
    // One task for each worker. None returns before release(), so a worker can't take two of them:
    // with four workers, running_ reaches 4 only when all four are held.
    for (std::size_t i = 0; i < rt.workers(); ++i) {
      rt.spawn([this] {
        std::unique_lock lock(mu_);
        ++running_;
        cv_.notify_all();
        cv_.wait_for(lock, 60s, [&] { return released_; });
      });
    }
    std::unique_lock lock(mu_);
    // Earlier tasks may still occupy workers, hence the wait. If it runs out, all_ stays false and
    // the test must not count on an idle queue.
    all_ = cv_.wait_for(lock, 60s, [&] { return running_ == quorv::fs::Runtime::global().workers(); });
  }
  ~BlockedWorkers() { release(); }
  bool all() const { return all_; }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  bool released_ = false, all_ = false;
};

TEST_F(AnalysisMount, ABusyPathIsNeverRefusedAndItsTaskFollowsTheFile) {
  std::filesystem::create_directories(m_.mnt() / "dir");
  {
    // Renamed before its task ran: classified and recorded under the new name only.
    BlockedWorkers blocked;
    ASSERT_TRUE(blocked.all());
    write_file(m_.mnt() / "dir/held.txt", prose(4096, 4));
    // The pin shows that the release has arrived and the task is queued. Renaming earlier would
    // not test a file with a waiting task.
    ASSERT_TRUE(eventually([&] { return db_->is_pinned("/dir/held.txt"); }));
    EXPECT_EQ(::rename((m_.mnt() / "dir/held.txt").c_str(), (m_.mnt() / "dir/other.txt").c_str()), 0)
        << std::strerror(errno);
    // The pin has to move with the file by the time rename() returns, while the workers are still
    // blocked.
    EXPECT_TRUE(db_->is_pinned("/dir/other.txt"));
    blocked.release();
    // Drained inside the block, because the blocking tasks use members of `blocked` until they
    // return.
    drain();
  }
  EXPECT_TRUE(has_metric("dir/other.txt"));
  EXPECT_FALSE(has_metric("dir/held.txt"));
  {
    // Removed while classified: dropped, no record under a name that is gone.
    HeldClassification held("gone.txt");
    write_file(m_.mnt() / "dir/gone.txt", prose(4096, 5));
    // From here the task is inside the classification, so the unlink hits a file that is being
    // judged, not one still in the queue.
    ASSERT_TRUE(held.entered());
    EXPECT_EQ(::unlink((m_.mnt() / "dir/gone.txt").c_str()), 0) << std::strerror(errno);
    held.release();
    drain();
  }
  EXPECT_FALSE(has_metric("dir/gone.txt"));
  EXPECT_EQ(::unlink((m_.mnt() / "dir/other.txt").c_str()), 0) << std::strerror(errno);
  // rmdir() accepts only an empty directory, so this also shows that neither a busy path nor a
  // leftover entry remains in it.
  EXPECT_EQ(::rmdir((m_.mnt() / "dir").c_str()), 0) << std::strerror(errno);
}

TEST_F(AnalysisMount, UnmountWaitsForRunningTasksSoNoRecordIsLost) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  quorv::fs::AiChannel::set_classify_hook([&](const std::string&, const std::filesystem::path& p) {
    if (p.filename() != "last.txt") return;
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return release; });
  });
  write_file(m_.mnt() / "last.txt", prose(4096, 8));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return entered; }));
  }
  std::atomic<bool> unmounted{false};
  // The unmount is expected to block until the task is let go, so it runs on its own thread while
  // this one keeps the means to release the task.
  std::thread unmounter([&] {
    EXPECT_TRUE(m_.unmount());
    unmounted = true;
  });
  // Gives an unmount that does not wait enough time to return and set the flag. The stored record
  // at the end is the firmer proof.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(unmounted) << "the file system went away while its task still ran";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the database is read, so the record has to be there once the unmount is
  // complete.
  unmounter.join();
  EXPECT_TRUE(db_->get_op_metric("last.txt", "naive").has_value());
}

TEST_F(AnalysisMount, RenameMovesRecordsAndQuarantineEntry) {
  write_file(m_.mnt() / "a.txt", prose(16 << 10, 5));
  settle("a.txt");
  write_file(m_.mnt() / "a.txt", random_bytes(16 << 10, 5));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(qdir() / "a.txt/naive.zqf"); }));
  drain();
  // An older entry of the target is kept aside, never replaced.
  std::filesystem::create_directories(qdir() / "b.txt");
  // The temporary stream is closed at the end of this statement, so the old entry is complete
  // before the rename.
  std::ofstream(qdir() / "b.txt/old.zqf") << "old";

  // No wait follows: the records and the quarantine entry must have moved by the time rename()
  // returns.
  ASSERT_EQ(::rename((m_.mnt() / "a.txt").c_str(), (m_.mnt() / "b.txt").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(qdir() / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(qdir() / "b.txt/naive.zqf"));
  // The older entry gets the suffix ";1", which leaves the plain name free for the one that moves
  // in.
  EXPECT_TRUE(std::filesystem::exists(qdir() / "b.txt;1/old.zqf"));
  EXPECT_TRUE(db_->get_op_metric("b.txt", "naive").has_value());
  EXPECT_FALSE(db_->get_op_metric("a.txt", "naive").has_value());
  EXPECT_TRUE(db_->get_sus("b.txt", "naive").has_value());
  EXPECT_FALSE(db_->get_sus("a.txt", "naive").has_value());
}

TEST_F(AnalysisMount, HandlePassedToAnotherProcessKeepsTheOpenerAsRequester) {
  const auto file = m_.mnt() / "shared.txt";
  write_file(file, prose(4096, 6));
  // The opener drops to another user and needs write permission, which the 0644 from write_file()
  // would not give.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  settle("shared.txt");
  // The pipe holds the writer back until the test has seen the opener exit.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Built before the fork: this process has several threads, and a child of such a process should
  // keep to simple system calls.
  const std::string text = prose(4096, 7);
  pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  // The group is changed first, as the right to do so is lost with the user id. The child leaves
  // through _exit(), so no fixture destructor runs twice; its code names the failed step: 2 for
  // the ids, 3 for the open, 6 for the second fork.
  if (opener == 0) {
    // The opener: user 1000, passes the handle to its child and goes away before the write.
    if (::setgid(100) != 0 || ::setuid(1000) != 0) ::_exit(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) ::_exit(3);
    // The writer inherits the same open file, so the opener's own close and exit do not release
    // it; that happens when the last copy is closed after the write.
    pid_t writer = ::fork();
    if (writer == 0) {
      char c;
      if (::read(ready[0], &c, 1) != 1) ::_exit(4);
      ssize_t n = ::write(fd, text.data(), text.size());
      ::close(fd);
      ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 5);
    }
    ::close(fd);
    ::_exit(writer > 0 ? 0 : 6);
  }
  int status = 0;
  // Reaping the opener proves that it is gone before the byte below lets the writer go on.
  ASSERT_EQ(::waitpid(opener, &status, 0), opener);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::write(ready[1], "g", 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // The first record carries the test's own user, so uid 1000 marks the one made from the passed
  // handle.
  ASSERT_TRUE(eventually(
      [&] {
        auto metric = db_->get_op_metric("shared.txt", "naive");
        return metric && metric->req && metric->req->uid == 1000;
      },
      10s))
      << [&] {
           auto metric = db_->get_op_metric("shared.txt", "naive");
           return metric ? metric->debug() : std::string("no record");
         }();
  drain();
  auto metric = db_->get_op_metric("shared.txt", "naive");
  ASSERT_TRUE(metric && metric->req);
  // The writer has a pid of its own, so this tells the process that opened the file from the one
  // that wrote to it.
  EXPECT_EQ(metric->req->pid, opener);
  EXPECT_EQ(metric->req->gid, 100u);
}

}  // namespace
