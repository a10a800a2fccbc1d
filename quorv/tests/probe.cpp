// Test helper.
//   probe consts          prints every path constant as NAME=value, one per line
//   probe streams <n>     writes n bytes to standard output and n to standard error, interleaved
//   probe exit <code>     exits with <code>
//   probe signal <n>      kills itself with signal n
//   probe fds             prints the open descriptors above 2
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorv/src/vey/config/consts.hpp"

namespace c = quorv::vey::config::consts;

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "consts") {
    std::printf("QUORV_ROOT=%s\n", c::QUORV_ROOT().c_str());
    std::printf("QUORV_BIN_DIR=%s\n", c::QUORV_BIN_DIR().c_str());
    std::printf("QUORV_SBIN_DIR=%s\n", c::QUORV_SBIN_DIR().c_str());
    std::printf("QUORV_LIB_DIR=%s\n", c::QUORV_LIB_DIR().c_str());
    std::printf("SYSCONF_DIR=%s\n", c::SYSCONF_DIR().c_str());
    std::printf("QUORV_LOG_CONFIG_FILE=%s\n", c::QUORV_LOG_CONFIG_FILE().c_str());
    std::printf("SYSLIBDIR=%s\n", c::SYSLIBDIR().c_str());
    std::printf("QUORV_DATADIR=%s\n", c::QUORV_DATADIR().c_str());
    std::printf("STATE_DIR=%s\n", c::STATE_DIR().c_str());
    std::printf("LOG_DIR=%s\n", c::LOG_DIR().c_str());
    std::printf("QUORV_MARKER=%s\n", c::QUORV_MARKER().c_str());
    std::printf("QUORV_DEFAULT_CHANNEL=%s\n", c::QUORV_DEFAULT_CHANNEL().c_str());
    std::printf("QUORV_INIT_SH_LOCAL=%s\n", c::QUORV_INIT_SH_LOCAL().c_str());
    std::printf("data_dir(by-source/dev_sdb1)=%s\n", c::per_source_data_dir("by-source/dev_sdb1").c_str());
    // A change of the environment after the first read has no effect.
    setenv("QUORV_ROOT", "/changed", 1);
    std::printf("QUORV_BIN_DIR(after setenv)=%s\n", c::QUORV_BIN_DIR().c_str());
    return 0;
  }
  if (mode == "streams" && argc == 3) {
    const std::size_t n = std::strtoul(argv[2], nullptr, 10);
    std::string chunk(4096, 'o');
    std::string echunk(4096, 'e');
    for (std::size_t done = 0; done < n;) {
      const std::size_t len = std::min(chunk.size(), n - done);
      if (write(1, chunk.data(), len) != static_cast<ssize_t>(len)) return 70;
      if (write(2, echunk.data(), len) != static_cast<ssize_t>(len)) return 71;
      done += len;
    }
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "signal" && argc == 3) {
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 0;
  }
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 72;
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != own) std::printf("%d\n", fd);
    }
    closedir(d);
    return 0;
  }
  return 64;
}
