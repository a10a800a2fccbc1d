// quorv config kernel: make, then make install, on the module sources of the library directory.
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorv/src/vey/config/cli/operation.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/process.hpp"

namespace quorv::vey::config::cli {
namespace {

// Processors this process may run on (its affinity mask), at least 1.
long available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// make expands what it is given ($(...), variable assignments), so a version is one plain word.
bool is_plain_version(const std::string& v) {
  if (v.empty() || v[0] == '-') return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void run_make(const std::vector<std::string>& args, const char* failure) {
  util::ExitStatus status;
  try {
    status = util::Command("make").args(args).status();
  } catch (const util::SpawnError& e) {
    throw Error::io(e);
  }
  if (!status.success()) throw Error::any(failure);
}

}  // namespace

void Kernel::run() {
  if (kernel_version && !is_plain_version(*kernel_version)) {
    throw Error::any("Invalid kernel version `" + *kernel_version +
                     "`: letters, digits, \".\", \"-\", \"_\" and \"+\" only");
  }
  const std::string dir = (consts::QUORV_LIB_DIR() / "lindra-kmod").string();
  const std::string makefile = (consts::QUORV_LIB_DIR() / "lindra-kmod/Makefile").string();
  std::vector<std::string> version;
  if (kernel_version) version.push_back("VERSION=" + *kernel_version);

  std::vector<std::string> build{"-C", dir, "-j", std::to_string(available_processors()), "-f", makefile};
  build.insert(build.end(), version.begin(), version.end());
  run_make(build, "Failed to compile kernel modules");

  std::vector<std::string> install{"-C", dir, "-f", makefile};
  install.insert(install.end(), version.begin(), version.end());
  install.push_back("install");
  run_make(install, "Failed to install kernel modules");
}

}  // namespace quorv::vey::config::cli
