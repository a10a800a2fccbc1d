#include "quorv-fs/src/quorv/analysis/analysis.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "quorv-fs/src/quorv/analysis/channel.hpp"
#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/tests/test_support.hpp"

namespace quorv::fs {
namespace {

using testing::CaptureLog;
using testing::TempDir;

// A null pointer becomes "<missing>", so an absent field shows up as a readable mismatch. A field
// holding something other than a string makes std::get throw.
std::string str(const logger::FieldValue* v) { return v ? std::get<std::string>(*v) : "<missing>"; }

class AnalysisTask : public ::testing::Test {
 protected:
  AnalysisTask() : db_(MetaDb::open(tmp_.path() / "data/meta/db")) {}

  std::filesystem::path root() const { return tmp_.path() / "store"; }
  std::filesystem::path qdir() const { return root() / ".__.quorv./.root/.quarantine"; }

  // Each channel loads its own StatsDb copy from db_, so two channels of one task do not share
  // statistics in memory.
  AiChannel channel(std::string name, AiChannel::Classify classify) {
    return AiChannel(std::move(name), std::move(classify), root(), StatsDb::load_from_metadb(db_));
  }

  // `path` must start with "/": substr(1) drops it before the join, because joining an absolute
  // path would replace root() altogether. The 9 is the checkpoint that the tests later find as the
  // memory point.
  ClassificationTask task(std::string path, AiChannel naive, AiChannel pca) {
    return ClassificationTask{RequestInfo{77, 1000, 100, 4242},
                              path,
                              HandleRef{{5, true}},
                              db_,
                              std::move(naive),
                              std::move(pca),
                              root() / path.substr(1),
                              qdir(),
                              "/mnt/q",
                              9,
                              nullptr};
  }

  // Declared before db_ because the database is opened inside this directory; members are
  // destroyed in reverse order, so the database goes before its directory.
  TempDir tmp_;
  MetaDb db_;
};

// The naive channel yields a suspicion while the pca channel throws, which shows that the failure
// of one classifier does not stop the other from quarantining.
TEST_F(AnalysisTask, SuspicionIsQuarantinedAndAnnouncedWhileThePathIsBusy) {
  std::atomic<bool> busy_while_classifying{false};
  auto naive = channel("naive", [&](const std::filesystem::path&) {
    // Read from inside the classifier, the only moment at which the pins can be seen: both the
    // file and its parent directory must be held.
    busy_while_classifying = db_.is_pinned("/docs/a.txt") && db_.is_pinned("/docs");
    return ai::Output(testing::data_result());
  });
  auto pca = channel("pca", [](const std::filesystem::path&) -> ai::Output { throw std::runtime_error("boom"); });
  auto t = task("/docs/a.txt", naive, pca);

  CaptureLog log;
  run_classification_task(t);

  EXPECT_TRUE(busy_while_classifying);
  EXPECT_FALSE(db_.is_pinned("/docs/a.txt")) << "the busy counter is released at the end";

  // The record: mode 0600, the Sus of the writer at checkpoint 9.
  const auto record = qdir() / "docs/a.txt/naive.zqf";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
  // special bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  QuarantineFile q = QuarantineFile::load(record);
  ASSERT_TRUE(q.sus().curr.req.has_value());
  EXPECT_EQ(q.sus().curr.req->pid, 4242);
  EXPECT_EQ(q.sus().curr.req->uid, 1000u);
  EXPECT_EQ(q.get_dirty_mem_point(), 9u);
  EXPECT_TRUE(db_.get_sus("docs/a.txt", "naive").has_value());
  EXPECT_FALSE(db_.get_op_metric("docs/a.txt", "naive").has_value()) << "a suspicion is not a metric";

  // Only the pca failure may appear here; the suspicion itself goes to the audit target below.
  auto errors = log->events("quorv_fs::quorv::inner");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logger::Level::Error);
  EXPECT_EQ(errors[0].message,
            "pca.update_async(RequestInfo { unique: 77, uid: 1000, gid: 100, pid: 4242 }, \"/docs/a.txt\", "
            "Some((5, true))) failed: boom");

  auto audit = log->events("audit:quarantine");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].level, logger::Level::Info);
  EXPECT_EQ(audit[0].message, "Suspicious file quarantined: " + q.sus().display());
  const auto& rec = audit[1];
  ASSERT_EQ(rec.fields.size(), 5u);
  const char* keys[] = {"schema", "file", "pid", "title", "content"};
  // Compared by index, so the order of the fields is part of the format, not just their presence.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rec.fields[i].key, keys[i]);
  EXPECT_EQ(str(testing::field(rec, "schema")), "tolvane_warn:log:0.1.0");
  EXPECT_EQ(str(testing::field(rec, "file")), "/mnt/q/docs/a.txt");
  EXPECT_EQ(std::get<std::int64_t>(*testing::field(rec, "pid")), 4242);
  EXPECT_EQ(str(testing::field(rec, "title")), "Suspicious file marked and quarantined");
  EXPECT_EQ(str(testing::field(rec, "content")), report_text("/mnt/q", q.sus(), true));
}

// Unlike the suspicion above, the classification is stored as a metric, and not even the
// quarantine directory is created.
TEST_F(AnalysisTask, OrdinaryRewriteStoresMetricsAndQuarantinesNothing) {
  auto text = [](const std::filesystem::path&) { return ai::Output(testing::text_result()); };
  auto t = task("/notes.txt", channel("naive", text), channel("naive", text));
  CaptureLog log;
  run_classification_task(t);
  auto metric = db_.get_op_metric("notes.txt", "naive");
  ASSERT_TRUE(metric.has_value());
  EXPECT_EQ(metric->memory_point, 9u);
  EXPECT_FALSE(std::filesystem::exists(qdir()));
  EXPECT_TRUE(log->events("audit:quarantine").empty());
}

TEST_F(AnalysisTask, BothFailuresAreLoggedNeuralFirst) {
  auto fail = [](const std::filesystem::path&) -> ai::Output { throw std::runtime_error("gone"); };
  auto t = task("/x", channel("naive", fail), channel("pca", fail));
  CaptureLog log;
  run_classification_task(t);
  auto errors = log->events("quorv_fs::quorv::inner");
  ASSERT_EQ(errors.size(), 2u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(errors[0].message.rfind("pca.update_async(", 0), 0u);
  EXPECT_EQ(errors[1].message.rfind("naive.update_async(", 0), 0u);
}

TEST_F(AnalysisTask, LindraMarkerAtTheRootIsNeverClassified) {
  std::atomic<int> calls{0};
  auto counting = [&](const std::filesystem::path&) {
    ++calls;
    return ai::Output(testing::data_result());
  };
  auto c = channel("naive", counting);
  EXPECT_FALSE(c.update_async(root() / ".lindra", 1, RequestInfo{}).has_value());
  // The classifier must not be called at all; an empty result alone could also come from a
  // classification without suspicion.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(c.update_async(root() / "docs/.lindra", 1, RequestInfo{}).has_value())
      << "only the marker at the store root is skipped";
  EXPECT_EQ(calls, 1);
}

TEST_F(AnalysisTask, TaskCopiesHaveTheirOwnStatistics) {
  auto c = channel("naive", [](const std::filesystem::path&) { return ai::Output(testing::text_result()); });
  AiChannel copy = c.task_copy();
  copy.stats().stats().interior_entropy = 42.0;
  // Still the zero record loaded from the empty database, so the write of 42.0 stayed in the copy.
  EXPECT_EQ(c.stats().stats().interior_entropy, 0.0);
  EXPECT_EQ(copy.tasks().pending(), 0u);
}

TEST(QuarantineStep, ReportText) {
  OpMetric curr{
      "docs/a.txt",
      ai::Output(ai::NaiveClassification{"ASCII text", std::string("txt"), {"txt", "text"}, ai::Mime("text/plain")}), 3,
      RequestInfo{1, 1000, 100, 4242}, true};
  Sus sus{"docs/a.txt", 1.25f, curr, std::nullopt};
  EXPECT_EQ(report_text("/mnt/q", sus, false),
            "Suspicious activity reported by /mnt/q/docs/a.txt\n\tuid:1000\n\tgid:100\n\tpid:4242\n\t"
            "score:1.25/naive");
  EXPECT_EQ(report_text("/mnt/q", sus, true),
            "Suspicious activity reported by /mnt/q/docs/a.txt\n\tuid:1000\n\tgid:100\n\tpid:4242\n\t"
            "score:1.25/naive\n\tdisplay_ext:txt\n\tanticipated_exts:txt, text");
  Sus unknown{"b", 2.0f, OpMetric{"b", ai::Output(), 0, RequestInfo{}, true}, std::nullopt};
  EXPECT_EQ(report_text("/m", unknown, true),
            "Suspicious activity reported by /m/b\n\tuid:0\n\tgid:0\n\tpid:0\n\tscore:2/unknown\n\t"
            "display_ext:???\n\tanticipated_exts:???");
}

// A regular file stands where the quarantine directory is needed, so the save fails.
// mark_suspicious must not throw, and the two events of a successful quarantine must not appear.
TEST(QuarantineStep, FailedSaveGivesTheErrorEventOnly) {
  TempDir tmp;
  std::ofstream(tmp.path() / "q") << "not a directory";
  OpMetric curr{"a", ai::Output(testing::data_result()), 1, RequestInfo{}, true};
  CaptureLog log;
  mark_suspicious(tmp.path() / "q", "/m", Sus{"a", 3.0f, curr, std::nullopt});
  auto audit = log->events("audit:quarantine");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].level, logger::Level::Error);
  EXPECT_EQ(audit[0].message.rfind("Failed to quarantine suspicious file: ", 0), 0u);
}

TEST(StoreDrivers, CheckpointNumberOfAStore) {
  EXPECT_EQ(checkpoint_number(BackingStore::directory("/tmp")), 0u);
  // A lindra store whose device is not mounted has no readable checkpoint number.
  EXPECT_EQ(checkpoint_number(lindra_store("/dev/quorv-none", "/nonexistent")), 0u);
  // The driver itself reports nothing when the checkpoint cannot be read; checkpoint_number turns
  // that into 0, the same value a plain directory gives.
  EXPECT_FALSE(LindraStoreDriver(lindra_store_new("/dev/quorv-none", "")).get_latest_mp().has_value());
}

}  // namespace
}  // namespace quorv::fs
