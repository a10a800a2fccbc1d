/*
 * Classifies a file by asking libmagic about one open descriptor three times: for a description,
 * an extension list and a MIME type. Construction reads the compiled databases into memory and
 * opens a first libmagic handle on them. A classification then opens the file, checks its type,
 * borrows a handle from the shared pool and runs the lookups in turn; the handle goes back when
 * the lease ends. While classifying, a failed system call is thrown as an I/O error and a refusal
 * by libmagic as a naive model error, each with its cause nested.
 */
#include "quorv-ai/src/engines/naive/naive.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "quorv-ai/src/error.hpp"
#include "quorv-ai/src/label_text.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::ai {

namespace {

constexpr std::string_view kTarget = "quorv_ai::engines::naive";

std::string magic_error_text(magic_t cookie) {
  const char* e = cookie ? magic_error(cookie) : nullptr;
  if (e) return utf8_lossy(e);
  int err = cookie ? magic_errno(cookie) : 0;
  return err ? std::string("libmagic: ") + std::strerror(err) : std::string("libmagic reported no error text");
}

// Throws NaiveModel with libmagic's error as its cause.
[[noreturn]] void throw_magic(const std::string& text) {
  // std::throw_with_nested attaches the exception being handled at that moment, so the cause has
  // to be really thrown and caught first; called outside a handler it would nest nothing. throw_io
  // follows the same pattern.
  try {
    throw MagicError(text);
  } catch (const MagicError& e) {
    std::throw_with_nested(OqError::naive_model(e.what()));
  }
}

[[noreturn]] void throw_io(int err, const std::string& what) {
  std::system_error cause(err, std::generic_category(), what);
  try {
    throw cause;
  } catch (const std::system_error& e) {
    std::throw_with_nested(OqError::io(e.what()));
  }
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

using Fd = quorv::UniqueFd;

}  // namespace

// libmagic handles on the loaded databases. A handle serves one thread at a time: a classification
// takes an idle one (or opens another), so concurrent classifications each have their own.
struct NaiveClassifierRaw::Handle {
  std::vector<std::string> databases;  // compiled databases, shared by every handle's load
  std::mutex mutex;                    // guards idle and all
  std::vector<magic_t> idle;
  std::vector<magic_t> all;

  // Closes the handles through `all`, since `idle` lacks those on loan. This body runs before the
  // members are destroyed, so the database strings that libmagic was given pointers into are still
  // alive when each handle is closed.
  ~Handle() {
    for (magic_t cookie : all) magic_close(cookie);
  }

  // A new handle loaded from `databases` (libmagic's default database when there is none).
  magic_t open_cookie() {
    magic_t cookie = magic_open(kMagicOpenFlags);
    if (!cookie) throw_magic(std::string("magic_open failed: ") + std::strerror(errno));
    int rc;
    if (databases.empty()) {
      rc = magic_load(cookie, nullptr);
    } else {
      std::vector<void*> bufs;
      std::vector<std::size_t> sizes;
      for (auto& d : databases) {
        bufs.push_back(d.data());
        sizes.push_back(d.size());
      }
      rc = magic_load_buffers(cookie, bufs.data(), sizes.data(), bufs.size());
    }
    if (rc != 0) {
      // The error text belongs to the handle, so it is copied before magic_close frees it.
      std::string text = magic_error_text(cookie);
      magic_close(cookie);
      throw_magic(text);
    }
    return cookie;
  }

  // Reuses the most recently returned handle, or opens one when none is idle. Opening happens
  // outside the mutex, so a slow database load does not hold up threads that take or return
  // handles. The pool therefore grows to the peak number of simultaneous classifications, and its
  // handles stay open until the pool is destroyed.
  magic_t take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        magic_t cookie = idle.back();
        idle.pop_back();
        return cookie;
      }
    }
    magic_t cookie = open_cookie();
    std::lock_guard lock(mutex);
    all.push_back(cookie);
    return cookie;
  }

  void give_back(magic_t cookie) {
    std::lock_guard lock(mutex);
    idle.push_back(cookie);
  }
};

namespace {

// One handle taken from the pool for the length of a classification.
class CookieLease {
 public:
  explicit CookieLease(NaiveClassifierRaw::Handle& handle) : handle_(handle), cookie_(handle.take()) {}
  // Also runs when a lookup throws, so a failed classification still returns its handle for reuse.
  ~CookieLease() { handle_.give_back(cookie_); }
  CookieLease(const CookieLease&) = delete;
  CookieLease& operator=(const CookieLease&) = delete;
  magic_t get() const { return cookie_; }

 private:
  NaiveClassifierRaw::Handle& handle_;
  magic_t cookie_;
};

std::string read_database(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_magic("cannot open " + utf8_lossy(path.native()) + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has transferred nothing and is simply repeated; a result of 0
    // marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_magic("cannot read " + utf8_lossy(path.native()) + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

// For example "jpeg/jpg" gives {"jpeg", "jpg"} and "a/" gives {"a", ""}. An empty answer gives one
// empty string, so the result has at least one element.
std::vector<OsString> split_extensions(std::string_view answer) {
  std::vector<OsString> out;
  std::size_t start = 0;
  while (true) {
    auto slash = answer.find('/', start);
    out.push_back(trim(answer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

NaiveClassifierRaw::NaiveClassifierRaw(const std::filesystem::path& lib_dir)
    : handle_(std::make_shared<Handle>()), lib_dir_(lib_dir) {
  const std::filesystem::path dir = lib_dir / "models" / "naive";
  // A directory that cannot be opened throws here, whereas one that opens but holds no match
  // leaves the list empty and so selects libmagic's default database.
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir), end;
    for (; it != end; it.increment(ec)) {
      if (ec) break;  // an entry that cannot be read ends the listing; what was found is loaded
      auto ext = path_extension(it->path());
      // The comparison is exact: "x.MGC" is passed over, and so is a file named just ".mgc", which
      // has no extension under path_extension.
      if (ext && *ext == "mgc") databases_.push_back(it->path());
    }
  } catch (const std::filesystem::filesystem_error&) {
    rethrow_with_context("Failed to read library directory: " + dir.string());
  }
  // The contents must be complete before the first handle is opened below. They are not changed
  // afterwards, which lets open_cookie read them without holding the mutex.
  for (const auto& p : databases_) handle_->databases.push_back(read_database(p));
  // The first handle is opened now, so that a database libmagic refuses fails here.
  handle_->give_back(handle_->take());
  QUORV_DEBUG(kTarget, "Loaded libmagic databases from " + dir.string(),
              {{"count", static_cast<std::uint64_t>(databases_.size())}});
}

NaiveClassification NaiveClassifierRaw::classify_file(const std::filesystem::path& path) const {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before
  // classify_descriptor gets the chance to reject it as not regular. With O_NOFOLLOW, a symbolic
  // link as the last component makes open fail, which becomes an I/O error.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw_io(errno, "cannot open " + utf8_lossy(path.native()));
  return classify_descriptor(fd.get(), path);
}

NaiveClassification NaiveClassifierRaw::classify_descriptor(int fd, const std::filesystem::path& path) const {
  // Checks the descriptor rather than the path, so the file tested is the very one libmagic reads,
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_io(errno, "cannot stat " + utf8_lossy(path.native()));
  if (!S_ISREG(st.st_mode)) {
    throw OqError::other("`" + utf8_lossy(path.native()) + "` is not a regular file");
  }

  CookieLease lease(*handle_);
  magic_t cookie = lease.get();
  // Each answer is copied before the next call reuses libmagic's buffer.
  auto lookup = [&](int flags) -> std::string {
    // A pooled handle still carries the flags of its previous lookup, so they are set anew each
    // time.
    if (magic_setflags(cookie, flags) != 0) throw_magic(magic_error_text(cookie));
    // The lookups share one file offset, and a caller's descriptor may arrive at any position;
    // rewinding makes each lookup start from the first byte.
    if (::lseek(fd, 0, SEEK_SET) < 0) throw_io(errno, "cannot seek " + utf8_lossy(path.native()));
    const char* answer = magic_descriptor(cookie, fd);
    if (!answer) throw_magic(magic_error_text(cookie));
    return utf8_lossy(answer);
  };

  NaiveClassification c;
  c.desc = lookup(kMagicDescFlags);
  c.displayed_ext = path_extension(path);
  c.extensions = split_extensions(lookup(kMagicExtFlags));
  c.mime = Mime(lookup(kMagicMimeFlags));
  return c;
}

NaiveClassifier::NaiveClassifier(const std::filesystem::path& lib_dir) : shared_(std::make_shared<Shared>(lib_dir)) {}

// The lock is taken in shared mode, so classifications through copies of this object do not
// exclude one another. It is held until the result has been built.
NaiveClassification NaiveClassifier::classify_file(const std::filesystem::path& path) const {
  std::shared_lock<std::shared_mutex> lock(shared_->lock);
  return shared_->raw.classify_file(path);
}

NaiveClassification NaiveClassifier::classify_descriptor(int fd, const std::filesystem::path& name) const {
  std::shared_lock<std::shared_mutex> lock(shared_->lock);
  return shared_->raw.classify_descriptor(fd, name);
}

}  // namespace quorv::ai
