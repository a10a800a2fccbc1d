// Files classified per second through a mount: N files of 32 KiB are written and closed through an
// in-process mount over a temporary plain-directory store; the time runs until every file's record is
// stored. The same writes into a plain directory give the ratio. Needs root and /dev/fuse.
//
//   bench_quorv_fs_analysis [--benchmark_...]     env: QUORV_LIB_DIR (models), QUORV_BENCH_FILES (10000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/quorv.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fifth field of a mountinfo line is the mount point. It is compared as text, so dir must be
// absolute and spelled as the kernel prints it.
bool mounted_at(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, mp;
    f >> id >> parent >> devno >> root >> mp;
    if (mp == dir.native()) return true;
  }
  return false;
}

std::size_t file_count() {
  const char* v = std::getenv("QUORV_BENCH_FILES");
  // Text without a leading number parses as 0, and the run then writes no files.
  return v ? std::strtoul(v, nullptr, 10) : 10000;
}

fs::path lib_dir() {
  // QUORV_LIB_DIR is used as it stands and wins over QUORV_ROOT, which gets "lib" appended.
  if (const char* v = std::getenv("QUORV_LIB_DIR")) return v;
  if (const char* v = std::getenv("QUORV_ROOT")) return fs::path(v) / "lib";
  return "/usr/lib/quorv/lib";
}

// Half prose, half random bytes (like encrypted files), 32 KiB each.
std::vector<std::string> contents() {
  std::vector<std::string> out(16);
  // The fixed seed makes the contents the same on each run, so timings can be compared.
  std::mt19937_64 rng(42);
  static const char* words[] = {"store", "files", "checkpoint", "text", "users", "restore", "the", "a"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string& s = out[i];
    while (s.size() < (32u << 10)) {
      if (i % 2) {
        s.push_back(static_cast<char>(rng()));
      } else {
        s += words[rng() % 8];
        s += (rng() % 10) ? " " : "\n";
      }
    }
    // The last word of a prose buffer can run past 32 KiB; the cut gives all buffers the same
    // size.
    s.resize(32u << 10);
  }
  return out;
}

// Returns the seconds taken, closing included, or -1 when an open fails or a write is short. File
// i gets buffer i modulo the buffer count, so data must not be empty. The "f" prefix of the names
// is what stored() searches for.
double write_files(const fs::path& dir, std::size_t n, const std::vector<std::string>& data) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i) + ".txt");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const std::string& s = data[i % data.size()];
    if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) return -1;
    ::close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Stored naive classifications (metric or suspicion records) of files below the store root.
std::size_t stored(const quorv::fs::MetaDb& db) {
  std::size_t n = 0;
  for (auto tree : {quorv::fs::Tree::Stats, quorv::fs::Tree::Sus}) {
    for (const auto& [k, v] : db.scan_prefix(tree, "f")) {
      // "+naive" has 6 characters. The size test comes first because the subtraction would wrap
      // around on a shorter key.
      if (k.size() > 6 && k.compare(k.size() - 6, 6, "+naive") == 0) ++n;
    }
  }
  return n;
}

void BM_ClassifiedPerSecond(benchmark::State& state) {
  const std::size_t n = file_count();
  const auto data = contents();
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/quorv-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root = tmpl, store = root / "store", mnt = root / "mnt", plain = root / "plain";
  for (const auto& d : {store, mnt, plain}) fs::create_directories(d);

  for (auto _ : state) {
    // The plain directory.
    const double plain_s = write_files(plain, n, data);

    // Through the mount.
    auto q = std::make_shared<quorv::fs::QUORV>(quorv::fs::QUORV::builder()
                                                    .mount_point(mnt.native())
                                                    .sysconf_dir(root)
                                                    .lib_dir(lib_dir())
                                                    .data_dir(root / "data")
                                                    .store(quorv::fs::BackingStore::directory(store))
                                                    .opts(quorv::fs::FSOpts::single("default_permissions"))
                                                    .build());
    std::string error;
    // mount() occupies its thread while the file system is served, so it needs one of its own. The
    // lambda holds its own shared_ptr to q, and exceptions are caught because one leaving a thread
    // ends the process.
    std::thread session([q, &error] {
      try {
        q->mount();
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // Waits at most 300 x 50 ms, or 15 seconds, and stops early once the mount appears or an error
    // is set.
    for (int i = 0; i < 300 && !mounted_at(mnt) && error.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!mounted_at(mnt)) {
      session.join();
      state.SkipWithError(("mount failed: " + error).c_str());
      break;
    }
    auto db = quorv::fs::MetaDb::open(root / "data/meta/db");
    const auto start = Clock::now();
    const double write_s = write_files(mnt, n, data);
    const auto last_close = Clock::now();
    // The limit of 30 minutes counts from the last close, so a file that never gets a record
    // cannot hold the run forever. The "stored" counter then shows the shortfall.
    while (stored(db) < n && Clock::now() - last_close < std::chrono::minutes(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    quorv::fs::Runtime::global().wait_idle();
    const auto end = Clock::now();
    const double total_s = std::chrono::duration<double>(end - start).count();
    const double drain_s = std::chrono::duration<double>(end - last_close).count();
    // The reported time covers writing through the mount and waiting for the records, but neither
    // the mount setup nor the plain writes.
    state.SetIterationTime(total_s);
    state.counters["files"] = static_cast<double>(n);
    state.counters["stored"] = static_cast<double>(stored(db));
    state.counters["classified_per_s"] = static_cast<double>(n) / total_s;
    state.counters["mount_write_s"] = write_s;
    state.counters["last_close_to_stored_s"] = drain_s;
    state.counters["plain_write_s"] = plain_s;
    state.counters["plain_files_per_s"] = static_cast<double>(n) / plain_s;
    // The file count cancels out, leaving total_s / plain_s: 20 s through the mount against 2 s
    // plain gives 10.
    state.counters["plain_over_mount"] = (static_cast<double>(n) / plain_s) / (static_cast<double>(n) / total_s);

    ::umount2(mnt.c_str(), 0);
    // Joining has to come after the unmount, which is what lets mount() return.
    session.join();
  }
  std::error_code ec;
  // The error_code overload reports a failed cleanup without throwing.
  fs::remove_all(root, ec);
}

// One iteration only: a second would reuse the same names and data directory, where records left
// by the first would already count as stored. UseManualTime makes the library take the time set by
// SetIterationTime.
BENCHMARK(BM_ClassifiedPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// The mounts stay in a mount namespace of the bench's own, entered before any thread starts (unshare(2)
// moves only the calling thread).
int main(int argc, char** argv) {
  // The new namespace starts as a copy that may still share mount events with the old one. Making
  // the whole tree private, after unshare, keeps the bench's mounts from spreading back.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "bench_quorv_fs_analysis: no private mount namespace: %s\n", std::strerror(errno));
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
