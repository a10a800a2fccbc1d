// Process state as /proc shows it, for the tests' waits on daemons.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace quorv::test {

// The whole of a file of /proc; empty when it cannot be read. A process that ends between the open and
// the read answers ESRCH, which a std::ifstream turns into an exception.
inline std::string read_proc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Running, not only a zombie (a process given to an init that does not reap stays one).
inline bool alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string line = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace quorv::test
