// quorv config upgrade: downloads QUORV_INIT_URL into /tmp/quorv.sh. The bytes go to a new file beside
// it (unique name, mode 0600, created exclusively so no link is followed), which replaces
// /tmp/quorv.sh only after a successful transfer; a failed transfer (a body over 64 MiB or one that
// takes over 15 minutes included) leaves the earlier file as it was.
// The downloaded file is never run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/config/cli/collector.hpp"
#include "quorv/src/vey/config/cli/operation.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/config/https.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::config::cli {
namespace {

constexpr const char* kTarget = "quorv::vey::config::cli::upgrade";
// An installer script; 64 MiB in 15 minutes asks for about 75 KB/s.
constexpr TransferLimits kScriptLimits{64 << 20, std::chrono::minutes(15)};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw Error::io(std::system_error(err, std::generic_category(), what));
}

// /tmp/quorv.sh may be absent or a regular file; a symbolic link (or anything else) there is refused
// and left alone.
void check_target(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_errno(errno, target);
  }
  if (S_ISLNK(st.st_mode)) throw_errno(ELOOP, target);
  if (!S_ISREG(st.st_mode)) throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EEXIST, target);
}

// A new file beside the target; removed unless commit() renamed it into place.
class PendingFile {
 public:
  explicit PendingFile(std::string target) : target_(std::move(target)) {
    const auto slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    temp_ = dir + "." + base + ".XXXXXX";
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);  // mode 0600, O_EXCL
    if (fd_ < 0) throw_errno(errno, temp_);
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }

  void commit() {
    if (::fsync(fd_) != 0) throw_errno(errno, temp_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(errno, temp_);
    check_target(target_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(errno, target_);
    committed_ = true;
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

std::size_t Collector::write(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      logger::info(kTarget, "Unable to write file:" + path + ":" + std::system_category().message(err) + " (os error " +
                                std::to_string(err) + ")");
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return size;
}

void Upgrade::run() {
  const char* url = std::getenv("QUORV_INIT_URL");
  if (url == nullptr || !util::is_valid_utf8(url)) throw Error::upgrade("QUORV_INIT_URL not set in config file.");
  const std::string line = std::string("Downloading new version from ") + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  HttpsTransfer transfer(kScriptLimits);
  if (auto bad = transfer.set_url(url)) throw Error::upgrade(fmt::format("Invalid URL `{}`: {}.", url, *bad));

  const std::string target = consts::QUORV_INIT_SH_LOCAL().string();
  check_target(target);
  PendingFile file(target);
  Collector collector{target, file.fd()};
  transfer.set_sink([](const char* data, std::size_t size,
                       void* context) { return static_cast<Collector*>(context)->write(data, size); },
                    &collector);
  if (auto failed = transfer.perform()) throw Error::upgrade(*failed);
  file.commit();
}

}  // namespace quorv::vey::config::cli
