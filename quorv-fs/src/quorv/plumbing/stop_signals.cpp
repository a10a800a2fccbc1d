/*
 * Turns a stop signal into an unmount, carried out by a thread of its own. The constructor notes
 * the device under the mount point, blocks the signals and starts watch(), which waits in sigwait
 * and passes the first signal to stop_mount(). That method polls until the session's mount covers
 * the directory, then calls unmount_for_stop(). The destructor wakes and joins the watcher before
 * it puts the signal mask back.
 */
#include "quorv-fs/src/quorv/plumbing/stop_signals.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kTarget = "quorv_fs::quorv::signals";

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace

int unmount_for_stop(const std::filesystem::path& mount_point) {
  if (::umount2(mount_point.c_str(), UMOUNT_NOFOLLOW) == 0) return 0;
  // Only EBUSY leads on to the lazy unmount; any other errno goes straight back to the caller.
  if (errno != EBUSY) return errno;
  logger::warn(kTarget, quote_path(mount_point) +
                            " is in use: detached; its session ends when the last open file below it is closed");
  return ::umount2(mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

StopSignals::StopSignals(std::filesystem::path mount_point, std::function<bool()> ended)
    : mount_point_(std::move(mount_point)), ended_(std::move(ended)) {
  struct stat st {};
  // ours_mounted() later recognises the session's mount by a device number that differs from this
  // one.
  if (::stat(mount_point_.c_str(), &st) == 0) under_ = st.st_dev;
  set_ = stop_set();
  // Blocked before pthread_create so that the watcher inherits the mask: sigwait needs its signals
  // blocked.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set_, &saved_)) throw std::system_error(rc, std::generic_category());
  if (int rc = pthread_create(&thread_, nullptr, &StopSignals::watch, this)) {
    // The destructor does not run when the constructor throws, so the mask is restored here.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  started_ = true;
}

StopSignals::~StopSignals() {
  if (started_) {
    // Set before the signal is sent, or the watcher could take the SIGTERM for a real stop
    // request.
    closing_ = true;
    pthread_kill(thread_, SIGTERM);  // taken by the watcher's sigwait, which then sees closing_
    pthread_join(thread_, nullptr);
  }
  // A stop signal that came after the watcher ended would end the process once unblocked.
  const timespec now{0, 0};
  while (sigtimedwait(&set_, nullptr, &now) > 0) {}
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void StopSignals::block() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void* StopSignals::watch(void* arg) {
  auto* self = static_cast<StopSignals*>(arg);
  pthread_setname_np(pthread_self(), "quorv-signals");
  for (;;) {
    int signo = 0;
    if (sigwait(&self->set_, &signo) != 0) continue;
    if (self->closing_) return nullptr;
    if (self->received_.exchange(signo) != 0) continue;  // one stop is enough
    self->stop_mount(signo);
  }
}

bool StopSignals::ours_mounted() const {
  struct stat st {};
  // Any other stat failure counts as not mounted, and stop_mount() keeps polling.
  if (::stat(mount_point_.c_str(), &st) != 0) return errno == ENOTCONN || errno == ECONNABORTED;
  return st.st_dev != under_;
}

void StopSignals::stop_mount(int signo) {
  logger::info(kTarget, std::string(signal_name(signo)) + " received: unmounting " + quote_path(mount_point_));
  // The session may not be mounted yet (the models are still loading): wait until it is, or has ended;
  // what was mounted there before is never touched.
  while (!closing_ && !ended_()) {
    if (ours_mounted()) {
      if (const int err = unmount_for_stop(mount_point_); err != 0)
        logger::error(kTarget, "Unable to unmount " + quote_path(mount_point_) + ": " + os_error(err));
      return;
    }
    // The watcher is outside sigwait during this loop, so the destructor ends it through closing_,
    // seen after the current pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quorv::fs
