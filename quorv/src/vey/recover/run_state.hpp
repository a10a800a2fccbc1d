// What one `rectify now` holds while it runs: the store's run lock, the signals that interrupt it, and
// the journal of what it changed (checkpoint mounts, checkpoints made permanent, temporary files), so
// that an interrupted run is undone on its way out or, after a hard kill, by the next run.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorv::vey::recover {

// Thrown when SIGINT, SIGTERM or SIGHUP arrived; the command ends with 128 + the signal.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
  int signal() const { return signal_; }

 private:
  int signal_;
};

// While alive, SIGINT, SIGTERM and SIGHUP only record that they arrived; the work checks for them
// between steps. The previous handlers come back on destruction.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // The signal that arrived (0 when none).
  static int pending();
  // Throws Interrupted when a signal arrived.
  static void check();

 private:
  struct sigaction old_[3];
};

// The run lock of one store: <state dir>/rectify.lock, held (flock) until destruction. The file names
// the holder's process id.
class RunLock {
 public:
  // Takes the lock at once or throws Error::any naming the holder and `what` (the protected path).
  RunLock(const std::filesystem::path& state_dir, const std::string& what);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  int fd_ = -1;
};

// One line per change, appended before the change is made: "mount <dir>", "snapshot <cno>" (a
// checkpoint this run made permanent), "keep <cno>" (a file was restored from it, it stays permanent),
// "dest <dir>" (the restore destination) and "temp <path>" (relative to the destination).
class Journal {
 public:
  using Entry = std::pair<std::string, std::string>;  // kind, value

  explicit Journal(std::filesystem::path file);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends a line (safe from several threads). Throws on failure: a change that cannot be recorded is
  // not made.
  void add(const std::string& kind, const std::string& value);
  // The entries of an earlier run (empty when there is no journal).
  std::vector<Entry> read() const;
  // Starts an empty journal.
  void reset();
  // Removes the journal (the run ended and undid what it had to).
  void remove();

 private:
  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace quorv::vey::recover
