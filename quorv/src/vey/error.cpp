/*
 * Builds quorv's errors and the two texts each carries, one for display and one for debugging. A
 * factory renders both texts up front and stores the payload beside them, so what() and debug()
 * only return stored strings. Kinds that wrap another exception keep it in cause_, which source()
 * hands out by kind and raise() nests beneath the thrown error.
 */
#include "quorv/src/vey/error.hpp"

#include <fmt/format.h>

#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::error {
namespace {

using util::debug_quote;
using util::debug_quote_path;
using util::path_to_string_lossy;

std::string io_display(const std::system_error& e) {
  const auto& cat = e.code().category();
  // Only these two categories hold operating system codes; the numbers of other categories would
  // mislead as an "os error".
  if (cat == std::generic_category() || cat == std::system_category()) {
    return fmt::format("{} (os error {})", e.what(), e.code().value());
  }
  return e.what();
}

std::string io_debug(const std::system_error& e) {
  const auto& cat = e.code().category();
  if (cat == std::generic_category() || cat == std::system_category()) {
    // Doubled braces are fmt's escape for single ones, so code 2 begins as Os { code: 2, message:
    // and so on. The message comes from the code alone, while io_display uses what(), which
    // includes any text given at construction.
    return fmt::format("Os {{ code: {}, message: {} }}", e.code().value(), debug_quote(e.code().message()));
  }
  return fmt::format("Custom {{ error: {} }}", debug_quote(std::string_view(e.what())));
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  // Without a default label, compilers can warn when a new enumerator has no case here. The return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case ErrorKind::InvalidSubCommand: return "InvalidSubCommand";
    case ErrorKind::Upgrade: return "Upgrade";
    case ErrorKind::Upgradeable: return "Upgradeable";
    case ErrorKind::QUORVNotFound: return "QUORVNotFound";
    case ErrorKind::QUORV: return "QUORV";
    case ErrorKind::VagrantMemoryPoint: return "VagrantMemoryPoint";
    case ErrorKind::DetachMemoryPoint: return "DetachMemoryPoint";
    case ErrorKind::ParseMemoryPoint: return "ParseMemoryPoint";
    case ErrorKind::PathToMountPoint: return "PathToMountPoint";
    case ErrorKind::BugNoLivePath: return "BugNoLivePath";
    case ErrorKind::BugInnerGone: return "BugInnerGone";
    case ErrorKind::CommandLine: return "CommandLine";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Ffi: return "Ffi";
    case ErrorKind::Any: return "Any";
    case ErrorKind::Report: return "Report";
  }
  return "Any";
}

// The text is held by the runtime_error base, which is why debug() reads it back through what().
CommandLineError::CommandLineError(Kind kind, std::string name, std::string text)
    : std::runtime_error(std::move(text)), kind_(kind), name_(std::move(name)) {}

std::string CommandLineError::debug() const {
  return fmt::format("CommandLineError {{ kind: {}, message: {} }}", name_, debug_quote(std::string_view(what())));
}

NulError::NulError(std::size_t position, std::string bytes)
    : std::runtime_error(fmt::format("nul byte found in provided data at position: {}", position)),
      position_(position),
      bytes_(std::move(bytes)) {}

std::string NulError::debug() const {
  std::string list;
  // unsigned char keeps bytes above 127 positive where plain char is signed. The bytes of "a" and
  // a NUL print as NulError(1, [97, 0]) when the position is 1.
  for (unsigned char c : bytes_) {
    if (!list.empty()) list += ", ";
    list += std::to_string(c);
  }
  return fmt::format("NulError({}, [{}])", position_, list);
}

// Private, so new errors come from the factories. Payload fields that a factory does not set stay
// empty, zero or null.
Error::Error(ErrorKind kind, std::string display, std::string debug)
    : kind_(kind), display_(std::move(display)), debug_(std::move(debug)) {}

Error Error::invalid_sub_command(std::string cmd) {
  Error e(ErrorKind::InvalidSubCommand, fmt::format("quorv {}: unknown sub-command", cmd),
          fmt::format("InvalidSubCommand {{ cmd: {} }}", debug_quote(cmd)));
  // The move comes last because both texts above are formatted from `cmd`; the other factories
  // that move their payload keep the same order.
  e.text_ = std::move(cmd);
  return e;
}

Error Error::upgrade(std::string text) {
  Error e(ErrorKind::Upgrade, "quorv upgrade: " + text, fmt::format("Upgrade({})", debug_quote(text)));
  e.text_ = std::move(text);
  return e;
}

// The command prefix is added here, so callers pass the bare reason: "x" displays as "quorv
// upgradeable: x", while text() returns "x".
Error Error::upgradeable(std::string text) {
  Error e(ErrorKind::Upgradeable, "quorv upgradeable: " + text, fmt::format("Upgradeable({})", debug_quote(text)));
  e.text_ = std::move(text);
  return e;
}

Error Error::quorv_not_found(std::filesystem::path path) {
  Error e(ErrorKind::QUORVNotFound, fmt::format("QUORV filesystem not found at: `{}`", path_to_string_lossy(path)),
          fmt::format("QUORVNotFound({})", debug_quote_path(path)));
  // Keeps the path itself, so callers of path() do not depend on how the two texts render it.
  e.path_ = std::move(path);
  return e;
}

Error Error::quorv(std::exception_ptr fs_error) {
  const std::string text = logger::message_of(fs_error);
  Error e(ErrorKind::QUORV, "QUORV error: " + text, fmt::format("QUORV({})", debug_quote(text)));
  // The exception object is kept as well as its text, so a caller can rethrow it and catch it by
  // its own type.
  e.cause_ = std::move(fs_error);
  return e;
}

Error Error::vagrant_memory_point(std::uint64_t n) {
  Error e(ErrorKind::VagrantMemoryPoint, fmt::format("Vagrant memory point {}, cannot find what it belongs to.", n),
          fmt::format("VagrantMemoryPoint({})", n));
  // Only the two factories for vagrant and detached memory points set number_; for other kinds
  // number() answers 0.
  e.number_ = n;
  return e;
}

Error Error::detach_memory_point(std::uint64_t n) {
  Error e(ErrorKind::DetachMemoryPoint, fmt::format("Unable to detach memory point {}.", n),
          fmt::format("DetachMemoryPoint({})", n));
  e.number_ = n;
  return e;
}

Error Error::parse_memory_point(std::string text) {
  Error e(ErrorKind::ParseMemoryPoint, fmt::format("BUG: Unable to parse low-level memory point data from {}.", text),
          fmt::format("ParseMemoryPoint({})", debug_quote(text)));
  e.text_ = std::move(text);
  return e;
}

Error Error::path_to_mount_point(std::filesystem::path path) {
  Error e(ErrorKind::PathToMountPoint, fmt::format("Unable to find mount-point for {}.", path_to_string_lossy(path)),
          fmt::format("PathToMountPoint({})", debug_quote_path(path)));
  e.path_ = std::move(path);
  return e;
}

Error Error::bug_no_live_path(std::filesystem::path path) {
  Error e(ErrorKind::BugNoLivePath,
          fmt::format("Requested path is not under a QUORV filesystem: `{}`.", path_to_string_lossy(path)),
          fmt::format("BugNoLivePath({})", debug_quote_path(path)));
  e.path_ = std::move(path);
  return e;
}

Error Error::bug_inner_gone(std::filesystem::path first, std::filesystem::path second) {
  Error e(ErrorKind::BugInnerGone,
          fmt::format("BUG: Inner store ({}) disappeared for {}.", path_to_string_lossy(first),
                      path_to_string_lossy(second)),
          fmt::format("BugInnerGone({}, {})", debug_quote_path(first), debug_quote_path(second)));
  // The order matters to callers: path() is the inner store, second_path() is what it disappeared
  // for.
  e.path_ = std::move(first);
  e.second_ = std::move(second);
  return e;
}

Error Error::command_line(CommandLineError error) {
  Error e(ErrorKind::CommandLine, fmt::format("Command-line error: {}", error.what()),
          fmt::format("CommandLine({})", error.debug()));
  // make_exception_ptr stores the object as a CommandLineError, so rethrowing the cause still
  // gives access to its kind and name.
  e.cause_ = std::make_exception_ptr(std::move(error));
  return e;
}

Error Error::io(const std::system_error& error) {
  Error e(ErrorKind::Io, "I/O error: " + io_display(error), fmt::format("Io({})", io_debug(error)));
  // The copy is made by static type, so a derived error such as std::filesystem::filesystem_error
  // is kept as a plain std::system_error. Its own what() is already part of the display text.
  e.cause_ = std::make_exception_ptr(error);
  return e;
}

Error Error::io(std::error_code code) { return io(std::system_error(code)); }

Error Error::ffi(NulError error) {
  Error e(ErrorKind::Ffi, fmt::format("FFI Nul error: {}", error.what()), fmt::format("Ffi({})", error.debug()));
  e.cause_ = std::make_exception_ptr(std::move(error));
  return e;
}

Error Error::any(std::string m) {
  Error e(ErrorKind::Any, "TODO ANY ERROR: " + m, fmt::format("Any {{ m: {} }}", debug_quote(m)));
  e.text_ = std::move(m);
  return e;
}

Error Error::report(std::exception_ptr report) {
  const auto chain = logger::error_chain(report);
  // An empty chain gives an empty message instead of reading front() of an empty container.
  const std::string outer = chain.empty() ? std::string() : chain.front();
  Error e(ErrorKind::Report, "Report error: " + outer, fmt::format("Report({})", debug_quote(outer)));
  e.cause_ = std::move(report);
  return e;
}

std::exception_ptr Error::source() const {
  switch (kind_) {
    case ErrorKind::QUORV:
    case ErrorKind::CommandLine:
    case ErrorKind::Io:
    case ErrorKind::Ffi: return cause_;
    case ErrorKind::Report: return logger::root_cause(cause_);
    // The remaining kinds carry text, paths or a number, but no exception object.
    default: return nullptr;
  }
}

void Error::raise() const {
  // rethrow_exception needs a non-null pointer, so errors without a cause leave here. The throw
  // copies this object.
  if (!cause_) throw *this;
  try {
    std::rethrow_exception(cause_);
  } catch (...) {
    // throw_with_nested captures the exception being handled, which is why the cause is rethrown
    // and caught first. The thrown object derives from both Error and std::nested_exception, so
    // handlers for Error still match.
    std::throw_with_nested(*this);
  }
}

}  // namespace quorv::vey::error
