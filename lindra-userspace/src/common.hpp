// Small helpers of the user-space lindra: system errors, little-endian encoding, atomic file writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::lindrad {

// Error variants of the user-space lindra, in this order.
enum class LindraError {
  Io,        // a system call failed (payload: errno)
  Corrupt,   // a stored file does not decode
  NotFound,  // a checkpoint, device or data directory is missing
  Invalid,   // bad argument or state
};

class LindraException : public std::runtime_error {
 public:
  LindraException(LindraError kind, std::string text, int err = 0)
      : std::runtime_error(std::move(text)), kind_(kind), errno_(err) {}
  LindraError kind() const { return kind_; }
  int error_number() const { return errno_; }

 private:
  LindraError kind_;
  int errno_;
};

// Throws Io with "<what>: <strerror(errno)>".
[[noreturn]] void throw_errno(const std::string& what, int err);
[[noreturn]] void throw_corrupt(const std::string& what);

// Appends little-endian integers and length-prefixed strings.
class Encoder {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
  void bytes(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  std::vector<std::uint8_t>& buffer() { return buf_; }
  // Appends the CRC-32 of everything written so far.
  void seal();

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> buf_;
};

// Reads what Encoder wrote; every read is checked against the bytes left.
class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size, std::string what)
      : p_(data), end_(data + size), what_(std::move(what)) {}
  // Checks and strips the trailing CRC-32 written by Encoder::seal.
  static Decoder sealed(const std::vector<std::uint8_t>& data, std::string what);
  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(get(8)); }
  std::string bytes(std::size_t n);
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  void expect_end();

 private:
  std::uint64_t get(int n);
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string what_;
};

// Writes data to path.tmp, fsyncs, renames over path and fsyncs the directory.
void write_file_atomic(const std::string& path, const std::vector<std::uint8_t>& data, unsigned mode = 0600);
std::vector<std::uint8_t> read_whole_file(const std::string& path);
void fsync_dir(const std::string& dir);
// Copies the content of src_fd into dst_fd (a reflink where the host offers one).
void clone_file(int src_fd, int dst_fd);

// The data root: LINDRA_DATA_DIR, default /var/lib/lindra.
std::string data_root();

}  // namespace quorv::lindrad
