/*
 * Tests how a request's credentials are weighed against the mode bits of a store object, when
 * mount options hand that decision to the kernel, how a /proc status text is parsed, and how store
 * lookups treat links. The first three tests pass plain values to free functions. The fixture
 * tests work on a real temporary directory holding one file of mode 0640, from which they build
 * the paths and the store object that a SecurityContext needs along with the options and a Caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/plumbing/settings.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"

namespace quorv::fs {
namespace {

// The first class that fits the caller decides: uid 1000 is the owner and gets rw, uid 1001
// reaches gid 100 through its extra groups and gets r, and the third caller gets the empty "other"
// bits. Uid 0 has no override here and is refused like that third caller.
TEST(ModeAllows, A0640FileAgainstFourCallers) {
  struct stat st {};
  st.st_mode = S_IFREG | 0640;
  st.st_uid = 1000;
  st.st_gid = 100;
  struct Case {
    Credentials cred;
    bool read, write;
  } cases[] = {
      {{1000, 100, {}}, true, true},
      {{1001, 1001, {100}}, true, false},
      {{1001, 101, {}}, false, false},
      {{0, 0, {}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_allows(st, c.cred, MAY_READ), c.read) << c.cred.uid;
    EXPECT_EQ(mode_allows(st, c.cred, MAY_WRITE), c.write) << c.cred.uid;
    // A combined mask needs all of its bits, so the group member who may read but not write is
    // refused.
    EXPECT_EQ(mode_allows(st, c.cred, MAY_READ | MAY_WRITE), c.read && c.write) << c.cred.uid;
  }
}

// Options are split at commas and compared as whole words. A substring search would wrongly accept
// the last two rows, where the word is the end of a path or of a longer option.
TEST(DefaultPermissions, WholeOptionWordsOnly) {
  struct Case {
    std::vector<std::string> options;
    bool expected;
  } cases[] = {
      {{"-o", "allow_other", "-o", "rw,default_permissions"}, true},
      {{"-o", "allow_other", "default_permissions"}, true},
      {{"-o", "allow_other"}, false},
      {{"-o", "allow_other", "-o", "fsname=quorv:/srv/default_permissions"}, false},
      {{"-o", "nodefault_permissions,ro"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_default_permissions(c.options), c.expected) << c.options.back();
}

TEST(ProcStatus, ParsesTheUsedLines) {
  // The four columns are real, effective, saved and filesystem id, so euid is the second (1001)
  // and fsuid the fourth (1003).
  auto st = ProcStatus::parse(
      "Name:\tcat\nUid:\t1000\t1001\t1002\t1003\nGid:\t100\t101\t102\t103\nGroups:\t4 24 100 \nVmRSS:\t1 kB\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->euid(), 1001u);
  EXPECT_EQ(st->fsuid(), 1003u);
  EXPECT_EQ(st->egid(), 101u);
  EXPECT_EQ(st->fsgid(), 103u);
  EXPECT_EQ(st->groups, (std::vector<gid_t>{4, 24, 100}));
  // A Uid line with too few columns and a missing Uid line both fail the whole parse.
  EXPECT_FALSE(ProcStatus::parse("Uid:\t1\t2\nGid:\t1\t1\t1\t1\n"));
  EXPECT_FALSE(ProcStatus::parse("Gid:\t1\t1\t1\t1\n"));
}

class SecurityContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorv-sec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::ofstream(root_ / "f") << "x";
    ASSERT_EQ(::chmod((root_ / "f").c_str(), 0640), 0);
    // Only root can give a file away. Otherwise it keeps the test user's ids, which is why the
    // ownership test skips itself.
    if (::geteuid() == 0) ASSERT_EQ(::chown((root_ / "f").c_str(), 1000, 100), 0);
    auto s = InnerSettingsBuilder{}.mount_point("/mnt").store(BackingStore::directory(root_)).build();
    paths_ = InnerPaths::construct(s);
    store_ = StoreFs(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  InnerPaths paths_;
  StoreFs store_;
};

TEST_F(SecurityContextTest, IsAllowedJudgesTheStoreObjectWithTheRequestCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::vector<std::string> options{"-o", "allow_other"};
  struct Case {
    std::uint32_t uid, gid;
    std::vector<gid_t> groups;
    bool read, write;
  } cases[] = {
      {1000, 100, {}, true, true},
      {1001, 1001, {100}, true, false},
      {1001, 101, {}, false, false},
      {0, 0, {}, false, false},
  };
  for (const auto& c : cases) {
    Caller caller{RequestInfo{1, c.uid, c.gid, static_cast<std::int32_t>(::getpid())}, c.groups};
    auto ctx = SecurityContext::new_(paths_, options, store_, caller);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->is_allowed("/f", MAY_READ), c.read) << c.uid;
    EXPECT_EQ(ctx->is_allowed("/f", MAY_WRITE), c.write) << c.uid;
    // A mask of 0 asks for no permission bit, so these refusals come from the hidden name and the
    // failed lookup, not from the mode.
    EXPECT_FALSE(ctx->is_allowed("/.__.quorv.", 0));
    EXPECT_FALSE(ctx->is_allowed("/missing", 0));
  }
}

TEST_F(SecurityContextTest, DefaultPermissionsLeavesTheDecisionToTheKernel) {
  const std::vector<std::string> options{"-o", "allow_other", "-o", "rw,default_permissions"};
  Caller caller{RequestInfo{1, 4242, 4242, static_cast<std::int32_t>(::getpid())}, {}};
  auto ctx = SecurityContext::new_(paths_, options, store_, caller);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->is_allowed("/f", MAY_READ | MAY_WRITE));
  // Even a missing object is allowed here, since the kernel judges instead. The hidden directory
  // below stays refused whatever the options say.
  EXPECT_TRUE(ctx->is_allowed("/missing", MAY_WRITE));
  EXPECT_FALSE(ctx->is_allowed("/.__.quorv./x", MAY_READ));
}

TEST_F(SecurityContextTest, RequesterLookupReadsProcOnlyWhenAsked) {
  const std::vector<std::string> options;
  Caller gone{RequestInfo{1, 0, 0, 0}, {}};
  auto r = SecurityContext::new_(paths_, options, store_, gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EPERM);

  pid_t child = ::fork();
  // _exit keeps the child from running the parent's exit handlers. The parent then reaps it,
  // because a zombie would still have its /proc entry.
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  Caller exited{RequestInfo{1, 0, 0, child}, {}};
  auto r2 = SecurityContext::new_(paths_, options, store_, exited);
  // Creating the context succeeds for a dead process because its status is read on the first call
  // of status(), which then reports EPERM. Only pid 0 is refused at creation.
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->debug().find("not read"), std::string::npos);
  ASSERT_FALSE(r2->status());
  EXPECT_EQ(r2->status().error(), EPERM);

  Caller self{RequestInfo{1, 0, 0, static_cast<std::int32_t>(::getpid())}, {}};
  auto r3 = SecurityContext::new_(paths_, options, store_, self);
  ASSERT_TRUE(r3);
  ASSERT_TRUE(r3->status());
  EXPECT_EQ(r3->status()->euid(), ::geteuid());
}

TEST_F(SecurityContextTest, StoreLookupsFollowNoLinkAndStayBeneathTheRoot) {
  std::filesystem::create_symlink("/", root_ / "up");
  std::filesystem::create_directory(root_ / "d");
  std::filesystem::create_symlink("..", root_ / "d" / "back");
  auto link = store_.lstat("/up");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  // A link in the middle of a path is refused even when it points back inside the root, as d/back
  // does. A link as the last part can be examined with lstat but not opened.
  const std::pair<const char*, int> refused[] = {
      {"/up/etc", ELOOP}, {"/d/back/f", ELOOP}, {"/../etc", EXDEV}, {"/d/..", EINVAL}};
  for (const auto& [path, err] : refused) {
    auto r = store_.lstat(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), err) << path;
  }
  auto opened = store_.open("/up", O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ELOOP);
}

}  // namespace
}  // namespace quorv::fs
