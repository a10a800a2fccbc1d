// Metric records stored per second (each store flushes) and the busy test over 100 000 counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"

namespace {

using namespace quorv::fs;
namespace stdfs = std::filesystem;

// Each benchmark gets a fresh database in its own directory, so runs share no records. `mkdtemp`
// rewrites the six X characters in place, which is why it needs the string's mutable buffer.
struct TempDb {
  TempDb() {
    std::string tmpl = (stdfs::temp_directory_path() / "quorv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db.emplace(MetaDb::open(dir / "db"));
  }
  ~TempDb() {
    // The database is closed before its directory is removed. The `error_code` overload keeps a
    // failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  stdfs::path dir;
  std::optional<MetaDb> db;
};

OpMetric sample_metric(std::string path) {
  quorv::ai::NaiveClassification n;
  n.desc = "ASCII text";
  n.displayed_ext = "txt";
  n.extensions = {"txt"};
  n.mime = quorv::ai::Mime("text/plain; charset=us-ascii");
  OpMetric m;
  m.path = std::move(path);
  m.classification = quorv::ai::Output(std::move(n));
  m.memory_point = 42;
  m.req = RequestInfo{1, 1000, 1000, 4242};
  return m;
}

void BM_SetOpMetric(benchmark::State& state) {
  TempDb t;
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Paths repeat after 1000 iterations (i = 1000 gives docs/file0.txt again), so longer runs
    // store to paths already written.
    OpMetric m = sample_metric("docs/file" + std::to_string(i++ % 1000) + ".txt");
    benchmark::DoNotOptimize(t.db->set_op_metric(m));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SetOpMetric)->Unit(benchmark::kMicrosecond);

// Busy counters are in memory: `counters` holds on other paths, one on the asked ones.
void BM_IsPinned(benchmark::State& state) {
  TempDb t;
  const auto counters = state.range(0);
  // Declared after `t`, so the holds are destroyed before the database is.
  std::vector<Semaphore> holds;
  holds.reserve(static_cast<std::size_t>(counters));
  // Spreads the holds over 100 directories: i = 107 holds /dir7/file107.
  for (std::int64_t i = 0; i < counters; ++i)
    holds.emplace_back("/dir" + std::to_string(i % 100) + "/file" + std::to_string(i), *t.db);
  Semaphore held("/dir42/busy", *t.db);
  // One held path, one directory above held paths, one path from the loop (i = 7) and one that
  // nothing holds; the reported time averages the four.
  const std::string asks[] = {"/dir42/busy", "/dir42", "/dir7/file7", "/nowhere"};
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.db->is_pinned(asks[k++ % 4]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IsPinned)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TakeAndGiveBack(benchmark::State& state) {
  TempDb t;
  // `hold` dies at the end of each iteration, so taking and releasing are timed together.
  for (auto _ : state) Semaphore hold("/dir/file", *t.db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TakeAndGiveBack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
