/*
 * Turns exceptions and their nested causes into readable text and makes an uncaught one end the
 * process with such a report. error_chain() unrolls the nesting from the outermost error inwards,
 * and both Report and the terminate handler print its result as a numbered list.
 * init_error_reporting() does its setup once per process: it adjusts two environment variables and
 * installs the handler. Backtraces are captured only while kBacktraceVar is set to something other
 * than "0".
 */
#include "quorv-logger/src/report.hpp"
#include "quorv-logger/src/utf8.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorv::logger {
namespace {

std::once_flag g_init_once;
std::atomic<bool> g_handler_installed{false};

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kPurple = "\x1b[35m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

bool backtrace_enabled() {
  const char* value = std::getenv(kBacktraceVar);
  return value != nullptr && std::strcmp(value, "0") != 0;
}

std::vector<std::string> capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::vector<std::string> lines;
  // backtrace_symbols returns a single allocated block, so one free releases it and the strings
  // have to be copied out first. If it returns null, the result is an empty list.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  if (!symbols) return lines;
  for (int i = 0; i < n; ++i) lines.emplace_back(symbols.get()[i]);
  return lines;
}

std::string render_chain(const std::vector<std::string>& chain, bool color) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Every entry starts with a newline, so a caller's prefix stays on its own line: the chain
    // "a", "b" becomes "0: a" and "1: b" on two indented lines below it.
    out += "\n   ";
    out += std::to_string(i);
    out += ": ";
    if (color) out += kRed;
    out += chain[i];
    if (color) out += kReset;
  }
  return out;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void fatal(const std::vector<std::string>& chain) {
  std::string text = "Fatal error: ";
  const bool color = ::isatty(STDERR_FILENO) == 1;
  text += render_chain(chain, color);
  if (backtrace_enabled()) {
    text += "\n\nBacktrace:";
    for (const auto& line : capture_backtrace()) text += "\n   " + line;
  }
  text += "\n";
  write_all(STDERR_FILENO, text);
  std::abort();
}

[[noreturn]] void fatal_hook() {
  std::vector<std::string> chain;
  // Null when std::terminate was called directly, with no exception being handled; a fixed message
  // then stands in for the chain.
  if (auto current = std::current_exception()) {
    chain = error_chain(current);
  } else {
    chain.emplace_back("terminate called without an active exception");
  }
  fatal(chain);
}

}  // namespace

// exchange returns the previous value, so the first call gets true and later ones false.
bool install_report_handler() { return !g_handler_installed.exchange(true); }

void init_error_reporting() {
  std::call_once(g_init_once, [] {
    const char* span = std::getenv(kSpanTraceVar);
    // A value that is set and valid UTF-8 is kept, otherwise it becomes "0". The backtrace
    // variable is overwritten in either case, so a later setenv is needed to turn backtraces on.
    if (span == nullptr || !quorv::text::is_valid_utf8(span)) ::setenv(kSpanTraceVar, "0", 1);
    ::setenv(kBacktraceVar, "0", 1);
    if (!install_report_handler()) fatal({"error-report handler failed to initialise"});
    std::set_terminate(&fatal_hook);
  });
}

std::vector<std::string> error_chain(std::exception_ptr error) {
  std::vector<std::string> chain;
  // Rethrowing is the way to reach the object behind an exception_ptr. next stays null unless a
  // cause is found, which ends the loop; a null argument gives an empty chain.
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      chain.emplace_back(e.what());
      // As std::rethrow_if_nested, without terminating on an empty nested pointer.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (const std::nested_exception& n) {
      // The type carries no message, but its causes are still followed.
      chain.emplace_back("unknown error");
      next = n.nested_ptr();
    } catch (...) {
      chain.emplace_back("unknown error");
    }
    error = next;
  }
  return chain;
}

// Gives the outermost message only. The pointer must not be null, as std::rethrow_exception
// requires.
std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_chain_text(std::exception_ptr error, std::string_view separator) {
  std::string out;
  for (const std::string& m : error_chain(error)) {
    if (!out.empty()) out += separator;
    out += m;
  }
  return out;
}

std::string error_chain_text(const std::exception& error, std::string_view separator) {
  // The outer error is at hand as a reference, so only its causes go through the pointer overload.
  // "a" caused by "b" with separator ": " gives "a: b".
  std::string out = error.what();
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested && nested->nested_ptr()) {
    out += separator;
    out += error_chain_text(nested->nested_ptr(), separator);
  }
  return out;
}

std::exception_ptr root_cause(std::exception_ptr error) {
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::nested_exception& n) {
      next = n.nested_ptr();
    } catch (...) {}
    // An error without a further cause is the root. Null comes back only for a null argument.
    if (!next) return error;
    error = next;
  }
  return error;
}

Report::Report(std::exception_ptr error, std::source_location location)
    : error_(error), chain_(error_chain(error)), location_(location) {
  // Shows the stack where the Report is constructed, not where the error was thrown.
  if (backtrace_enabled()) backtrace_ = capture_backtrace();
}

std::string Report::render(bool color) const {
  std::string out = render_chain(chain_, color);
  out += "\n\n";
  if (color) out += kBold;
  out += "Location:";
  if (color) out += kReset;
  out += "\n   ";
  if (color) out += kPurple;
  out += location_.file_name();
  out += ":";
  out += std::to_string(location_.line());
  if (color) out += kReset;
  if (!backtrace_.empty()) {
    out += "\n\nBacktrace:";
    for (const auto& line : backtrace_) out += "\n   " + line;
  }
  return out;
}

bool is_terminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

void print_report(std::FILE* stream, const Report& report, std::string_view prefix) {
  std::string text(prefix);
  // Colour follows the stream itself, so a report redirected to a file has no escape codes from
  // render().
  text += report.render(is_terminal(stream));
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace quorv::logger
