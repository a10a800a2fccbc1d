// The cost of one checkpoint after changing one file of a mounted lindrad tree:
//   lindra-checkpoint-cost <mount dir> <lindrad pid> <rounds>
// Each round rewrites <mount dir>/changed and fsyncs it (which makes a checkpoint). Prints the median
// and the spread (min, max) of the fsync time and of the bytes lindrad wrote during it (wchar).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

unsigned long long wchar_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/io");
  std::string key;
  unsigned long long v = 0;
  while (in >> key >> v)
    if (key == "wchar:") return v;
  return 0;
}

template <typename T>
void print(const char* what, std::vector<T> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %10.2f %s   min %10.2f   max %10.2f\n", what, static_cast<double>(v[v.size() / 2]), unit,
              static_cast<double>(v.front()), static_cast<double>(v.back()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lindra-checkpoint-cost <mount dir> <lindrad pid> <rounds>\n");
    return 2;
  }
  const std::string file = std::string(argv[1]) + "/changed";
  const std::string pid = argv[2];
  const int rounds = std::atoi(argv[3]);
  std::vector<double> ms;
  std::vector<double> bytes;
  for (int r = 0; r < rounds; ++r) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    std::string text = "round " + std::to_string(r) + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    unsigned long long w0 = wchar_of(pid);
    auto t0 = std::chrono::steady_clock::now();
    if (::fsync(fd) != 0) return 1;
    auto t1 = std::chrono::steady_clock::now();
    unsigned long long w1 = wchar_of(pid);
    ::close(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bytes.push_back(static_cast<double>(w1 - w0));
  }
  print("checkpoint time (fsync)", ms, "ms");
  print("bytes written by it", bytes, "B ");
  return 0;
}
