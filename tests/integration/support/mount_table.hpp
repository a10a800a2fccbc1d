// The mount table of this process, read from /proc/self/mountinfo, for the tests' checks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorv::test {

struct MountEntry {
  std::filesystem::path point;
  std::string type, source;
};

// Every mount (mount points without escapes: the tests use plain paths).
inline std::vector<MountEntry> mount_table() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 10 || dash == f.end() || dash + 2 >= f.end()) continue;
    out.push_back({f[4], *(dash + 1), *(dash + 2)});
  }
  return out;
}

}  // namespace quorv::test
