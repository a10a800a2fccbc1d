// The command-line error of quorv: every command returns success or throws an Error.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quorv::vey::error {

// Variants in their fixed order (the order is the variant index).
enum class ErrorKind {
  InvalidSubCommand,
  Upgrade,
  Upgradeable,
  QUORVNotFound,
  QUORV,
  VagrantMemoryPoint,
  DetachMemoryPoint,
  ParseMemoryPoint,
  PathToMountPoint,
  BugNoLivePath,
  BugInnerGone,
  CommandLine,
  Io,
  Ffi,
  Any,
  Report,
};

std::string_view kind_name(ErrorKind kind);

// An error of the command-line parser. Help and version requests travel as errors too.
class CommandLineError : public std::runtime_error {
 public:
  enum class Kind { Help, Version, Usage };
  // `name` is the parser's name of the error (e.g. "ExtrasError"), `text` what it says.
  CommandLineError(Kind kind, std::string name, std::string text);
  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string name_;
};

// A text holding a NUL byte where a C string is needed.
class NulError : public std::runtime_error {
 public:
  NulError(std::size_t position, std::string bytes);
  std::size_t position() const { return position_; }
  const std::string& bytes() const { return bytes_; }
  std::string debug() const;

 private:
  std::size_t position_;
  std::string bytes_;
};

class Error : public std::exception {
 public:
  static Error invalid_sub_command(std::string cmd);
  static Error upgrade(std::string text);
  static Error upgradeable(std::string text);
  static Error quorv_not_found(std::filesystem::path path);
  static Error quorv(std::exception_ptr fs_error);  // the file system's error, kept as the cause
  static Error vagrant_memory_point(std::uint64_t n);
  static Error detach_memory_point(std::uint64_t n);
  static Error parse_memory_point(std::string text);
  static Error path_to_mount_point(std::filesystem::path path);
  static Error bug_no_live_path(std::filesystem::path path);
  static Error bug_inner_gone(std::filesystem::path first, std::filesystem::path second);
  static Error command_line(CommandLineError error);
  static Error io(const std::system_error& error);
  static Error io(std::error_code code);
  static Error ffi(NulError error);
  static Error any(std::string m);
  static Error report(std::exception_ptr report);  // shows the outermost message of the chain

  ErrorKind kind() const { return kind_; }
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  const char* what() const noexcept override { return display_.c_str(); }
  // Variant name and payload: InvalidSubCommand { cmd: "x" }, VagrantMemoryPoint(7), BugInnerGone("/a", "/b").
  const std::string& debug() const { return debug_; }
  // The payload error for QUORV, CommandLine, Io and Ffi; the root error of the report for Report.
  std::exception_ptr source() const;
  // The payload error itself (the whole chain for Report).
  std::exception_ptr payload_error() const { return cause_; }

  const std::string& text() const { return text_; }            // cmd, m or the text payload
  const std::filesystem::path& path() const { return path_; }  // path payloads (first of two)
  const std::filesystem::path& second_path() const { return second_; }
  std::uint64_t number() const { return number_; }

  // Throws this error; a payload error is attached as its nested cause so report chains show it.
  [[noreturn]] void raise() const;

 private:
  Error(ErrorKind kind, std::string display, std::string debug);

  ErrorKind kind_;
  std::string display_;
  std::string debug_;
  std::string text_;
  std::filesystem::path path_;
  std::filesystem::path second_;
  std::uint64_t number_ = 0;
  std::exception_ptr cause_;
};

}  // namespace quorv::vey::error

namespace quorv::vey {
using error::Error;
using error::ErrorKind;
}  // namespace quorv::vey
