// A small fsx-style exerciser: random pwrite, pread, truncate, mmap reads and writes and reopenings of
// one file, each checked against a copy of the bytes kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorv::test {

struct FsxOptions {
  std::uint64_t seed = 1;
  std::size_t ops = 20000;
  std::size_t max_size = 256 << 10;  // the file never grows beyond this
  std::size_t max_io = 64 << 10;     // bytes per read or write
};

struct FsxResult {
  std::size_t ops = 0;         // operations carried out
  std::size_t mismatches = 0;  // reads or sizes that differed from the copy
  std::string first;           // what the first mismatch or failure was
  bool failed = false;         // a call failed (first says which)
};

// Runs the operations on `file` (created or emptied first).
FsxResult run_fsx(const std::filesystem::path& file, const FsxOptions& options);

}  // namespace quorv::test
