// The module's source tree as staged in lib/lindra-kmod, and its Makefile on a machine without a
// kernel build tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorv/src/vey/util/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::vey::util::Command;
using quorv::vey::util::Output;
using ::testing::EndsWith;
using ::testing::HasSubstr;

fs::path staged_tree() {
  const char* root = std::getenv("QUORV_ROOT");
  // Without QUORV_ROOT the path is relative and resolves against the working directory.
  return fs::path(root != nullptr ? root : "") / "lib/lindra-kmod";
}

TEST(ModuleTree, IsStaged) {
  for (const char* file : {"Makefile", "Kbuild", "fs/direct.c", "fs/direct.h", "fs/bmap.h", "fs/dat.h", "fs/alloc.h",
                           "fs/lindra.h", "fs/kernel.h"}) {
    EXPECT_TRUE(fs::is_regular_file(staged_tree() / file)) << file;
  }
}

// The last line make writes is the message, not a compiler error.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // Without a newline the whole text is the last line. For "a\nb\n\n" the loop drops both final
  // newlines and the result is "b".
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

TEST(ModuleTree, MakeWithoutKernelBuildTreeSaysSo) {
  // A release name that no installed kernel should have makes this test work even on a machine
  // with a build tree.
  const std::string absent = "0.0.0-lindra-17-none";
  for (const std::string target : {"", "install"}) {
    Command make("make");
    make.args({"-C", staged_tree().string(), "VERSION=" + absent});
    // The empty string stands for make's default goal, so it is left off instead of being passed
    // as an empty argument.
    if (!target.empty()) make.arg(target);
    const Output out = make.output();
    EXPECT_FALSE(out.status.success());
    EXPECT_THAT(last_line(out.err), HasSubstr("no kernel build tree for kernel " + absent)) << out.err;
  }
}

TEST(ModuleTree, MakeForTheRunningKernel) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // With a build tree, make would start a real build instead of printing the message. exists()
  // follows links, so a dangling build link counts as absent and the test still runs.
  if (fs::exists(fs::path("/lib/modules") / u.release / "build"))
    GTEST_SKIP() << "this machine has a kernel build tree";
  const Output out = Command("make").args({"-C", staged_tree().string()}).output();
  EXPECT_FALSE(out.status.success());
  EXPECT_THAT(last_line(out.err), HasSubstr(std::string("no kernel build tree for kernel ") + u.release)) << out.err;
}

}  // namespace
