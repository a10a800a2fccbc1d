// quorv config kernel: the two make runs, with a fake make on PATH that logs its arguments, and the
// staged module Makefile on a machine without a kernel build tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorv/src/vey/util/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::vey::util::Command;
using quorv::vey::util::Output;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using MakeRun = std::vector<std::string>;

// Gives each test its own directory with a fake make, an empty directory to serve as a PATH
// without make, and the log from which runs() rebuilds the calls.
class KernelCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-16-kernel-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so `tmpl` holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "empty");
    log_ = dir_ / "make.log";
    // Logs each run (one argument a line, then "--"); the install run and the build run exit with the
    // statuses of FAKE_INSTALL_STATUS and FAKE_BUILD_STATUS.
    const fs::path make = dir_ / "bin/make";
    // printf repeats its format for each argument, which puts one on each line. The spaces around
    // $* let "install" match as a whole word even when it comes last. The stream is a temporary,
    // so the script is flushed and closed before its mode is set.
    std::ofstream(make) << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> \"" << log_.string()
                        << "\"\ncase \" $* \" in *\" install \"*) exit ${FAKE_INSTALL_STATUS:-0};; esac\n"
                           "exit ${FAKE_BUILD_STATUS:-0}\n";
    fs::permissions(make, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty `path` selects the default, where the fake make's directory comes first and so hides
  // a real make. The two statuses reach the fake make through the environment that quorv passes
  // on.
  Output quorv(const std::vector<std::string>& args, int build_status = 0, int install_status = 0,
               const std::string& path = "") {
    return Command(QUORV_PROGRAM)
        .args(args)
        .env("PATH", path.empty() ? (dir_ / "bin").string() + ":/usr/bin:/bin" : path)
        .env("QUORV_ROOT", "/opt/q")
        .env("FAKE_BUILD_STATUS", std::to_string(build_status))
        .env("FAKE_INSTALL_STATUS", std::to_string(install_status))
        .output();
  }

  // A log that does not exist cannot be opened and yields no runs, which is how a test sees that
  // make was never started.
  std::vector<MakeRun> runs() {
    std::vector<MakeRun> out;
    std::ifstream in(log_);
    MakeRun run;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.push_back(run);
        run.clear();
      } else {
        run.push_back(line);
      }
    }
    return out;
  }

  // Counts the processors this process may run on, not those installed: restricted to two, it
  // returns "2". The child inherits the same mask, so its -j value can be compared with this.
  static std::string processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return std::to_string(CPU_COUNT(&set));
  }

  fs::path dir_;
  fs::path log_;
};

// Both paths follow from the QUORV_ROOT set in quorv(). Nothing needs to exist there, because the
// fake make only logs its arguments.
const std::string kDir = "/opt/q/lib/lindra-kmod";
const std::string kMakefile = "/opt/q/lib/lindra-kmod/Makefile";

TEST_F(KernelCommand, BuildsThenInstalls) {
  const Output out = quorv({"config", "kernel"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.err, IsEmpty());
  // ElementsAre fixes both the number and the order of the runs; only the build run gets -j.
  EXPECT_THAT(runs(), ElementsAre(MakeRun{"-C", kDir, "-j", processors(), "-f", kMakefile},
                                  MakeRun{"-C", kDir, "-f", kMakefile, "install"}));
}

TEST_F(KernelCommand, KernelVersionGoesToBothRuns) {
  for (const char* flag : {"-k", "--kernel-version"}) {
    // The fake make appends to its log, so without this the second pass would find four runs
    // instead of two.
    fs::remove(log_);
    const Output out = quorv({"config", "kernel", flag, "5.15.0-91-generic+x_1"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_THAT(runs(),
                ElementsAre(MakeRun{"-C", kDir, "-j", processors(), "-f", kMakefile, "VERSION=5.15.0-91-generic+x_1"},
                            MakeRun{"-C", kDir, "-f", kMakefile, "VERSION=5.15.0-91-generic+x_1", "install"}));
  }
}

TEST_F(KernelCommand, FailuresOfEitherRun) {
  // The fake make's status 2 must not come through as quorv's own: either failing run ends in exit
  // code 1.
  Output out = quorv({"config", "kernel"}, 2, 0);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "exiting with : TODO ANY ERROR: Failed to compile kernel modules\n");
  EXPECT_EQ(runs().size(), 1u) << "no install after a failed build";

  fs::remove(log_);
  out = quorv({"config", "kernel", "-k", "5.15.0"}, 0, 2);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "exiting with : TODO ANY ERROR: Failed to install kernel modules\n");
  EXPECT_EQ(runs().size(), 2u);

  // With only an empty directory on PATH, make cannot be started at all, which is reported as an
  // I/O error and not as a failed compilation.
  out = quorv({"config", "kernel"}, 0, 0, (dir_ / "empty").string());
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("exiting with : I/O error: "));
}

TEST_F(KernelCommand, RefusesVersionsThatAreNotPlainWords) {
  for (const std::string version : {"$(shell id)", "5.15 install", "-n", "a=b", "5.15;id", "../x"}) {
    // Joined with "=" so that "-n" arrives as the value of the option and cannot be taken for an
    // option itself.
    const Output out = quorv({"config", "kernel", "--kernel-version=" + version});
    EXPECT_EQ(out.status.code, 1) << version;
    EXPECT_THAT(out.err, HasSubstr("Invalid kernel version")) << version;
  }
  // Checked once after the loop: the log collects over all versions, so a single make run for one
  // of them would show.
  EXPECT_THAT(runs(), IsEmpty());
}

// The staged Makefile, run by the staged quorv with the real make, for a kernel whose build tree is absent.
TEST(KernelStaged, StopsWithTheNoBuildTreeMessage) {
  const char* root = std::getenv("QUORV_ROOT");
  ASSERT_NE(root, nullptr);
  const std::string release = "0.0.0-quorv-16-none";
  // The test only means something when this release has no module directory on the machine.
  ASSERT_FALSE(fs::exists("/lib/modules/" + release));
  const Output out = Command(std::string(root) + "/bin/quorv").args({"config", "kernel", "-k", release}).output();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("no kernel build tree for kernel " + release));
  // The output of make comes first on the same stream, so only the end of the text can be compared
  // exactly.
  EXPECT_THAT(out.err, EndsWith("exiting with : TODO ANY ERROR: Failed to compile kernel modules\n"));
}

}  // namespace
