#include "tests/integration/support/private_dirs.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quorv::test {
namespace {

std::string g_scratch;  // the tmpfs that holds the overlays' upper and work directories

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void leave() {
  for (const char* dir : {"/var/log", "/run", "/etc"}) ::umount2(dir, MNT_DETACH);
  if (!g_scratch.empty()) {
    ::umount2(g_scratch.c_str(), MNT_DETACH);
    ::rmdir(g_scratch.c_str());
  }
}

std::string enter() {
  if (::geteuid() != 0) return "needs root";
  if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making / private");
  char tmpl[] = "/tmp/quorv-private-dirs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return errno_text("mkdtemp");
  g_scratch = tmpl;
  std::atexit(leave);
  if (::mount("quorv-private", tmpl, "tmpfs", 0, "mode=0700") != 0) return errno_text("tmpfs");
  int n = 0;
  for (const char* dir : {"/etc", "/run", "/var/log"}) {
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
