/*
 * Covers three system directories with writable overlays whose changes land on a temporary tmpfs.
 * The private mount namespace must be entered first, or the overlays would hide the directories
 * from the whole machine. The setup runs once, and its result, success or failure, is kept for
 * later callers.
 */
#include "tests/integration/support/private_dirs.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tests/integration/support/private_namespace.hpp"

namespace quorv::test {
namespace {

std::string g_scratch;  // the tmpfs that holds the overlays' upper and work directories

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void leave() {
  // The overlays go before the tmpfs, since their upper and work directories live on it.
  for (const char* dir : {"/var/log", "/run", "/etc"}) ::umount2(dir, MNT_DETACH);
  if (!g_scratch.empty()) {
    ::umount2(g_scratch.c_str(), MNT_DETACH);
    ::rmdir(g_scratch.c_str());
  }
}

std::string enter() {
  if (const std::string why = enter_private_mount_namespace(); !why.empty()) return why;
  char tmpl[] = "/tmp/quorv-private-dirs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return errno_text("mkdtemp");
  g_scratch = tmpl;
  // Registered before the first mount, so a setup that fails halfway is also undone at exit.
  std::atexit(leave);
  if (::mount("quorv-private", tmpl, "tmpfs", 0, "mode=0700") != 0) return errno_text("tmpfs");
  int n = 0;
  for (const char* dir : {"/etc", "/run", "/var/log"}) {
    // /etc gets directory 0, /run 1 and /var/log 2. overlayfs needs upper and work on the same
    // file system, hence one shared base.
    const std::string base = g_scratch + "/" + std::to_string(n++);
    const std::string upper = base + "/upper", work = base + "/work";
    if (::mkdir(base.c_str(), 0700) != 0 || ::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0)
      return errno_text("mkdir " + base);
    const std::string options = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir, "overlay", 0, options.c_str()) != 0)
      return errno_text(std::string("overlay on ") + dir);
  }
  return "";
}

}  // namespace

std::string enter_private_system_dirs() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] { why = enter(); });
  return why;
}

}  // namespace quorv::test
