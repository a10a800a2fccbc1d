// tarvo's listings over long checkpoint histories, against an in-memory stand-in for the two queries.
// The "records" counter is the number of checkpoint records the listing made the file system return.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lindra-utils/bin/tarvo_core.h"
#include "lindra-utils/lib/lindra.h"

namespace {

// Times tarvo_main over synthetic histories kept in memory. Each benchmark first fills g_cps
// through make_history, then run_tarvo calls the program, whose library calls land in the
// functions defined here and read g_cps. The query function adds what it returns to g_records,
// which run_tarvo resets before each pass, so the counter describes one run and not the sum of all
// iterations.
std::vector<lindra_cpinfo> g_cps;
uint64_t g_records = 0;
struct lindra g_handle {};

void make_history(uint64_t n, uint64_t gap_every) {
  g_cps.clear();
  uint64_t cno = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // With gap_every 1000 each run of 1000 consecutive numbers is preceded by a jump of 10000;
    // with 0 the numbers are simply 1 to n.
    cno += (gap_every && i % gap_every == 0) ? 10000 : 1;
    lindra_cpinfo ci{};
    ci.ci_cno = cno;
    // The snapshot test comes first: i = 30 becomes a snapshot, i = 3 a minor checkpoint.
    ci.ci_flags = i % 10 == 0 ? LINDRA_CPINFO_SNAPSHOT : (i % 3 == 0 ? LINDRA_CPINFO_MINOR : 0);
    g_cps.push_back(ci);
  }
}

}  // namespace

extern "C" {
struct lindra* lindra_open(const char*, const char*, int) {
  return &g_handle;
}
void lindra_close(struct lindra*) {}
int lindra_get_cpstat(const struct lindra*, struct lindra_cpstat* st) {
  // One past the newest number, which tarvo uses as an exclusive upper end.
  st->cs_cno = g_cps.empty() ? 1 : g_cps.back().ci_cno + 1;
  st->cs_ncps = g_cps.size();
  st->cs_nsss = static_cast<uint64_t>(std::count_if(
      g_cps.begin(), g_cps.end(), [](const lindra_cpinfo& c) { return (c.ci_flags & LINDRA_CPINFO_SNAPSHOT) != 0; }));
  return 0;
}
ssize_t lindra_get_cpinfo(struct lindra*, lindra_cno_t cno, int mode, struct lindra_cpinfo* out, size_t nci) {
  // The binary search needs g_cps in ascending order, which make_history ensures by always adding
  // at least 1.
  auto it = std::lower_bound(g_cps.begin(), g_cps.end(), cno,
                             [](const lindra_cpinfo& c, uint64_t v) { return c.ci_cno < v; });
  size_t n = 0;
  auto is_ss = [](const lindra_cpinfo& c) { return (c.ci_flags & LINDRA_CPINFO_SNAPSHOT) != 0; };
  if (mode == LINDRA_SNAPSHOT) it = std::find_if(it, g_cps.end(), is_ss);
  while (it != g_cps.end() && n < nci) {
    out[n] = *it;
    if (mode == LINDRA_SNAPSHOT) {
      it = std::find_if(it + 1, g_cps.end(), is_ss);
      out[n].ci_next = it == g_cps.end() ? 0 : it->ci_cno;
    } else {
      ++it;
    }
    ++n;
  }
  g_records += n;
  return static_cast<ssize_t>(n);
}
}

namespace {

void run_tarvo(benchmark::State& state, std::vector<std::string> args) {
  FILE* sink = std::fopen("/dev/null", "w");
  uint64_t records = 0;
  for (auto _ : state) {
    // Built afresh for each pass because getopt_long may reorder the argument array.
    std::vector<char*> argv{const_cast<char*>("tarvo")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_records = 0;
    benchmark::DoNotOptimize(tarvo_main(static_cast<int>(argv.size() - 1), argv.data(), sink, sink));
    records = g_records;
  }
  state.counters["records"] = static_cast<double>(records);
  std::fclose(sink);
}

void BM_NewestThreeReverse(benchmark::State& state) {
  make_history(static_cast<uint64_t>(state.range(0)), 0);
  // For 10000 checkpoints this costs 65 records: one probe of the oldest, then the window 9937 to
  // 10000.
  run_tarvo(state, {"-n", "3", "-r"});
}
BENCHMARK(BM_NewestThreeReverse)->Arg(10000)->Arg(1000000);

void BM_NewestThreeReverseWithGaps(benchmark::State& state) {
  make_history(static_cast<uint64_t>(state.range(0)), 1000);
  run_tarvo(state, {"-n", "3", "-r"});
}
BENCHMARK(BM_NewestThreeReverseWithGaps)->Arg(1000000);

void BM_AllForward(benchmark::State& state) {
  make_history(static_cast<uint64_t>(state.range(0)), 0);
  // With -a each record is a row, so 100000 records arrive in 196 queries, the last asking for
  // 160.
  run_tarvo(state, {"-a"});
}
BENCHMARK(BM_AllForward)->Arg(100000);

void BM_SnapshotsReverse(benchmark::State& state) {
  make_history(static_cast<uint64_t>(state.range(0)), 0);
  // One window of 512 checkpoints already holds more than ten snapshots, so the counter stays at
  // 512.
  run_tarvo(state, {"-s", "-r", "-n", "10"});
}
BENCHMARK(BM_SnapshotsReverse)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
