// The compact binary encoding: fields written back to back, fixed-width little-endian integers and
// floats, u64 lengths and counts, 1-byte booleans and option tags, u32 enumeration indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-logger/src/utf8.hpp"

namespace quorv::fs {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An encoding or decoding failure.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

using quorv::text::is_valid_utf8;
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
using quorv::text::to_utf8_lossy;

class Encoder {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Option tag: 0 absent, 1 present (the value follows).
  void tag(bool present) { u8(present ? 1 : 0); }
  // Text string: u64 length then the bytes. Throws EncodingError when not UTF-8.
  void str(std::string_view text);
  // A path: u64 length then its bytes, as a text string is laid out. Any bytes are kept (a file name
  // need not be UTF-8), so a record exists for every name.
  void path(std::string_view path);
  // Operating-system string: u32 0, u64 length, raw bytes.
  void os_str(std::string_view bytes);
  // Sequence, set or map count.
  void count(std::uint64_t n) { u64(n); }
  // Enumeration variant index.
  void variant(std::uint32_t index) { u32(index); }

  const Bytes& bytes() const& { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads values in order; every read checks the bytes left first. Trailing bytes are allowed.
class Decoder {
 public:
  explicit Decoder(ByteView input) : in_(input) {}

  std::uint8_t u8();
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  float f32();
  double f64();
  bool boolean();  // 0 or 1, anything else fails
  bool tag();      // 0 or 1, anything else fails
  std::string str();
  // A path as Encoder::path lays it out; any bytes.
  std::string path();
  std::string os_str();
  // An element count, checked against the bytes left: each element takes at least `min_element_size`
  // bytes (at least 1 is assumed), so a count larger than possible fails before anything is allocated.
  std::uint64_t count(std::size_t min_element_size);
  // Enumeration index below `variants`.
  std::uint32_t variant(std::uint32_t variants);

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  const std::uint8_t* take(std::size_t n);
  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace quorv::fs
