// The statistics update and the suspicion rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/stats/stats_db.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

namespace stdfs = std::filesystem;

// Checks how StatsDb::update turns a classification into running entropy sums and, when one update
// moves a sum by more than 0.95, into a suspicion. Database cases use a MetaDb in a new temporary
// directory: an earlier record may be stored first, the statistics are loaded, update is called,
// and its result is compared with what the database then holds. The builders give classifications
// of known entropy, so scores can be worked out by hand. Warnings are observed by swapping the
// global log subscriber. The last three tests call the scoring steps without a database.
class Capture : public logger::Subscriber {
 public:
  void on_event(const logger::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<logger::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Event> events_;
};

// The MIME type is fixed, so two results with one extension differ in desc alone; that difference
// scores 1.0 in the cases below.
ai::Output naive(std::string desc, std::string ext) {
  ai::NaiveClassification n;
  n.desc = std::move(desc);
  n.displayed_ext = ext;
  n.extensions = {ext};  // internal entropy 0 unless desc is "data"
  n.mime = ai::Mime("text/plain");
  return ai::Output(std::move(n));
}

// Neural result over `n` classes whose interior entropy against pca_base(n) is 2k/n: the first k classes
// are 0 here and non-zero there; the others are equal. Internal entropy 0 (extension in the set).
ai::Output pca_moved(int n, int k, std::uint8_t scenario = 1) {
  ai::PCAClassification p;
  p.scenario = scenario;
  // With n = 25 and k = 12 the entropy is 24/25 = 0.96, just over the limit; n = 40 and k = 19
  // give 38/40 = 0.95, which is not.
  for (int i = 0; i < n; ++i) p.result.emplace_back(static_cast<std::uint64_t>(i), i < k ? 0.0f : 4.0f);
  p.displayed_ext = "pdf";
  p.extensions = std::set<ai::OsString>{"pdf"};
  return ai::Output(std::move(p));
}

ai::Output pca_base(int n, std::uint8_t scenario = 1) {
  ai::PCAClassification p;
  p.scenario = scenario;
  for (int i = 0; i < n; ++i) p.result.emplace_back(static_cast<std::uint64_t>(i), 4.0f);
  p.displayed_ext = "pdf";
  p.extensions = std::set<ai::OsString>{"pdf"};
  return ai::Output(std::move(p));
}

// A neural result without a displayed extension: internal entropy 0.35.
ai::Output pca_no_ext(std::uint8_t scenario = 1) {
  ai::PCAClassification p;
  p.scenario = scenario;
  p.result = {{0, 50.0f}};
  p.extensions = std::set<ai::OsString>{"pdf"};
  return ai::Output(std::move(p));
}

// The second value is the uid and the fourth the pid, the keys of the per-id maps.
const RequestInfo kReq{77, 1000, 100, 4242};

class StatsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "quorv-stats-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so dir_ has to be taken from tmpl after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_.emplace(MetaDb::open(dir_ / "db"));
  }
  void TearDown() override {
    // The database is closed before its directory is deleted; the error_code overload below keeps
    // a failed cleanup from throwing.
    db_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  // Stores `prev` as the file's earlier classification.
  void store_prev(const std::string& path, const ai::Output& prev) {
    OpMetric m;
    m.path = path;
    m.classification = prev;
    m.memory_point = 1;
    db_->set_op_metric(m);
  }

  stdfs::path dir_;
  std::optional<MetaDb> db_;
};

// A suspicion is returned and stored once the move exceeds 0.95, while the is_suspicious mark
// needs more: 0.96 fires unmarked, 1.0 fires marked. An update that does not fire replaces the
// file's record.
TEST_F(StatsDbTest, SuspicionRule) {
  struct Case {
    const char* name;
    std::optional<ai::Output> prev;
    ai::Output curr;
    bool fires;
    float score;
    bool marked;
  };
  const Case cases[] = {
      {"first, internal 0.35", std::nullopt, pca_no_ext(), false, 0, false},
      {"first, internal 3.0", std::nullopt, naive("data", "bin"), true, 3.0f, true},
      {"interior 1.0", naive("ASCII text", "txt"), naive("PDF document", "txt"), true, 1.0f, true},
      {"interior 0.96", pca_base(25), pca_moved(25, 12), true, 0.96f, false},
      {"interior 0.95", pca_base(40), pca_moved(40, 19), false, 0, false},
      {"same content", naive("ASCII text", "txt"), naive("ASCII text", "txt"), false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a path per case keeps their records apart.
    const std::string path = std::string("docs/") + c.name;
    if (c.prev) store_prev(path, *c.prev);
    StatsDb stats = StatsDb::load_from_metadb(*db_);
    auto sus = stats.update(path, c.curr, 12, kReq);
    EXPECT_EQ(stats.stats().memory_point, 12u);
    auto stored = db_->get_op_metric(path, c.curr.to_name());
    ASSERT_EQ(sus.has_value(), c.fires);
    if (!c.fires) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->classification, c.curr);
      EXPECT_EQ(stored->memory_point, 12u);
      EXPECT_EQ(stored->req, kReq);
      EXPECT_FALSE(db_->get_sus(path, c.curr.to_name()));
      continue;
    }
    EXPECT_FLOAT_EQ(sus->interior, c.score);
    EXPECT_EQ(sus->curr.is_suspicious, c.marked);
    EXPECT_EQ(sus->path, path);
    EXPECT_EQ(sus->prev.has_value(), c.prev.has_value());
    EXPECT_EQ(db_->get_sus(path, c.curr.to_name()), sus);
    // The file's record stays the earlier classification.
    if (c.prev)
      EXPECT_EQ(stored->classification, *c.prev);
    else
      EXPECT_FALSE(stored);
  }
}

// The sum is copied to prev_interior_entropy before the new score is added, so their difference is
// this update's move: 0 to 0.35, then 0.35 to 0.70.
TEST_F(StatsDbTest, StatisticsMoveByEachUpdate) {
  StatsDb stats = StatsDb::load_from_metadb(*db_);
  stats.update("a", pca_no_ext(), 3, kReq);
  EXPECT_NEAR(stats.stats().interior_entropy, 0.35, 1e-6);
  EXPECT_EQ(stats.stats().prev_interior_entropy, 0.0);
  EXPECT_TRUE(stats.stats().per_uid_entropy.empty()) << "no previous classification: maps unchanged";
  EXPECT_TRUE(stats.stats().per_pid_entropy.empty());

  // A second file starts where the first left the running sum, but only its own move counts.
  EXPECT_FALSE(stats.update("b", pca_no_ext(), 4, kReq));
  EXPECT_NEAR(stats.stats().interior_entropy, 0.70, 1e-6);
  EXPECT_NEAR(stats.stats().prev_interior_entropy, 0.35, 1e-6);

  // With a previous classification the per-id maps take the running sum.
  EXPECT_FALSE(stats.update("a", pca_no_ext(), 5, RequestInfo{1, 501, 5, -9}));
  // Three updates of 0.35 make about 1.05; the last does not fire although the total is over 0.95,
  // since it moved by 0.35. The maps take this same double, hence the exact comparison.
  const double sum = stats.stats().interior_entropy;
  EXPECT_EQ(stats.stats().per_uid_entropy.at(501), sum);
  EXPECT_EQ(stats.stats().per_pid_entropy.at(-9), sum);
}

// Results of scenarios 2 and 1 cannot be compared, so the interior part counts 0 and a warning is
// logged. The internal 0.35 still enters the sum, and the new result replaces the stored one.
TEST_F(StatsDbTest, InteriorEntropyFailureCountsZero) {
  auto capture = std::make_shared<Capture>();
  auto previous = logger::set_global_subscriber(capture);
  store_prev("f", pca_no_ext(2));
  StatsDb stats = StatsDb::load_from_metadb(*db_);
  auto sus = stats.update("f", pca_no_ext(1), 6, kReq);
  logger::set_global_subscriber(previous);

  EXPECT_FALSE(sus);
  EXPECT_NEAR(stats.stats().interior_entropy, 0.35, 1e-6);
  EXPECT_EQ(db_->get_op_metric("f", "pca")->classification, pca_no_ext(1));
  bool warned = false;
  for (const auto& e : capture->events())
    if (e.level == logger::Level::Warn && e.target == "quorv_fs::quorv::stats" &&
        e.message.rfind("Stats::update_interior_entropy: entropy calculation error:", 0) == 0)
      warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(StatsDbTest, DamagedRecordIsReplacedWithAWarning) {
  // The key is path, plus sign and classification name; these three bytes do not decode as a
  // record.
  db_->insert(Tree::Stats, "h+naive", Bytes{1, 2, 3});
  auto capture = std::make_shared<Capture>();
  auto previous = logger::set_global_subscriber(capture);
  StatsDb stats = StatsDb::load_from_metadb(*db_);
  stats.update("h", naive("ASCII text", "txt"), 4, kReq);
  // Must come before ASSERT_TRUE, which leaves the test on failure and would keep the capturing
  // subscriber installed for later tests.
  logger::set_global_subscriber(previous);
  auto stored = db_->get_op_metric("h", "naive");
  ASSERT_TRUE(stored) << "the damaged record was not replaced";
  EXPECT_EQ(stored->memory_point, 4u);
  bool warned = false;
  for (const auto& e : capture->events())
    if (e.level == logger::Level::Warn && e.message.find("cannot be read and is replaced") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
}

// A default Output cannot be scored, so update returns nothing, stores neither record nor
// suspicion, and leaves the sum at 0.
TEST_F(StatsDbTest, UnscorableClassificationIsDropped) {
  StatsDb stats = StatsDb::load_from_metadb(*db_);
  EXPECT_FALSE(stats.update("u", ai::Output(), 2, kReq));
  EXPECT_FALSE(db_->get_op_metric("u", "unknown"));
  EXPECT_FALSE(db_->get_sus("u", "unknown"));
  EXPECT_EQ(stats.stats().interior_entropy, 0.0);
}

TEST_F(StatsDbTest, NextClassificationComparesWithTheRecordBeforeTheSuspicion) {
  store_prev("g", naive("ASCII text", "txt"));
  StatsDb stats = StatsDb::load_from_metadb(*db_);
  // The move from 0 to 1.0 fires and leaves the ASCII text record in place; the next update then
  // adds 0 and the sum stays at 1.0.
  ASSERT_TRUE(stats.update("g", naive("PDF document", "txt"), 2, kReq));
  // Against the suspicious result this would move by 1.0 again; against the stored one it does not move.
  EXPECT_FALSE(stats.update("g", naive("ASCII text", "txt"), 3, kReq));
}

TEST_F(StatsDbTest, LoadsStoredStatisticsOrZero) {
  EXPECT_EQ(StatsDb::load_from_metadb(*db_).stats(), Stats{});
  Stats stored;
  stored.memory_point = 4;
  stored.exterior_entropy = 0.25;
  stored.per_uid_entropy[7] = 1.5;
  // The running statistics sit under the key "latest" in the same tree as the per-file records.
  db_->insert(Tree::Stats, "latest", *Stats::encode(stored));
  EXPECT_EQ(StatsDb::load_from_metadb(*db_).stats(), stored);
  // Bytes that do not decode are treated like a missing entry: loading starts from zero instead of
  // failing.
  db_->insert(Tree::Stats, "latest", Bytes{1, 2, 3});
  EXPECT_EQ(StatsDb::load_from_metadb(*db_).stats(), Stats{});
}

// The internal score is added first, the interior one second: 1.0 + 0.5 + 0.25 = 1.75. The per-id
// maps are written after a usable interior score, so a missing or NaN one leaves them empty, while
// a 0 still sets them.
TEST(StatsStep, AppliesScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float internal;
    std::optional<float> interior;
    double expected;
    bool maps_set;
  };
  const Case cases[] = {
      {"no previous", 0.5f, std::nullopt, 1.5, false},
      {"with previous", 0.5f, 0.25f, 1.75, true},
      {"failed interior passed as 0", 0.4f, 0.0f, 1.4, true},
      {"NaN stops after the internal part", 0.5f, nan, 1.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats s;
    s.interior_entropy = 1.0;
    StatsDb::apply_scores(s, c.internal, c.interior, kReq);
    EXPECT_NEAR(s.interior_entropy, c.expected, 1e-6);
    // The previous value is taken before either score is added, so it is 1.0 even when NaN cuts
    // the step short.
    EXPECT_EQ(s.prev_interior_entropy, 1.0);
    EXPECT_EQ(s.per_uid_entropy.count(kReq.uid), c.maps_set ? 1u : 0u);
    EXPECT_EQ(s.per_pid_entropy.count(kReq.pid), c.maps_set ? 1u : 0u);
    if (c.maps_set) {
      EXPECT_EQ(s.per_uid_entropy.at(kReq.uid), s.interior_entropy);
    }
  }
}

// Interior and exterior moves can each fire alone, by absolute difference: 1.0 against 1.96 is a
// move of 0.96. NaN compares false, and 0.95f widened to double is about 0.94999999, just below
// the limit.
TEST(StatsStep, SuspicionThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double interior, prev_interior, exterior, prev_exterior;
    bool fires;
  };
  const Case cases[] = {
      {0.95, 0.0, 0, 0, false},                               // exactly 0.95 does not fire
      {0.9500001, 0.0, 0, 0, true}, {1.0, 1.96, 0, 0, true},  // a fall counts as much as a rise
      {0.0, 0.0, 1.0, 0.04, true},                            // exterior move of 0.96
      {0.0, 0.0, 1.0, 0.05, false}, {nan, 0.0, 0, 0, false}, {static_cast<double>(0.95f), 0.0, 0, 0, false},
  };
  for (const auto& c : cases) {
    Stats s;
    s.interior_entropy = c.interior;
    s.prev_interior_entropy = c.prev_interior;
    s.exterior_entropy = c.exterior;
    s.prev_exterior_entropy = c.prev_exterior;
    EXPECT_EQ(StatsDb::is_suspicious(s), c.fires) << c.interior << " " << c.prev_interior << " " << c.exterior;
  }
}

// The score is the internal entropy of curr plus its interior entropy against prev. Here the first
// is 0 and the second 1.0, enough for the mark; without prev the score is 0.
TEST(SusFromMetrics, ScoreAndMark) {
  OpMetric curr;
  curr.path = "p";
  curr.classification = naive("PDF document", "txt");
  OpMetric prev = curr;
  prev.classification = naive("ASCII text", "txt");
  prev.memory_point = 2;

  Sus with_prev = Sus::from_metrics(curr, prev);
  EXPECT_FLOAT_EQ(with_prev.interior, 1.0f);
  EXPECT_TRUE(with_prev.curr.is_suspicious);
  EXPECT_EQ(with_prev.prev, prev);
  EXPECT_EQ(with_prev.path, "p");

  Sus alone = Sus::from_metrics(curr, std::nullopt);
  EXPECT_FLOAT_EQ(alone.interior, 0.0f);
  EXPECT_FALSE(alone.curr.is_suspicious);

  OpMetric mismatched = prev;
  // A neural prev cannot be compared with the naive curr, and its own internal 0.35 does not enter
  // the score.
  mismatched.classification = pca_no_ext();
  Sus failed = Sus::from_metrics(curr, mismatched);  // interior failure counts 0
  EXPECT_FLOAT_EQ(failed.interior, 0.0f);
}

}  // namespace
}  // namespace quorv::fs
