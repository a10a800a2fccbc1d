// The quorv program as a subprocess: argv in, standard output, standard error and exit status out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorv/src/vey/util/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::vey::util::Command;
using quorv::vey::util::Output;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// A PATH directory with external sub-commands.
class ExternalCommands : public ::testing::Test {
 protected:
  // Fills a fresh directory with one command for each way a start can go: a normal run, death by a
  // signal, a failed start, and a file that is not executable.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorv-dispatch-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ / "args.log";
    // Logs its arguments one per line and exits 3.
    script("quorv-frobnicate",
           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + log_.string() + "\"\nexit 3\n");
    // The shell kills itself with signal 9, which the table expects as status 128 + 9 = 137.
    script("quorv-selfkill", "#!/bin/sh\nkill -9 $$\n");
    // Its interpreter does not exist: the start fails with ENOENT.
    script("quorv-broken", "#!/nonexistent/interpreter\n");
    // Created without execute permission; the table expects the same answer for "plain" as for a
    // name that does not exist.
    std::ofstream(dir_ / "quorv-plain") << "not executable\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, closed before the permissions change and before anything runs the
  // script. Linux refuses to execute a file that is still open for writing.
  void script(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }

  // Runs the program with this fixture's directory first in PATH, so the word "frobnicate" leads
  // to the script quorv-frobnicate.
  Output quorv(const std::vector<std::string>& args) {
    return Command(QUORV_PROGRAM).args(args).env("PATH", dir_.string() + ":/usr/bin:/bin").output();
  }

  // Returns the arguments the script logged, one per line. A missing log and a run without
  // arguments both give an empty list, so callers need the exit status or the file's existence to
  // tell them apart.
  std::vector<std::string> logged_args() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  fs::path log_;
};

// One row of the table: the words after the program name, the expected status, and a matcher for
// each output stream. Both streams are checked in each row, so text on the wrong one fails.
struct Case {
  std::vector<std::string> args;
  int status;
  Matcher<std::string> out;
  Matcher<std::string> err;
};

// Shared by requests for help, where it must appear on standard output with status 0, and by a
// call without arguments, where it must appear on standard error with status 1.
const Matcher<std::string> kRootHelp =
    AllOf(StartsWith("quorv 1.0.8-rc4\n"), HasSubstr("USAGE:"), HasSubstr("Increase reporting verbosity"),
          HasSubstr("rectify       Rectify an attacked file system"),
          HasSubstr("storage       Configure QUORV backend-storage"));
const Matcher<std::string> kStorageHelp = AllOf(
    StartsWith("quorv-storage 1.0.8-rc4\nConfigure QUORV backend-storage\n"),
    HasSubstr("init    Initialize a new storage back-end"), HasSubstr("bind    Export a back-end store to front-end"));
// Usage errors begin with "error: " and mention --help; rows add the offending word where it
// matters.
const Matcher<std::string> kUsageError = AllOf(StartsWith("error: "), HasSubstr("--help"));

// Each row starts a new process, so the rows do not depend on each other. The last row expects
// status 1 and not the script's 3: an argument that is not UTF-8 is refused before
// quorv-frobnicate gets to exit.
TEST_F(ExternalCommands, CommandLineTable) {
  // Status 1 covers usage errors and most reported failures, 255 a failed storage init, 2 an
  // external command that could not be started. Numbers are tested at the edge:
  // 18446744073709551616 is 2^64 and a usage error, while 18446744073709551615 is accepted and the
  // run goes on to fail on the path. "-1" and "0x10" are refused too. After "--", the word "-x" is
  // a device and not an option.
  const std::vector<Case> cases = {
      // Help and version, of the root and of a sub-command.
      {{"--version"}, 0, Eq("quorv 1.0.8-rc4\n\n"), IsEmpty()},
      {{"-V"}, 0, Eq("quorv 1.0.8-rc4\n\n"), IsEmpty()},
      {{"storage", "init", "--version"}, 0, Eq("quorv 1.0.8-rc4\n\n"), IsEmpty()},
      {{"rectify", "/p", "now", "-V"}, 0, Eq("quorv 1.0.8-rc4\n\n"), IsEmpty()},
      {{"-h"}, 0, kRootHelp, IsEmpty()},
      {{"--help"},
       0,
       AllOf(StartsWith("quorv 1.0.8-rc4\n"), HasSubstr("    rectify\n            Rectify an attacked")),
       IsEmpty()},
      {{"storage", "init", "-h"},
       0,
       AllOf(StartsWith("quorv-storage-init 1.0.8-rc4\nInitialize a new storage back-end\n"),
             HasSubstr("<device>    device to initialize (e.g. /dev/sda1)\n"), Not(HasSubstr("destructive"))),
       IsEmpty()},
      {{"storage", "init", "--help"},
       0,
       HasSubstr("device to initialize (e.g. /dev/sda1)\n\n            This is a destructive operation."),
       IsEmpty()},
      {{"storage", "--help"},
       0,
       HasSubstr("Configure QUORV backend-storage.\n\nThe \"storage\" commands allow you set up the back end storage."),
       IsEmpty()},
      {{"filesystem", "mount", "-h"},
       0,
       AllOf(HasSubstr("-o <opts>..."), HasSubstr("--dac "), HasSubstr("--use-unstable"), HasSubstr("<mount-point>")),
       IsEmpty()},
      // A missing group or sub-command shows the help of the command that lacks it.
      {{}, 1, IsEmpty(), kRootHelp},
      {{"storage"}, 1, IsEmpty(), kStorageHelp},
      {{"-v", "storage"}, 1, IsEmpty(), kStorageHelp},
      {{"filesystem"}, 1, IsEmpty(), StartsWith("quorv-filesystem 1.0.8-rc4\nConfigure QUORV filesystem\n")},
      // Usage errors.
      {{"storage", "init", "--bogus", "/dev/x"}, 1, IsEmpty(), AllOf(kUsageError, HasSubstr("--bogus"))},
      {{"storage", "init"}, 1, IsEmpty(), AllOf(kUsageError, HasSubstr("device"))},
      {{"-x", "storage", "init", "/dev/x"}, 1, IsEmpty(), AllOf(kUsageError, HasSubstr("-x"))},
      {{"filesystem", "mount", "--dac", "src", "mnt"}, 1, IsEmpty(), AllOf(kUsageError, HasSubstr("--use-unstable"))},
      {{"filesystem", "mount", "-o", "a", "b", "c", "d"}, 1, IsEmpty(), kUsageError},
      {{"filesystem", "mkfs", "/dev/sdb", "-D", "logfs"}, 1, IsEmpty(), kUsageError},
      {{"rectify", "/p", "now", "-d", "-1"}, 1, IsEmpty(), AllOf(kUsageError, HasSubstr("-1"))},
      {{"rectify", "/p", "now", "-d", "18446744073709551616"}, 1, IsEmpty(), kUsageError},
      {{"rectify", "/p", "now", "-d", "0x10"}, 1, IsEmpty(), kUsageError},
      {{"rectify", "/p", "-a", "memory"}, 1, IsEmpty(), AllOf(kUsageError, HasSubstr("vorn-id"))},
      // Commands that only print.
      {{"filesystem", "umount", "/mnt/x"},
       0,
       IsEmpty(),
       Eq("running umount, with params: Umount { target: \"/mnt/x\" }\n")},
      {{"filesystem", "mkfs", "/dev/sdb", "-D", "flat-file"},
       0,
       IsEmpty(),
       Eq("Please use:\n\t quorv storage init \"/dev/sdb\"\nto initialize storage\n")},
      {{"filesystem", "mkfs", "/dev/sdb"}, 0, IsEmpty(), StartsWith("Please use:\n")},
      // Storage and mount failures; -v counts change nothing.
      {{"storage", "init", "/dev/x"},
       255,
       IsEmpty(),
       Eq("quorv: Unable to initialize /dev/x, maybe invalid device?\n")},
      {{"-v", "-v", "-vv", "storage", "init", "/dev/x"},
       255,
       IsEmpty(),
       Eq("quorv: Unable to initialize /dev/x, maybe invalid device?\n")},
      {{"storage", "init", "--", "-x"}, 255, IsEmpty(), Eq("quorv: Unable to initialize -x, maybe invalid device?\n")},
      {{"storage", "bind", "/dev/x", "/m"},
       1,
       IsEmpty(),
       StartsWith("exiting with : TODO ANY ERROR: Unable to make storage /dev/x available at /m\nExit Code: ")},
      {{"filesystem", "mount", "-o", "a", "b", "/nonexistent-i14/c"},
       1,
       IsEmpty(),
       Eq("exiting with : TODO ANY ERROR: QUORV: the mount point \"/nonexistent-i14/c\" does not exist or is not a "
          "directory\n")},
      {{"filesystem", "mount", "quorv:/", "/"}, 1, IsEmpty(), HasSubstr("names no directory of its own")},
      {{"rectify", "/nonexistent-i15/p", "now", "-d", "18446744073709551615", "-n"},
       1,
       IsEmpty(),
       Eq("exiting with : Report error: Unable to read the status of /nonexistent-i15/p\n")},
      {{"rectify", "/nonexistent-i15/p", "memory", "12x"}, 1, IsEmpty(), StartsWith("exiting with : TODO ANY ERROR: ")},
      {{"rectify", "/nonexistent-i15/p", "memory", "12"},
       1,
       IsEmpty(),
       Eq("exiting with : Report error: Unable to find the mount that holds \"/nonexistent-i15/p\"\n")},
      {{"rectify", "/p", "mark-pristine"}, 0, Eq("Marking current state of the file system as pristine.\n"), IsEmpty()},
      {{"rectify", "/p", "from"}, 0, IsEmpty(), IsEmpty()},
      // External sub-commands.
      {{"nosuch"}, 1, IsEmpty(), Eq("exiting with : quorv nosuch: unknown sub-command\n")},
      {{"plain"}, 1, IsEmpty(), Eq("exiting with : quorv plain: unknown sub-command\n")},
      {{"../bin/sh", "-c", "exit 0"}, 1, IsEmpty(), Eq("exiting with : quorv ../bin/sh: unknown sub-command\n")},
      {{"selfkill"}, 137, IsEmpty(), IsEmpty()},
      {{"broken", "x"}, 2, IsEmpty(), Eq("\n\t`broken` is not a QUORV or vey command\n\n")},
      {{"frobnicate", "\xff"}, 1, IsEmpty(), HasSubstr("UTF-8")},
  };
  for (const auto& c : cases) {
    // Joins the words into the command line that the trace prints, so a failure tells which row it
    // came from.
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("quorv" + shown);
    const Output r = quorv(c.args);
    // One number stands for both kinds of ending: the exit code, or 128 plus the signal for a
    // process that was killed.
    EXPECT_EQ(r.status.code_or_signal(), c.status);
    EXPECT_THAT(r.out, c.out);
    EXPECT_THAT(r.err, c.err);
  }
}

// Options before the external word belong to quorv; everything after it goes to the script
// untouched, even --help, -V or the name of a built-in command. For "-vv frobnicate --help -V
// storage" the log must hold the last three words.
TEST_F(ExternalCommands, ExternalCommandGetsTheWordsAfterItAndItsStatusIsPassedOn) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"frobnicate", "a", "b"}, {"a", "b"}},
      {{"-v", "frobnicate", "x"}, {"x"}},
      {{"-vv", "frobnicate", "--help", "-V", "storage"}, {"--help", "-V", "storage"}},
      {{"frobnicate"}, {}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args.size());
    // Removes the previous row's log; if the script did not run, old arguments could otherwise be
    // taken for new ones.
    fs::remove(log_);
    const Output r = quorv(args);
    // 3 is the script's own exit status, which also proves that it ran.
    EXPECT_EQ(r.status.code_or_signal(), 3);
    // A nonzero status from the script is passed on without a message from quorv.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(logged_args(), expected);
  }
}

// The same -h that reaches the script when it follows the word must be handled by quorv when it
// comes first.
TEST_F(ExternalCommands, HelpBeforeTheWordIsTheRootHelp) {
  const Output r = quorv({"-h", "frobnicate"});
  EXPECT_EQ(r.status.code_or_signal(), 0);
  EXPECT_THAT(r.out, kRootHelp);
  // Checks the file itself, since logged_args() would be empty for a script that ran without
  // arguments as well. The directory is new for each test, so no older log can exist.
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
