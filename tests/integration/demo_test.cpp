// scripts/demo run as a subprocess (its short corpus) against the staged tree: every attacked file is
// restored byte for byte, the files it did not attack are intact, and nothing stays mounted or attached.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "quorv/src/vey/util/process.hpp"

namespace fs = std::filesystem;
using quorv::vey::util::Command;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string stage() { return env_or("QUORV_ROOT", env_or("QUORV_BUILD_DIR", ".") + "/stage"); }
// The source tree from the environment, else from where this file was compiled.
std::string demo_script() {
  const std::string here = fs::path(__FILE__).parent_path().parent_path().parent_path().string();
  return env_or("QUORV_SOURCE_DIR", here) + "/scripts/demo";
}

bool mounted_below(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir + "/") != std::string::npos) return true;
  }
  return false;
}

// The first match of `pattern` in `text`; the test fails when there is none.
std::smatch find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << "no line matching " << pattern;
  return m;
}

class DemoScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the demo mounts FUSE file systems: needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    ASSERT_TRUE(fs::exists(stage() + "/bin/quorv-fs")) << "no staged tree at " << stage();
  }

  // The script bounds its own waits; timeout(1) is the last guard (TERM lets its EXIT trap unmount).
  static quorv::vey::util::Output run(const std::vector<std::string>& args) {
    Command cmd("timeout");
    cmd.args({"-k", "30", "600", demo_script()}).args(args);
    return cmd.output();
  }
};

TEST_F(DemoScript, ShortRunRestoresEveryAttackedFile) {
  const auto out = run({"--short", stage()});
  ASSERT_EQ(out.status.code_or_signal(), 0) << out.out << out.err;

  const auto work = find(out.out, "work directory: +(/tmp/quorv-demo\\.[A-Za-z0-9]+)\n");
  ASSERT_FALSE(work.empty());
  EXPECT_FALSE(fs::exists(work[1].str())) << "the work directory was left behind";
  EXPECT_FALSE(mounted_below(work[1].str())) << "something is still mounted below " << work[1];
  const auto loops = Command("losetup").arg("-a").output();
  EXPECT_EQ(loops.out.find(work[1].str()), std::string::npos) << "a loop device is still attached: " << loops.out;

  ASSERT_NE(out.out.find("== Summary"), std::string::npos) << out.out << out.err;
  const std::string summary = out.out.substr(out.out.find("== Summary"));
  const auto restored = find(summary, "restored: (\\d+) of (\\d+) attacked files\n");
  const auto intact = find(summary, "unattacked files intact: +(\\d+) of (\\d+)\n");
  ASSERT_FALSE(restored.empty());
  ASSERT_FALSE(intact.empty());
  EXPECT_GT(std::stoi(restored[2]), 0);
  EXPECT_EQ(restored[1], restored[2]) << out.out;
  EXPECT_EQ(intact[1], intact[2]) << out.out;
  EXPECT_NE(summary.find("mounts left:              0\n"), std::string::npos) << summary;
  EXPECT_NE(out.out.find("💣 dirty points: "), std::string::npos);
}

TEST_F(DemoScript, MissingStageFailsBeforeMounting) {
  const auto out = run({"--short", "/nonexistent/stage"});
  EXPECT_EQ(out.status.code_or_signal(), 1);
  EXPECT_NE(out.err.find("no staged install tree at /nonexistent/stage"), std::string::npos) << out.err;
  EXPECT_EQ(out.out.find("work directory:"), std::string::npos);
}

}  // namespace
