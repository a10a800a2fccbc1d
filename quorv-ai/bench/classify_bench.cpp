// Classification speed: per file (32 KiB inputs) for each classifier, and a corpus of 1000 mixed files
// against `file --brief --mime-type` on the same files, with the time ratio reported as counters.
//
// Models come from QUORV_LIB_DIR (else <QUORV_ROOT>/lib, else the build's staged tree).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/trainer/corpus.hpp"
#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv/src/vey/util/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::models::Kind;
using quorv::models::Rng;

fs::path lib_dir() {
  if (const char* v = std::getenv("QUORV_LIB_DIR"); v && *v) return v;
  if (const char* v = std::getenv("QUORV_ROOT"); v && *v) return fs::path(v) / "lib";
  return fs::path(QUORV_AI_BENCH_STAGE_DIR) / "lib";
}

struct Fixture {
  fs::path dir;
  fs::path text32k, random32k;
  std::vector<fs::path> corpus;
  std::unique_ptr<quorv::ai::NaiveClassifier> naive;
  std::unique_ptr<quorv::ai::PCAClassifier> pca;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "quorv-ai-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    Rng rng(1000);
    text32k = dir / "text.txt";
    random32k = dir / "random.bin";
    write(text32k, quorv::models::generate(Kind::Text, rng, 32768));
    write(random32k, quorv::models::generate(Kind::Random, rng, 32768));
    const auto& kinds = quorv::models::all_kinds();
    for (int i = 0; i < 1000; ++i) {
      Kind k = kinds[static_cast<std::size_t>(i) % kinds.size()];
      auto bytes = quorv::models::generate(k, rng, static_cast<std::size_t>(rng.range(8192, 65536)));
      auto p = dir / ("f" + std::to_string(i) + "." + quorv::models::label_of(k));
      write(p, bytes);
      corpus.push_back(p);
    }
    naive = std::make_unique<quorv::ai::NaiveClassifier>(lib_dir());
    pca = std::make_unique<quorv::ai::PCAClassifier>(lib_dir(), 4096, 1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void write(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `file --brief --mime-type` once over every file of the corpus, output discarded.
void run_file_command(const std::vector<fs::path>& files) {
  quorv::vey::util::Command file("file");
  file.args({"--brief", "--mime-type"});
  for (const auto& f : files) file.arg(f.string());
  file.stdout_mode(quorv::vey::util::Stdio::Null).status();
}

void BM_Naive32KiB(benchmark::State& state) {
  auto& f = fixture();
  const auto& p = state.range(0) ? f.random32k : f.text32k;
  for (auto _ : state) benchmark::DoNotOptimize(f.naive->classify_file(p));
}
BENCHMARK(BM_Naive32KiB)->Arg(0)->Arg(1)->ArgName("random");

void BM_Pca32KiB(benchmark::State& state) {
  auto& f = fixture();
  const auto& p = state.range(0) ? f.random32k : f.text32k;
  for (auto _ : state) benchmark::DoNotOptimize(f.pca->classify_file(p));
}
BENCHMARK(BM_Pca32KiB)->Arg(0)->Arg(1)->ArgName("random");

// One iteration classifies the 1000 files with each classifier and with `file`; the counters give
// files per second and the time of each classifier relative to `file` (below 1: faster than `file`).
void BM_Corpus1000VsFileCommand(benchmark::State& state) {
  auto& f = fixture();
  using clock = std::chrono::steady_clock;
  double naive_s = 0, pca_s = 0, file_s = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (const auto& p : f.corpus) benchmark::DoNotOptimize(f.naive->classify_file(p));
    auto t1 = clock::now();
    for (const auto& p : f.corpus) {
      try {
        benchmark::DoNotOptimize(f.pca->classify_file(p));
      } catch (const std::exception&) {
        // files below 8 KiB are refused by design
      }
    }
    auto t2 = clock::now();
    run_file_command(f.corpus);
    auto t3 = clock::now();
    naive_s += std::chrono::duration<double>(t1 - t0).count();
    pca_s += std::chrono::duration<double>(t2 - t1).count();
    file_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(f.corpus.size());
  state.counters["naive_files_per_s"] = n / naive_s;
  state.counters["pca_files_per_s"] = n / pca_s;
  state.counters["file_cmd_files_per_s"] = n / file_s;
  state.counters["naive_time_vs_file_cmd"] = naive_s / file_s;
  state.counters["pca_time_vs_file_cmd"] = pca_s / file_s;
}
BENCHMARK(BM_Corpus1000VsFileCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
