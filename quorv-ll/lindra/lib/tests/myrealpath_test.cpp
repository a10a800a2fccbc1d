// Path resolution: components, "." and "..", symbolic links, the component limit and the length limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorv-ll/lindra/lib/lindra_sb.h"

namespace fs = std::filesystem;

namespace {

class MyRealpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/myrealpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The canonical name of the temporary directory itself (/tmp may be a link).
    root_ = fs::canonical(tmpl);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Result of myrealpath, or "errno:<n>".
  static std::string resolve(const std::string& path, size_t maxlen = LINDRA_REALPATH_MAX) {
    std::vector<char> buf(maxlen + 16, '#');
    errno = 0;
    char* r = myrealpath(path.c_str(), buf.data(), maxlen);
    for (size_t i = maxlen; i < buf.size(); ++i) {
      EXPECT_EQ(buf[i], '#') << "wrote past maxlen at " << i;
    }
    if (r == nullptr) return "errno:" + std::to_string(errno);
    EXPECT_EQ(r, buf.data());
    return std::string(r);
  }

  fs::path root_;
  fs::path old_cwd_;
};

TEST_F(MyRealpathTest, ResolvesComponentsDotsAndSlashes) {
  fs::create_directories(root_ / "x/a");
  fs::create_directories(root_ / "x/b");
  fs::create_directories(root_ / "usr/lib");
  fs::current_path(root_ / "x");
  const std::string r = root_.string();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"a/../b", r + "/x/b"},
      {"./a/./", r + "/x/a"},
      {"/", "/"},
      {"/..", "/"},
      {"/../..//", "/"},
      {r + "/usr//lib/", r + "/usr/lib"},
      {r + "/x/a/../../usr/lib", r + "/usr/lib"},
      {"a/../missing/../b", "errno:" + std::to_string(ENOENT)},
      {"missing/../b", "errno:" + std::to_string(ENOENT)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.path), c.expected) << c.path;
  }
}

TEST_F(MyRealpathTest, FollowsSymbolicLinks) {
  fs::create_directories(root_ / "real/sub");
  fs::create_directories(root_ / "links");
  fs::create_directory_symlink(root_ / "real", root_ / "links/abs");  // absolute target
  fs::create_directory_symlink("../real/sub", root_ / "links/rel");   // relative target
  fs::create_directory_symlink("rel/..", root_ / "links/chain");      // link through a link
  fs::create_symlink("loop2", root_ / "links/loop1");
  fs::create_symlink("loop1", root_ / "links/loop2");
  const std::string r = root_.string();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {r + "/links/abs/sub", r + "/real/sub"},
      {r + "/links/rel", r + "/real/sub"},
      {r + "/links/rel/..", r + "/real"},
      {r + "/links/chain/sub", r + "/real/sub"},
      {r + "/links/loop1", "errno:" + std::to_string(ELOOP)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.path), c.expected) << c.path;
  }
}

TEST_F(MyRealpathTest, LimitsLookedUpComponents) {
  // The root directory holds some components already; count the rest from there.
  size_t base = 0;
  for (const auto& part : root_.relative_path()) {
    (void)part;
    ++base;
  }
  ASSERT_LT(base, 30u);
  fs::path p = root_;
  for (size_t i = base; i < 33; ++i) p /= "d";
  fs::create_directories(p);
  EXPECT_EQ(resolve(p.string()), p.string()) << "33 components resolve";
  fs::create_directory(p / "d");
  EXPECT_EQ(resolve((p / "d").string()), "errno:" + std::to_string(ELOOP)) << "34 plain components";
}

TEST_F(MyRealpathTest, RefusesResultsLongerThanTheBuffer) {
  const std::string r = root_.string();
  const size_t maxlen = r.size() + 10;  // room for r + "/" + 7 characters
  fs::create_directory(root_ / "abcdefg");
  EXPECT_EQ(resolve(r + "/abcdefg", maxlen), r + "/abcdefg");
  // One more character fails before the component is looked up (it does not exist).
  EXPECT_EQ(resolve(r + "/abcdefgh", maxlen), "errno:" + std::to_string(ENAMETOOLONG));
  // Relative paths start from a current directory that must fit as well.
  fs::current_path(root_);
  EXPECT_EQ(resolve("abcdefg", maxlen), r + "/abcdefg");
  EXPECT_EQ(resolve("abcdefgh", maxlen), "errno:" + std::to_string(ENAMETOOLONG));
}

TEST_F(MyRealpathTest, LongestLinkTargetStaysInBounds) {
  // 4095 bytes is the longest target the kernel stores; resolving it must fail cleanly.
  std::string target = "/" + std::string(4094, 'a');
  fs::path link = root_ / "long";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(resolve(link.string()).rfind("errno:", 0), 0u);
  fs::path path = link / "more";
  EXPECT_EQ(resolve(path.string()).rfind("errno:", 0), 0u);
}

}  // namespace
