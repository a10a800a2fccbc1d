// The command-line Error: variant order, display and debug forms, causes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/error.hpp"

namespace {

using quorv::vey::Error;
using quorv::vey::ErrorKind;
using quorv::vey::error::CommandLineError;
using quorv::vey::error::NulError;

// One error with its expected position among the variants, its two text forms, and whether it
// carries a cause.
struct Case {
  Error error;
  std::size_t index;
  std::string display;
  std::string debug;
  bool has_source;
};

// Makes an exception_ptr without a throw and catch.
std::exception_ptr runtime(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

TEST(Error, VariantsDisplayAndDebug) {
  // Rows follow the variant order from 0 to 14; index 15 has its own test below. The byte \xff
  // shows as the replacement character U+FFFD in the display form but stays visible as an escape
  // in the debug form. The nul example passes the length 3, since a plain literal would end at the
  // nul: position 1, bytes 97, 0, 98.
  const std::vector<Case> cases = {
      {Error::invalid_sub_command("x"), 0, "quorv x: unknown sub-command", "InvalidSubCommand { cmd: \"x\" }", false},
      {Error::upgrade("no net"), 1, "quorv upgrade: no net", "Upgrade(\"no net\")", false},
      {Error::upgradeable("bad"), 2, "quorv upgradeable: bad", "Upgradeable(\"bad\")", false},
      {Error::quorv_not_found("/mnt/x"), 3, "QUORV filesystem not found at: `/mnt/x`", "QUORVNotFound(\"/mnt/x\")",
       false},
      {Error::quorv(runtime("mount failed")), 4, "QUORV error: mount failed", "QUORV(\"mount failed\")", true},
      {Error::vagrant_memory_point(7), 5, "Vagrant memory point 7, cannot find what it belongs to.",
       "VagrantMemoryPoint(7)", false},
      {Error::detach_memory_point(18446744073709551615u), 6, "Unable to detach memory point 18446744073709551615.",
       "DetachMemoryPoint(18446744073709551615)", false},
      {Error::parse_memory_point("cno x"), 7, "BUG: Unable to parse low-level memory point data from cno x.",
       "ParseMemoryPoint(\"cno x\")", false},
      {Error::path_to_mount_point("/a/\xff"), 8, "Unable to find mount-point for /a/\xEF\xBF\xBD.",
       "PathToMountPoint(\"/a/\\xff\")", false},
      {Error::bug_no_live_path("/p"), 9, "Requested path is not under a QUORV filesystem: `/p`.",
       "BugNoLivePath(\"/p\")", false},
      {Error::bug_inner_gone("/a", "/b"), 10, "BUG: Inner store (/a) disappeared for /b.",
       "BugInnerGone(\"/a\", \"/b\")", false},
      {Error::command_line(CommandLineError(CommandLineError::Kind::Usage, "ExtrasError", "bad \"x\"")), 11,
       "Command-line error: bad \"x\"",
       "CommandLine(CommandLineError { kind: ExtrasError, message: \"bad \\\"x\\\"\" })", true},
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)), 12,
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })", true},
      {Error::ffi(NulError(1, std::string("a\0b", 3))), 13,
       "FFI Nul error: nul byte found in provided data at position: 1", "Ffi(NulError(1, [97, 0, 98]))", true},
      {Error::any("x\ny"), 14, "TODO ANY ERROR: x\ny", "Any { m: \"x\\ny\" }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.index(), c.index);
    // The enumerators must keep the same order as the variants, so inserting one in only one place
    // fails here.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), c.index);
    // The debug form starts with the kind's name: cut at the first space or parenthesis,
    // "VagrantMemoryPoint(7)" gives "VagrantMemoryPoint" and "Any { m: ..." gives "Any".
    EXPECT_EQ(quorv::vey::error::kind_name(c.error.kind()), c.debug.substr(0, c.debug.find_first_of(" (")));
    EXPECT_STREQ(c.error.what(), c.display.c_str());
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source() != nullptr, c.has_source);
  }
}

TEST(Error, ReportShowsItsOutermostMessageAndItsSourceIsTheRoot) {
  std::exception_ptr chain;
  try {
    // throw_with_nested captures the exception being handled, so it has to be called inside the
    // inner handler.
    try {
      throw std::runtime_error("root cause");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer context"));
    }
  } catch (...) {
    // The pointer keeps the exception and its nested cause alive after the handler ends.
    chain = std::current_exception();
  }
  const Error e = Error::report(chain);
  EXPECT_EQ(e.index(), 15u);
  EXPECT_STREQ(e.what(), "Report error: outer context");
  // The outer message is already part of what(), so source() starts one level deeper and no
  // message appears twice.
  EXPECT_EQ(quorv::logger::error_chain(e.source()), std::vector<std::string>{"root cause"});
}

TEST(Error, RaiseAttachesThePayloadAsNestedCause) {
  // Raises the error and lists the messages of what was thrown, from the outermost to the
  // innermost.
  const auto caught = [](const Error& e) {
    try {
      e.raise();
    } catch (const Error&) {
      return quorv::logger::error_chain(std::current_exception());
    }
    // Reached only if raise() returns; the empty list then matches neither expectation.
    return std::vector<std::string>{};
  };
  EXPECT_EQ(caught(Error::quorv(runtime("builder: `store` must be initialized"))),
            (std::vector<std::string>{"QUORV error: builder: `store` must be initialized",
                                      "builder: `store` must be initialized"}));
  // This variant holds a number and no exception, so the chain consists of the error alone.
  EXPECT_EQ(caught(Error::vagrant_memory_point(3)),
            std::vector<std::string>{"Vagrant memory point 3, cannot find what it belongs to."});
}

}  // namespace
