/*
 * Builds the store's error values, each holding a kind, a typed payload and a finished message.
 * The factories format the text from the same value they store, so what() can return it later
 * without allocating or failing. Operating-system errors share one text form, whether they arrive
 * as an errno value or as an error code. throw_io goes one step further and attaches the system
 * error as a nested cause.
 */
#include "quorv-ll/lindra/src/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quorv::ll {

// The text is copied into the result at once because a later strerror call may overwrite its
// buffer. On Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

// Values of both categories are errno numbers here. Other categories number their errors
// differently, so they keep their own message without the suffix.
std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// Does not check that the payload's type fits the kind; the factories below keep the two in step.
LindraError::LindraError(LindraErrorKind kind, LindraErrorPayload payload, std::string display)
    : kind_(kind), payload_(std::move(payload)), display_(std::move(display)) {}

LindraError LindraError::special_file_group_block_size_mismatch(std::uint64_t count) {
  return {LindraErrorKind::SpecialFileGroupBlockSizeMismatch, count,
          fmt::format("Special File Layout Group Block Error: too many entries {}", count)};
}

// The pair's order matters to readers of the payload: actual blocks first, needed blocks second.
LindraError LindraError::segment_too_small(std::uint64_t blocks, std::uint64_t needed) {
  return {LindraErrorKind::SegmentTooSmall, std::pair{blocks, needed},
          fmt::format("Segment size {} blocks is too small, need {} blocks.", blocks, needed)};
}

LindraError LindraError::segment_too_many_files(std::uint64_t count) {
  return {LindraErrorKind::SegmentTooManyFiles, count, fmt::format("Segment Error: too many files {}", count)};
}

LindraError LindraError::inode_range(std::uint64_t ino) {
  return {LindraErrorKind::INodeRange, ino, fmt::format("Segment Error: Inode number {} out of range", ino)};
}

LindraError LindraError::invalid_store(const std::string& path) {
  return {LindraErrorKind::InvalidStore, path, fmt::format("invalid storage: {}", path)};
}

LindraError LindraError::device_busy(const std::string& path) {
  return {LindraErrorKind::DeviceBusy, path, fmt::format("device busy: {}", path)};
}

LindraError LindraError::bad_loop_device_path() {
  return {LindraErrorKind::BadLoopDevicePath, std::monostate{}, "Weird loop-back device path"};
}

LindraError LindraError::has_data(const std::string& text) {
  return {LindraErrorKind::HasData, text, fmt::format("contains data: {}", text)};
}

LindraError LindraError::lock_failed(const std::string& text) {
  return {LindraErrorKind::LockFailed, text, fmt::format("lock failed: {}", text)};
}

LindraError LindraError::io(const std::error_code& ec) {
  return {LindraErrorKind::Io, ec, fmt::format("i/o error: {}", io_error_text(ec))};
}

LindraError LindraError::proc(const std::string& source_text) {
  return {LindraErrorKind::Proc, source_text, fmt::format("procfs error: {}", source_text)};
}

LindraError LindraError::file_magic(const std::string& source_text) {
  return {LindraErrorKind::FileMagic, source_text, fmt::format("magic data error: {}", source_text)};
}

// The int selects the payload's errno alternative, which stays distinct from the unsigned counts.
LindraError LindraError::system_error(int errnum) {
  return {LindraErrorKind::SystemError, errnum, fmt::format("system error: {}", os_error_text(errnum))};
}

LindraError LindraError::null_pointer() {
  return {LindraErrorKind::NullPointer, std::monostate{}, "Null Pointer Error"};
}

LindraError LindraError::not_open() {
  return {LindraErrorKind::NotOpen, std::monostate{}, "Lindra not open (call open first)"};
}

LindraError LindraError::open_error() {
  return {LindraErrorKind::OpenError, std::monostate{}, "Unable to open lindra"};
}

// The system_error is thrown and caught first because throw_with_nested captures the exception
// being handled. Callers can catch LindraError as usual and reach the cause with
// std::rethrow_if_nested.
void throw_io(const std::error_code& ec) {
  try {
    throw std::system_error(ec, io_error_text(ec));
  } catch (...) {
    std::throw_with_nested(LindraError::io(ec));
  }
}

}  // namespace quorv::ll
