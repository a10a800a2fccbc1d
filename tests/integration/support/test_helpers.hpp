// Small helpers of the integration tests: waiting (bounded) for a condition, reading and writing a whole
// file, and file contents (prose and random bytes).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

namespace quorv::test {

// True as soon as `pred()` holds, polled every 20 ms; false when it still does not after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The bytes of `p`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the whole file through open/write/close, as a program would; answers 0 or the errno.
inline int write_file(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int e = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  if (::close(fd) != 0 && !e) e = errno;
  return e;
}

// At least `n` bytes of English-like text, the same for the same `variant`.
inline std::string prose(std::size_t n, unsigned variant) {
  static const char* words[] = {"the", "store",       "keeps", "every", "file",  "that",    "users", "write",
                                "and", "checkpoints", "let",   "an",    "owner", "restore", "them",  "later"};
  std::string s;
  std::mt19937 rng(variant);
  while (s.size() < n) {
    s += words[rng() % 16];
    s += (rng() % 11 == 0) ? ".\n" : " ";
  }
  return s;
}

// `n` random bytes, the same for the same `seed`.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace quorv::test
