// Error reports and the error-report hook. The hook changes process-wide state (environment,
// terminate handler, once-flag), so those cases run in forked children through death tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorv-logger/src/report.hpp"

namespace {

using quorv::logger::error_chain;
using quorv::logger::init_error_reporting;
using quorv::logger::Report;
using quorv::logger::root_cause;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Each handler throws a new error with the current one nested inside it, so the last one thrown is
// the outermost. The returned exception_ptr keeps the whole chain alive after the handlers have
// ended.
std::exception_ptr three_levels() {
  try {
    try {
      try {
        throw std::runtime_error("No such file or directory (os error 2)");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("opening the database"));
      }
    } catch (...) {
      std::throw_with_nested(std::logic_error("mount failed"));
    }
  } catch (...) {
    return std::current_exception();
  }
  // The innermost throw is unconditional, so this line is not reached.
  return nullptr;
}

TEST(ErrorReport, ChainIsOutermostFirst) {
  EXPECT_EQ(error_chain(three_levels()), (std::vector<std::string>{"mount failed", "opening the database",
                                                                   "No such file or directory (os error 2)"}));
  // root_cause follows the nesting to its end and returns that exception alone, so its chain has
  // one entry.
  EXPECT_EQ(error_chain(root_cause(three_levels())),
            std::vector<std::string>{"No such file or directory (os error 2)"});
  // A thrown value that is not a std::exception has no text and gets a fixed one, while a null
  // pointer means no error and gives an empty chain.
  EXPECT_EQ(error_chain(std::make_exception_ptr(42)), std::vector<std::string>{"unknown error"});
  EXPECT_EQ(error_chain(nullptr), std::vector<std::string>{});
}

TEST(ErrorReport, RenderIsNumberedWithLocationAndColouredOnlyWhenAsked) {
  // The report records where it was constructed, so the construction must stay on the line
  // directly after this one or the expected location is off.
  const int line = __LINE__ + 1;
  const Report report(three_levels());
  EXPECT_EQ(report.outermost(), "mount failed");
  const std::string expected = std::string("\n   0: mount failed\n   1: opening the database\n") +
                               "   2: No such file or directory (os error 2)\n\nLocation:\n   " + __FILE__ + ":" +
                               std::to_string(line);
  EXPECT_EQ(report.render(false), expected);
  const std::string coloured = report.render(true);
  EXPECT_THAT(coloured, HasSubstr("\x1b["));
  EXPECT_THAT(coloured, HasSubstr("mount failed"));
  EXPECT_EQ(report.render(false).find('\x1b'), std::string::npos);
}

// Runs `body` in a forked child and expects it to exit with 0.
#define EXPECT_IN_CHILD(body)                             \
  EXPECT_EXIT(                                            \
      {                                                   \
        body;                                             \
        std::exit(::testing::Test::HasFailure() ? 1 : 0); \
      },                                                  \
      ExitedWithCode(0), "")

// An unset variable gives a null pointer, which must not reach strcmp; it counts as a mismatch,
// even against an empty value.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// Each block runs in its own child because the hook takes effect once per process and the
// environment is shared. Exit codes 2 and 3 tell a wrong switch from a failed check in the shell;
// the parent accepts only 0.
TEST(ErrorReportingHook, SwitchesAfterInit) {
  using quorv::logger::kBacktraceVar;
  using quorv::logger::kSpanTraceVar;
  // Neither set: both "0".
  EXPECT_IN_CHILD({
    unsetenv(kSpanTraceVar);
    unsetenv(kBacktraceVar);
    init_error_reporting();
    if (!env_is(kSpanTraceVar, "0") || !env_is(kBacktraceVar, "0")) std::exit(2);
  });
  // The user's span-trace value stays; the back-trace switch is overwritten.
  EXPECT_IN_CHILD({
    setenv(kSpanTraceVar, "1", 1);
    setenv(kBacktraceVar, "1", 1);
    init_error_reporting();
    if (!env_is(kSpanTraceVar, "1") || !env_is(kBacktraceVar, "0")) std::exit(2);
  });
  // A span-trace value that is not UTF-8 counts as unset.
  EXPECT_IN_CHILD({
    setenv(kSpanTraceVar, "\xff", 1);
    init_error_reporting();
    if (!env_is(kSpanTraceVar, "0")) std::exit(2);
  });
  // A second call changes nothing; children see the switches.
  EXPECT_IN_CHILD({
    init_error_reporting();
    setenv(kSpanTraceVar, "full", 1);
    init_error_reporting();
    if (!env_is(kSpanTraceVar, "full")) std::exit(2);
    if (std::system("test \"$QUORV_SPANTRACE\" = full && test \"$QUORV_BACKTRACE\" = 0") != 0) std::exit(3);
  });
}

// The pattern is searched for in the child's stderr, so it may stop before the report ends.
TEST(ErrorReportingHook, FatalErrorsArePrintedAsReports) {
  EXPECT_DEATH(
      {
        init_error_reporting();
        try {
          std::rethrow_exception(three_levels());
        } catch (...) {
          // Called inside the handler, while the exception is still current, so that the terminate
          // handler can find it and print its chain.
          std::terminate();
        }
      },
      "Fatal error: \n   0: mount failed\n   1: opening the database\n   2: No such file");
  // With no exception in flight there is no chain to print, and a fixed text takes entry 0.
  EXPECT_DEATH(
      {
        init_error_reporting();
        std::terminate();
      },
      "Fatal error: \n   0: terminate called without an active exception");
}

// The hook refuses to replace a report handler that is already in place and ends the process
// instead.
TEST(ErrorReportingHook, AHandlerInstalledBeforeIsFatal) {
  EXPECT_DEATH(
      {
        quorv::logger::install_report_handler();
        init_error_reporting();
      },
      "error-report handler failed to initialise");
}

TEST(ErrorReportingHook, PrintReportWritesPrefixAndReport) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  ASSERT_NE(mem, nullptr);
  // print_report has no using declaration; it is found through the namespace of its Report
  // argument.
  print_report(mem, Report(three_levels()), "Error: ");
  // Closing the stream brings buf and len up to date, so both are read only afterwards. The buffer
  // then belongs to the caller and is freed once its text has been copied.
  std::fclose(mem);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_THAT(text, ::testing::StartsWith("Error: \n   0: mount failed\n   1: opening the database\n"));
  EXPECT_THAT(text, HasSubstr("\n\nLocation:\n   "));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // not a terminal
}

}  // namespace
