// Process state as /proc shows it, for the tests' waits on daemons.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace quorv::test {

// Running, not only a zombie (a process given to an init that does not reap stays one).
inline bool alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace quorv::test
