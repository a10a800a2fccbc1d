// Error reports: the chain of an exception and its nested causes (attached with std::throw_with_nested),
// printed outermost first and numbered, then the place where the report was made.
// init_error_reporting() installs the report handler and the fatal-error hook once per process.
#pragma once

#include <cstdio>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::logger {

// Span-trace switch: honoured when the user set it; "0" otherwise.
inline constexpr const char* kSpanTraceVar = "QUORV_SPANTRACE";
// Back-trace switch: always "0" after init_error_reporting().
inline constexpr const char* kBacktraceVar = "QUORV_BACKTRACE";

// Sets both switches, installs the report handler and the fatal-error hook (a terminate handler).
// Only the first call does anything; concurrent callers wait for it.
void init_error_reporting();

// Claims the process-wide report-handler slot; false when it was claimed already.
bool install_report_handler();

// what() of `error` and of each nested cause, outermost first. A cause that is not a std::exception
// shows as "unknown error".
std::vector<std::string> error_chain(std::exception_ptr error);
// The same chain in one line, joined with `separator`: "outer: cause: root".
std::string error_chain_text(std::exception_ptr error, std::string_view separator = ": ");
std::string error_chain_text(const std::exception& error, std::string_view separator = ": ");

// what() of `error` alone (no causes); "unknown error" when it is not a std::exception.
std::string message_of(std::exception_ptr error);

// The innermost error of the chain (`error` itself when it has no cause).
std::exception_ptr root_cause(std::exception_ptr error);

class Report {
 public:
  explicit Report(std::exception_ptr error, std::source_location location = std::source_location::current());

  std::exception_ptr error() const { return error_; }
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message (empty only for an empty report).
  std::string outermost() const { return chain_.empty() ? std::string() : chain_.front(); }
  const std::source_location& location() const { return location_; }

  // "\n   0: outer\n   1: cause\n\nLocation:\n   file:line" (+ a back-trace section when one was taken).
  std::string render(bool color) const;

 private:
  std::exception_ptr error_;
  std::vector<std::string> chain_;
  std::source_location location_;
  std::vector<std::string> backtrace_;
};

// True when `stream` is a terminal (reports are coloured only then).
bool is_terminal(std::FILE* stream);

// Writes `prefix` + the rendered report + "\n" to `stream`.
void print_report(std::FILE* stream, const Report& report, std::string_view prefix = "Error: ");

}  // namespace quorv::logger
