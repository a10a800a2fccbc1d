/*
 * Restores files with a small pool of threads that draw pair indexes from one atomic counter. For
 * each pair, copy_one checks both paths, probes the source, walks to the target's directory and
 * compares a file already there; if they differ it writes a temporary file, renames it into place
 * and reads it back. The threads share the two root descriptors and the caller's callbacks. Errors
 * inside copy_one travel as exceptions and end there as Failed reports, while same_file_bytes lets
 * them reach its caller.
 */
#include "quorv/src/vey/recover/copier.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::vey::recover {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor.
using Fd = quorv::UniqueFd;

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what, int err) {
  throw Failure(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

constexpr std::size_t kChunk = 1 << 20;

// write may accept fewer bytes than asked, so the loop advances by n. A size of 0 writes nothing,
// as happens when a file ends exactly on a chunk boundary.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads up to `size` bytes (fewer only at the end of the file).
std::size_t read_full(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", errno);
    }
    // A read of 0 bytes marks the end; a merely short read does not. Callers rely on this when
    // they take a count below the asked size as the end of the file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// True when both descriptors read the same bytes from their start.
bool same_bytes(int a, int b) {
  if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0) fail("lseek", errno);
  std::vector<char> x(kChunk), y(kChunk);
  for (;;) {
    const std::size_t n = read_full(a, x.data(), x.size());
    const std::size_t m = read_full(b, y.data(), y.size());
    if (n != m || std::memcmp(x.data(), y.data(), n) != 0) return false;
    // A short chunk ends both files. Two equal files of exactly 1 MiB take a second round, in
    // which n and m are 0 and the comparison of no bytes succeeds.
    if (n < kChunk) return true;
  }
}

// A temporary name beside `name` that keeps its extension last (the classifiers read it), of a fixed
// length whatever the name's: the extension is dropped when it would not fit.
std::string temp_name(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = fmt::format("{}{:016x}", kTempPrefix, rng());
  const std::string ext = fs::path(name).extension().string();
  if (tmp.size() + ext.size() <= NAME_MAX) tmp += ext;
  return tmp;
}

// Retries an operation that answers EBUSY while the file system is still analysing the path (bounded).
template <class Op>
int retry_busy(Op op) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    if (op() == 0) return 0;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    // Pauses run 10, 20, 40, 80 and 160 ms, then stay at 250 ms until the deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

// Opens (creating when missing) each parent directory of `rel` below `dst_root`, component by
// component, never following a link. New directories take the mode and owner of the checkpoint's (of
// the same name, else of the source file's directory `from`).
Fd open_parent(int dst_root, int src_root, const fs::path& rel, const fs::path& from) {
  // A duplicate, because the threads share dst_root and it must stay open when this Fd closes. For
  // a target such as "c.txt" the loop has no parts and the duplicate is returned.
  Fd dir(::fcntl(dst_root, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) fail("dup", errno);
  fs::path so_far;
  const fs::path parent = rel.parent_path();
  for (const fs::path& part : parent) {
    so_far /= part;
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      struct stat st {};
      Fd src(open_beneath(src_root, so_far, O_PATH | O_DIRECTORY));
      if (!src.valid() && from.has_parent_path())
        src = Fd(open_beneath(src_root, from.parent_path(), O_PATH | O_DIRECTORY));
      if (!src.valid() || ::fstat(src.get(), &st) != 0) st.st_mode = 0755, st.st_uid = 0, st.st_gid = 0;
      // Made with 0700 so that other users cannot enter before owner and mode are set. EEXIST is
      // accepted because another thread may have made the same directory meanwhile; the openat
      // below still refuses a link or a non-directory.
      if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + so_far.string(), errno);
      fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0) {
          // close may change errno, and no Fd owns fd yet, so the error is saved and fd closed by
          // hand before the throw.
          const int err = errno;
          ::close(fd);
          fail("setting owner and mode of " + so_far.string(), err);
        }
      }
    }
    if (fd < 0) fail("open directory " + so_far.string(), errno);
    dir = Fd(fd);
  }
  return dir;
}

CopyReport copy_one(int src_root, int dst_root, const CopyPair& pair, const CopyOptions& options) {
  const fs::path& rel = pair.target;
  const fs::path& from = pair.source;
  CopyReport report{rel, CopyResult::Failed, {}};
  if (!is_safe_relative(rel) || !is_safe_relative(from)) {
    report.reason = "refused: not a relative path inside the tree";
    return report;
  }
  try {
    // O_PATH gives a handle without opening the file for reading, so a FIFO cannot block here and
    // a device is not touched. A link as the last component is opened as itself and ends as
    // Skipped at the S_ISREG test.
    Fd probe(open_beneath(src_root, from, O_PATH));
    struct stat st {};
    if (!probe.valid()) {
      report.result = CopyResult::Skipped;
      report.reason = std::string("not in the checkpoint: ") + std::strerror(errno);
      return report;
    }
    if (::fstat(probe.get(), &st) != 0) fail("stat", errno);
    if (!S_ISREG(st.st_mode)) {
      report.result = CopyResult::Skipped;
      report.reason = "not a regular file";
      return report;
    }
    Fd src(open_beneath(src_root, from, O_RDONLY));
    if (!src.valid()) fail("open in the checkpoint", errno);

    Fd parent = open_parent(dst_root, src_root, rel, from);
    const std::string name = rel.filename().string();

    // Already the same bytes: nothing to write.
    struct stat dst {};
    // A size mismatch spares reading both files. A link at the target is not a regular file, so it
    // is not followed here and the rename replaces it.
    if (::fstatat(parent.get(), name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(dst.st_mode) &&
        dst.st_size == st.st_size) {
      Fd existing(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (existing.valid() && same_bytes(src.get(), existing.get())) {
        report.result = CopyResult::Unchanged;
        return report;
      }
    }

    const std::string tmp = temp_name(name);
    if (options.on_temp) options.on_temp(rel.parent_path() / tmp);
    Fd out(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) fail("create " + tmp, errno);
    try {
      // same_bytes may have left the offset of src at its end; without the rewind the copy could
      // come out empty.
      if (::lseek(src.get(), 0, SEEK_SET) < 0) fail("lseek", errno);
      std::vector<char> buf(kChunk);
      for (;;) {
        if (options.stop && options.stop()) throw Failure("interrupted");
        const std::size_t n = read_full(src.get(), buf.data(), buf.size());
        write_all(out.get(), buf.data(), n);
        if (n < buf.size()) break;
      }
      // The owner goes first, since chown can clear the set-user-ID and set-group-ID bits that
      // fchmod then sets. Times follow the writes, which would otherwise change the modification
      // time, and fsync precedes the rename so that the final name does not point to data not yet
      // flushed.
      if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) fail("chown", errno);
      if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail("chmod", errno);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out.get(), times) != 0) fail("set times", errno);
      if (::fsync(out.get()) != 0) fail("fsync", errno);
      // release gives up ownership, so the descriptor is closed once and an error from close is
      // still seen.
      if (::close(out.release()) != 0) fail("close", errno);
      if (retry_busy([&] { return ::renameat(parent.get(), tmp.c_str(), parent.get(), name.c_str()); }) != 0) {
        fail("rename into place", errno);
      }
    } catch (...) {
      out.reset();
      retry_busy([&] { return ::unlinkat(parent.get(), tmp.c_str(), 0); });
      throw;
    }

    // Opened again by name, so the check covers what the rename put in place. A mismatch fails the
    // report but does not undo the rename.
    Fd back(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!back.valid()) fail("reopen for verification", errno);
    if (!same_bytes(src.get(), back.get())) throw Failure("the restored bytes differ from the checkpoint's");
    report.result = CopyResult::Restored;
  } catch (const std::exception& e) {
    report.result = CopyResult::Failed;
    report.reason = e.what();
  }
  return report;
}

}  // namespace

bool same_file_bytes(const fs::path& root_a, const fs::path& rel_a, const fs::path& root_b, const fs::path& rel_b) {
  // A regular file opened beneath `root` (not blocking on anything else), or an invalid descriptor.
  auto open_regular = [](const fs::path& root, const fs::path& rel) {
    const Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd fd(dir.valid() ? open_beneath(dir.get(), rel, O_RDONLY | O_NONBLOCK) : -1);
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
  };
  const Fd a = open_regular(root_a, rel_a);
  const Fd b = open_regular(root_b, rel_b);
  if (!a.valid() || !b.valid()) return false;
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  return same_bytes(a.get(), b.get());
}

bool is_safe_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_directory()) return false;
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  // "a/b/" has an empty file name and "a/." has "."; both are refused, because copy_one needs a
  // real name to rename onto. "./a" passes.
  return !path.filename().empty() && path.filename() != ".";
}

int open_beneath(int root_fd, const fs::path& rel, int flags, unsigned mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless the flags create a file, so plain opens must leave it at
  // 0.
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    // EAGAIN means the kernel could not complete the beneath check because of a concurrent change,
    // so the call is repeated.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

std::vector<CopyReport> copy_files(const fs::path& source_root, const fs::path& destination_root,
                                   const std::vector<fs::path>& paths, const CopyOptions& options) {
  std::vector<CopyPair> pairs;
  pairs.reserve(paths.size());
  for (const fs::path& p : paths) pairs.push_back(CopyPair{p, p});
  return copy_files(source_root, destination_root, pairs, options);
}

std::vector<CopyReport> copy_files(const fs::path& source_root, const fs::path& destination_root,
                                   const std::vector<CopyPair>& paths, const CopyOptions& options) {
  std::vector<CopyReport> reports(paths.size());
  Fd src(::open(source_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd dst(::open(destination_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src.valid() || !dst.valid()) {
    const std::string why = fmt::format("cannot open {}: {}", (!src.valid() ? source_root : destination_root).string(),
                                        std::strerror(errno));
    for (std::size_t i = 0; i < paths.size(); ++i) reports[i] = CopyReport{paths[i].target, CopyResult::Failed, why};
    return reports;
  }

  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // next++ hands each index to one thread, so the slots of reports need no lock.
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      if (options.stop && options.stop()) {
        reports[i] = CopyReport{paths[i].target, CopyResult::Failed, "interrupted"};
        // Goes on instead of leaving the loop, so the remaining pairs get a report too.
        continue;
      }
      reports[i] = copy_one(src.get(), dst.get(), paths[i], options);
      if (options.on_done) options.on_done();
    }
  };
  // The calling thread works as well, so n - 1 threads are started: 4 threads for 2 files gives n
  // = 2 and one started thread. Zero threads or zero files gives n = 1.
  const unsigned n = std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(paths.size())));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  return reports;
}

}  // namespace quorv::vey::recover
