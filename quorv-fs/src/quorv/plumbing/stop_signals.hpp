// SIGTERM, SIGINT and SIGHUP end a mount as an unmount from outside does: a watcher thread takes them
// (blocked in every other thread) and unmounts the mount point, so that the session ends, the queued
// analysis drains and the program shuts down as after `umount`.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>

namespace quorv::fs {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, so that every thread it starts afterwards has them
  // blocked too, and starts the watcher. Made before the session mounts `mount_point`: a signal unmounts
  // only what then covers the directory. `ended` answers true once the session is over.
  StopSignals(std::filesystem::path mount_point, std::function<bool()> ended);
  // Stops the watcher, takes signals that came meanwhile and restores the calling thread's signal mask.
  ~StopSignals();

  // Blocks the three signals in the calling thread; for a program that starts threads before it knows
  // its mount point (they inherit the mask).
  static void block();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that asked for the stop, 0 before one came.
  int received() const { return received_.load(); }

 private:
  static void* watch(void* self);
  void stop_mount(int signo);
  // True when the session's mount covers the mount point (a dead one answers ENOTCONN or ECONNABORTED).
  bool ours_mounted() const;

  std::filesystem::path mount_point_;
  std::function<bool()> ended_;
  dev_t under_ = 0;  // device of the mount point before the session mounted it
  sigset_t set_{};
  sigset_t saved_{};
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<int> received_{0};
};

// Unmounts `mount_point` for a stop: a plain unmount, or when files below it are still in use, a lazy
// one (the mount leaves the tree at once and its session ends when the last user lets go). Answers 0,
// or the errno of the failure (EINVAL: nothing is mounted there).
int unmount_for_stop(const std::filesystem::path& mount_point);

}  // namespace quorv::fs
