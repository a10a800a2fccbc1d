// In-process mount of the protected file system over a temporary store, for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorv::test {

struct QuorvMountOptions {
  std::size_t workers = 0;
  // Joined with "," into one "-o" option; empty: none.
  std::vector<std::string> opts = {"default_permissions"};
  // Empty: $QUORV_LIB_DIR.
  std::filesystem::path lib_dir;
  // Called with the store directory before the mount starts.
  std::function<void(const std::filesystem::path&)> prepare_store;
  std::chrono::milliseconds mount_timeout{15000};
  // The temporary root (store, mount point, data) on a tmpfs of its own, unmounted at the end: for tests
  // that make and remove many thousands of files.
  bool on_tmpfs = false;
};

// Makes <tmp>/store, <tmp>/mnt and <tmp>/data (all reachable by every user), mounts the file system at mnt
// on its own thread and waits (bounded) until it shows in /proc/self/mountinfo. The destructor unmounts
// (umount, then a lazy umount as a last resort), joins the thread with a bound and removes the directories.
class QuorvMount {
 public:
  explicit QuorvMount(QuorvMountOptions options = {});
  ~QuorvMount();
  QuorvMount(const QuorvMount&) = delete;
  QuorvMount& operator=(const QuorvMount&) = delete;

  // True once the mount is serving; otherwise error() tells why.
  bool mounted() const;
  std::string error() const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& store() const { return store_; }
  const std::filesystem::path& mnt() const { return mnt_; }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path meta_db() const { return data_ / "meta" / "db"; }

  // Waits (bounded) until the background tasks that closes and attribute changes started have ended
  // (they hold their paths busy while they run). False when the time ran out.
  bool wait_background(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Unmounts now and waits (bounded) for the serving thread. Answers false when it did not end in time.
  bool unmount();

  struct State;

 private:
  std::filesystem::path root_, store_, mnt_, data_;
  bool tmpfs_ = false;
  std::shared_ptr<State> state_;
};

// Writes <etc_dir>/debug-logger.toml for a daemon under test: audit events at info and above go to the
// JSON file "${LOGDIR}/fs.${PID}.log".
void write_audit_log_config(const std::filesystem::path& etc_dir);

// True when `dir` is a mount point listed in /proc/self/mountinfo.
bool is_mounted(const std::filesystem::path& dir);

// Runs `fn` in a child process with the given credentials (setgroups, setgid, setuid) and answers what
// it returned (an errno or 0); 255 when the child could not take the credentials or was killed.
int as_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn);

// Runs a program with arguments (no shell), waits and answers its exit status (-1 when it did not start).
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// True when both trees hold the same names, types, modes, owners, link targets and file bytes.
// `why` receives the first difference.
bool same_tree(const std::filesystem::path& a, const std::filesystem::path& b, std::string* why);

}  // namespace quorv::test
