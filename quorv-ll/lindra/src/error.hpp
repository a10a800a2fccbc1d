// Errors of the store binding.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace quorv::ll {

// Variants in their fixed order (the index is the variant's number).
enum class LindraErrorKind {
  SpecialFileGroupBlockSizeMismatch = 0,
  SegmentTooSmall = 1,
  SegmentTooManyFiles = 2,
  INodeRange = 3,
  InvalidStore = 4,
  DeviceBusy = 5,
  BadLoopDevicePath = 6,
  HasData = 7,
  LockFailed = 8,
  Io = 9,
  Proc = 10,
  FileMagic = 11,
  SystemError = 12,
  NullPointer = 13,
  NotOpen = 14,
  OpenError = 15,
};

// Payload: none, one count, two counts, a text or path, an I/O error, or an errno value.
using LindraErrorPayload = std::variant<std::monostate, std::uint64_t, std::pair<std::uint64_t, std::uint64_t>,
                                        std::string, std::error_code, int>;

// Text of an operating-system error: "<system text> (os error <n>)".
std::string os_error_text(int errnum);
std::string io_error_text(const std::error_code& ec);

class LindraError : public std::exception {
 public:
  LindraError(LindraErrorKind kind, LindraErrorPayload payload, std::string display);

  static LindraError special_file_group_block_size_mismatch(std::uint64_t count);
  static LindraError segment_too_small(std::uint64_t blocks, std::uint64_t needed);
  static LindraError segment_too_many_files(std::uint64_t count);
  static LindraError inode_range(std::uint64_t ino);
  static LindraError invalid_store(const std::string& path);
  static LindraError device_busy(const std::string& path);
  static LindraError bad_loop_device_path();
  static LindraError has_data(const std::string& text);
  static LindraError lock_failed(const std::string& text);
  // Variants with a source; throw them with std::throw_with_nested to attach the cause.
  static LindraError io(const std::error_code& ec);
  static LindraError proc(const std::string& source_text);
  static LindraError file_magic(const std::string& source_text);
  static LindraError system_error(int errnum);
  static LindraError null_pointer();
  static LindraError not_open();
  static LindraError open_error();

  LindraErrorKind kind() const noexcept { return kind_; }
  const LindraErrorPayload& payload() const noexcept { return payload_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  LindraErrorKind kind_;
  LindraErrorPayload payload_;
  std::string display_;
};

// Throws LindraError::io(ec) with a std::system_error of ec as its cause.
[[noreturn]] void throw_io(const std::error_code& ec);

}  // namespace quorv::ll
