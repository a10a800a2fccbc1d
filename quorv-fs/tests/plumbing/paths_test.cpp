/*
 * Tests the path rules of InnerPaths: which mount paths are refused because they lead into the
 * hidden directory, which directories are derived from the store root, and how paths are cleaned.
 * The checks compare text and the tests create no directories. Paths are cleaned before they are
 * judged, so the refusal cases lean on the same lexical rules that the CleanPath test pins down.
 */
#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-fs/src/quorv/plumbing/settings.hpp"

namespace quorv::fs {
namespace {

InnerPaths paths_for(const std::string& root) {
  auto s = InnerSettingsBuilder{}.mount_point("/mnt/q").store(BackingStore::directory(root)).data_dir("/d").build();
  return InnerPaths::construct(s);
}

// The first component of the cleaned path is compared as a whole. "/docs/../.__.quorv./x" becomes
// "/.__.quorv./x" and is refused, while ".__.quorv.x" merely shares the prefix and the same name
// below /docs is ordinary user data.
TEST(ProtectInnerFs, RefusesExactlyTheHiddenRootEntry) {
  const auto p = paths_for("/srv/data");
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/.__.quorv.", false},
      {"/.__.quorv./.root/.quarantine/a", false},
      {".__.quorv./x", false},
      {"//.__.quorv.//x/", false},
      {"/./.__.quorv.", false},
      {"/docs/../.__.quorv./x", false},
      {"/../.__.quorv.", false},
      {"/.__.quorv.x", true},
      {"/docs/.__.quorv.", true},
      {"/docs/.__.quorv./y", true},
      {"/", true},
      {"/a/b", true},
      {std::string("/\xff\xfe/.__.quorv."), true},  // not UTF-8: cleaned as empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.allowed(c.path), c.allowed) << c.path;
    if (c.allowed) {
      // allowed() and protect_inner_fs() must agree on every row, one by its return value and the
      // other by throwing.
      EXPECT_NO_THROW(p.protect_inner_fs(c.path)) << c.path;
    } else {
      try {
        p.protect_inner_fs(c.path);
        ADD_FAILURE() << c.path << " was not refused";
      } catch (const QuorvFSException& e) {
        EXPECT_EQ(e.variant(), QuorvFSError::Access) << c.path;
        EXPECT_STREQ(e.what(), "Access Denied: Cannot access protected areas");
      }
    }
  }
}

// With the root "store" these paths begin with "store", so the rule for the hidden root entry does
// not catch them. They are refused by comparison with the derived directories instead. The metadir
// lies inside the basedir, so its more specific check has to come first to yield its own message.
TEST(ProtectInnerFs, RelativeStoreRootRefusesItsHiddenDirectories) {
  const auto p = paths_for("store");
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"/store/.__.quorv./.root/.meta/f", "IO Error: Cannot access files in metadir"},
      {"/store/.__.quorv./.root", "IO Error: Cannot access files in basedir"},
      {"/store/.__.quorv./.root/.workdir", "IO Error: Cannot access files in basedir"},
  };
  for (const auto& c : cases) {
    try {
      p.protect_inner_fs(c.path);
      ADD_FAILURE() << c.path << " was not refused";
    } catch (const QuorvFSException& e) {
      EXPECT_EQ(e.variant(), QuorvFSError::Io);
      EXPECT_STREQ(e.what(), c.message) << c.path;
    }
  }
  EXPECT_TRUE(p.allowed("/store/docs"));
}

TEST(InnerPaths, DerivedPathsAndMapping) {
  const auto p = paths_for("/srv/data");
  EXPECT_EQ(p.real_path("/a/b"), "/srv/data/a/b");
  EXPECT_EQ(p.real_path("a/b"), "/srv/data/a/b");
  // The root maps to the store root without a trailing slash.
  EXPECT_EQ(p.real_path("/"), "/srv/data");
  EXPECT_EQ(p.quarantine_path("/a/b"), "/srv/data/.__.quorv./.root/.quarantine/a/b");
  EXPECT_EQ(p.meta_db_path, "/d/meta/db");
  EXPECT_EQ(p.basedir, "/srv/data/.__.quorv./.root");
  EXPECT_EQ(p.workdir, "/srv/data/.__.quorv./.root/.workdir");
  EXPECT_EQ(p.metadir, "/srv/data/.__.quorv./.root/.meta");

  auto s = InnerSettingsBuilder{}
               .mount_point("/mnt")
               .store(BackingStore::new_(LindraStore{"/dev/sdb", "/var/run/quorv/by-source/sdb/inner"}))
               .build();
  const auto l = InnerPaths::construct(s);
  // For this kind of store the root is its mount point, and the device path plays no part in the
  // mapping.
  EXPECT_EQ(l.real_path("/x"), "/var/run/quorv/by-source/sdb/inner/x");
  EXPECT_EQ(l.quarantine_dir, "/var/run/quorv/by-source/sdb/inner/.__.quorv./.root/.quarantine");
}

// ".." at the top of an absolute path is dropped, but a relative path keeps it because its parent
// is unknown. A relative path that cancels out becomes "." and not an empty string.
TEST(CleanPath, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/..", "/"},
      {"../a", "../a"},    {"", "."},          {"a/..", "."},     {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path(in), out) << in;
}

TEST(BackingStore, DebugForm) {
  EXPECT_EQ(BackingStore::directory("/srv").debug(),
            "BackingStore { storage: Default(DefaultBackingStore { mount_point: \"/srv\" }) }");
  EXPECT_EQ(BackingStore::new_(LindraStore{"/dev/sdb", "/m"}).debug(),
            "BackingStore { storage: Lindra(LindraStore { dev_path: \"/dev/sdb\", mount_point: \"/m\" }) }");
}

}  // namespace
}  // namespace quorv::fs
