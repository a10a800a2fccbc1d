/*
 * Drives one file with a random mix of writes, reads, truncations, shared mappings and reopens,
 * and compares what it gives back with a model of its contents kept in memory. Changes go to both
 * the file and the model, so a later read, mapping or size check can show a difference. A failed
 * system call ends the run, while a difference is counted and the run goes on. If no call failed,
 * the run ends with a reopen and a comparison of the whole file.
 */
#include "tests/integration/support/fsx.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace quorv::test {

namespace {

class Fsx {
 public:
  // All random choices and data come from this one generator, so the same seed and options repeat
  // the same operations.
  Fsx(const std::filesystem::path& file, const FsxOptions& o) : file_(file), o_(o), rng_(o.seed) {}

  FsxResult run() {
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("open", errno), r_;
    for (r_.ops = 0; r_.ops < o_.ops && !r_.failed; ++r_.ops) {
      switch (pick(0, 99)) {
        case 0 ... 29: op_write(); break;
        case 30 ... 59: op_read(); break;
        case 60 ... 69: op_truncate(); break;
        case 70 ... 79: op_map_write(); break;
        case 80 ... 89: op_map_read(); break;
        case 90 ... 96: op_size(); break;
        default: op_reopen(); break;
      }
    }
    if (!r_.failed) op_reopen();
    if (!r_.failed) check_all();
    if (fd_ >= 0) ::close(fd_);
    return r_;
  }

 private:
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

  void fail(const char* what, int e) {
    r_.failed = true;
    // The first message is kept, be it a failure or a mismatch. The number in it counts operations
    // from 0.
    if (r_.first.empty()) r_.first = "op " + std::to_string(r_.ops) + ": " + what + ": " + std::strerror(e);
  }
  void mismatch(const std::string& what) {
    if (r_.first.empty()) r_.first = "op " + std::to_string(r_.ops) + ": " + what;
    ++r_.mismatches;
  }

  // A range [off, off+len) with off <= limit.
  std::pair<std::size_t, std::size_t> range(std::size_t limit) {
    // Callers pass a size minus one, so that size must not be 0 or the unsigned limit wraps. The
    // range may run past the end, and callers clip it where that matters.
    std::size_t off = pick(0, limit);
    std::size_t len = pick(1, o_.max_io);
    return {off, len};
  }

  void op_write() {
    auto [off, len] = range(o_.max_size - 1);
    len = std::min(len, o_.max_size - off);
    std::vector<char> data(len);
    for (auto& c : data) c = static_cast<char>(rng_());
    ssize_t n = ::pwrite(fd_, data.data(), len, static_cast<off_t>(off));
    // A short write leaves errno unset, so it is reported as EIO.
    if (n != static_cast<ssize_t>(len)) return fail("pwrite", n < 0 ? errno : EIO);
    // A write beyond the end leaves a gap that must read as zeros: with size 10, off 15 and len 5,
    // the model grows to 20 and bytes 10 to 14 are zero.
    if (model_.size() < off + len) model_.resize(off + len, '\0');
    std::memcpy(model_.data() + off, data.data(), len);
  }

  void op_read() {
    if (model_.empty()) return;
    auto [off, len] = range(model_.size() - 1);
    std::vector<char> got(len);
    ssize_t n = ::pread(fd_, got.data(), len, static_cast<off_t>(off));
    if (n < 0) return fail("pread", errno);
    // A read across the end must stop there: with size 100, off 90 and len 30, 10 bytes are
    // wanted.
    std::size_t want = std::min(len, model_.size() - off);
    if (static_cast<std::size_t>(n) != want)
      return mismatch("pread returned " + std::to_string(n) + " bytes, want " + std::to_string(want));
    if (std::memcmp(got.data(), model_.data() + off, want) != 0) mismatch("pread bytes at " + std::to_string(off));
  }

  void op_truncate() {
    std::size_t size = pick(0, o_.max_size);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail("ftruncate", errno);
    // Growing adds zeros, so bytes cut off by an earlier truncation must not come back.
    model_.resize(size, '\0');
  }

  // A shared mapping of whole pages covering [off, off+len) inside the file.
  template <class F>
  void mapped(bool write, F f) {
    if (model_.empty()) return;
    auto [off, len] = range(model_.size() - 1);
    len = std::min(len, model_.size() - off);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The file offset of a mapping must be a multiple of the page size. With 4096-byte pages, off
    // 5000 and len 100 give start 4096 and span 1004, and the range begins 904 bytes into the
    // mapping.
    const std::size_t start = off / page * page;
    const std::size_t span = off + len - start;
    void* p =
        ::mmap(nullptr, span, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (p == MAP_FAILED) return fail("mmap", errno);
    f(static_cast<char*>(p) + (off - start), off, len);
    // A failed sync is recorded without returning, so the mapping is still released.
    if (write && ::msync(p, span, MS_SYNC) != 0) fail("msync", errno);
    ::munmap(p, span);
  }

  void op_map_write() {
    mapped(true, [&](char* at, std::size_t off, std::size_t len) {
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(rng_());
        at[i] = c;
        model_[off + i] = c;
      }
    });
  }

  void op_map_read() {
    mapped(false, [&](char* at, std::size_t off, std::size_t len) {
      if (std::memcmp(at, model_.data() + off, len) != 0) mismatch("mapped bytes at " + std::to_string(off));
    });
  }

  void op_size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail("fstat", errno);
    if (static_cast<std::size_t>(st.st_size) != model_.size()) {
      mismatch("size " + std::to_string(st.st_size) + ", want " + std::to_string(model_.size()));
    }
  }

  void op_reopen() {
    if (::close(fd_) != 0) {
      // Marks the descriptor as gone, so that run() does not close it a second time.
      fd_ = -1;
      return fail("close", errno);
    }
    fd_ = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return fail("reopen", errno);
  }

  void check_all() {
    // The extra byte lets the read show a file that is longer than the model.
    std::vector<char> got(model_.size() + 1);
    ssize_t n = ::pread(fd_, got.data(), got.size(), 0);
    if (n < 0) return fail("pread", errno);
    if (static_cast<std::size_t>(n) != model_.size() || std::memcmp(got.data(), model_.data(), model_.size()) != 0) {
      mismatch("final contents");
    }
  }

  std::filesystem::path file_;
  FsxOptions o_;
  std::mt19937_64 rng_;
  std::vector<char> model_;
  int fd_ = -1;
  FsxResult r_;
};

}  // namespace

FsxResult run_fsx(const std::filesystem::path& file, const FsxOptions& options) { return Fsx(file, options).run(); }

}  // namespace quorv::test
