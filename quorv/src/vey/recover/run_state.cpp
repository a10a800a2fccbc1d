/*
 * Keeps the state that lets a run be interrupted and undone. The signal handler just stores a
 * number, which the working code turns into an exception by calling check. RunLock combines a
 * flock with a process id written in the same file, and the id serves only the message shown to a
 * second run. Journal appends escaped one-line entries and reads them back, with the file itself
 * as the link between runs.
 */
#include "quorv/src/vey/recover/run_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorv/src/vey/error.hpp"

namespace quorv::vey::recover {
namespace {

namespace fs = std::filesystem;

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t g_signal = 0;

extern "C" void note_signal(int signal) {
  // The first signal is kept and a later one does not replace it. Storing a sig_atomic_t is among
  // the few things a handler may do.
  if (g_signal == 0) g_signal = signal;
}

std::system_error os_error(const std::string& what) { return std::system_error(errno, std::system_category(), what); }

// A journal value on one line: "\" and line feeds escaped.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      // Taking both characters in one step keeps an escaped backslash followed by "n" apart from
      // an escaped line feed.
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(std::string("interrupted by ") + ::sigabbrev_np(signal)), signal_(signal) {}

InterruptScope::InterruptScope() {
  g_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes a read or write that the signal cut short, so the work notices the signal
  // at its next check().
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
}

InterruptScope::~InterruptScope() {
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
}

int InterruptScope::pending() { return g_signal; }

void InterruptScope::check() {
  if (const int s = g_signal) throw Interrupted(s);
}

RunLock::RunLock(const fs::path& state_dir, const std::string& what) {
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  const fs::path file = state_dir / "rectify.lock";
  // Opened without O_TRUNC, because the lock is not held yet and the file may name the current
  // holder.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Error::io(os_error("open " + file.string()));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved before pread and close can change errno. A throwing constructor gets no destructor
    // call, so this branch also closes the descriptor itself.
    const int err = errno;
    char buf[32] = {};
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    ::close(fd_);
    fd_ = -1;
    if (err != EWOULDBLOCK) throw Error::io(std::system_error(err, std::system_category(), "lock " + file.string()));
    throw Error::any("another quorv rectify" + (holder.empty() ? std::string() : " (process " + holder + ")") +
                     " holds " + what + "; try again when it has ended");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the note.
  }
}

RunLock::~RunLock() {
  if (fd_ >= 0) {
    // Emptied while the lock is still held; after the close, the file may already name the next
    // holder.
    if (::ftruncate(fd_, 0) != 0) {
      // Only the holder note; the lock ends with the descriptor.
    }
    ::close(fd_);
  }
}

Journal::Journal(fs::path file) : file_(std::move(file)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

void Journal::add(const std::string& kind, const std::string& value) {
  // The first add on a new Journal truncates the file, so read() must come before it if an earlier
  // run's entries are wanted.
  if (fd_ < 0) reset();
  const std::string line = kind + " " + escape(value) + "\n";
  // One write of a short line to an O_APPEND file: lines of several threads do not mix.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw Error::io(os_error("write " + file_.string()));
  }
}

std::vector<Journal::Entry> Journal::read() const {
  std::vector<Entry> out;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first space lets values contain spaces: "temp my file" gives "temp" and "my
    // file".
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out.emplace_back(line.substr(0, space), unescape(line.substr(space + 1)));
  }
  return out;
}

void Journal::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Error::io(os_error("open " + file_.string()));
}

void Journal::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(file_.c_str());
}

}  // namespace quorv::vey::recover
