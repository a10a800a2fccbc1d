/*
 * Checks the permission rules as plain functions over a struct stat and a Caller, without touching
 * a file system. The helpers build both inputs by hand, and the tests compare the errno value,
 * mask or set of bits that comes back, with 0 for an allowed operation. Supplementary groups are
 * the one input that can fail to load, so several cases check when a rule needs them and what it
 * answers when they cannot be read.
 */
#include "quorv-fs/src/quorv/ops/dac.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace quorv::fs::dac {
namespace {

// Everything but mode, owner and group stays zero, so a result can depend on these three alone.
// The mode has to include the file type, since several rules treat directories and links
// differently.
struct stat attrs(mode_t mode, uid_t uid, gid_t gid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  return st;
}

// groups_known marks the list as already loaded, so the outcome rests on the groups given here and
// not on a real process.
Caller caller(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  Caller c{RequestInfo{1, uid, gid, 1}, std::move(groups)};
  c.groups_known = true;
  return c;
}

// A caller whose supplementary groups cannot be read (its process is gone).
Caller unreadable_groups(uid_t uid, gid_t gid) {
  Caller c = caller(uid, gid);
  c.groups_error = EPERM;
  return c;
}

TEST(Permission, OwnerGroupOtherAndThePrivilegedCaller) {
  const auto reg = [](mode_t m) { return attrs(S_IFREG | m, 1000, 100); };
  const auto dir = [](mode_t m) { return attrs(S_IFDIR | m, 1000, 100); };
  // The objects belong to uid 1000 and gid 100. The owner is deliberately outside that group,
  // member has it as a supplementary group and primary as its own gid, so each way of matching is
  // tested apart from the others.
  const Caller owner = caller(1000, 1000), member = caller(1001, 1001, {100}), primary = caller(1001, 100),
               other = caller(1002, 1002), root = caller(0, 0);
  struct Case {
    struct stat st;
    const Caller* who;
    int mask;
    int expected;
  } cases[] = {
      {reg(0640), &owner, MAY_READ | MAY_WRITE, 0},
      {reg(0640), &member, MAY_READ, 0},
      {reg(0640), &member, MAY_WRITE, EACCES},
      {reg(0640), &primary, MAY_READ, 0},
      {reg(0640), &other, MAY_READ, EACCES},
      // The owner is judged by the owner bits alone, a group member by the group bits alone.
      {reg(0066), &owner, MAY_READ, EACCES},
      {reg(0604), &member, MAY_READ, EACCES},
      {reg(0604), &other, MAY_READ, 0},
      {reg(0000), &owner, 0, 0},
      // Privilege passes everything but execute of a file without any execute bit.
      {reg(0000), &root, MAY_READ | MAY_WRITE, 0},
      {reg(0644), &root, MAY_EXEC, EACCES},
      {reg(0001), &root, MAY_EXEC, 0},
      {dir(0000), &root, MAY_READ | MAY_WRITE | MAY_EXEC, 0},
      {dir(0700), &other, MAY_EXEC, EACCES},
      {dir(0711), &other, MAY_EXEC, 0},
      {dir(0711), &other, MAY_READ, EACCES},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission(c.st, *c.who, c.mask), c.expected)
        << std::oct << c.st.st_mode << " uid " << std::dec << c.who->info.uid << " mask " << c.mask;
  }
}

TEST(Permission, SupplementaryGroupsAreReadOnlyWhenTheyDecide) {
  const Caller c = unreadable_groups(1001, 1001);
  // Group and other bits agree, or the file is the caller's, or its group is the caller's own: no read.
  EXPECT_EQ(permission(attrs(S_IFREG | 0644, 1000, 100), c, MAY_READ), 0);
  EXPECT_EQ(permission(attrs(S_IFREG | 0600, 1001, 100), c, MAY_READ), 0);
  // The caller's own gid matches, so the group bits of 0604, which are 0, settle it as a plain
  // EACCES. Below, where membership stays unknown, the error from reading the groups comes back
  // instead.
  EXPECT_EQ(permission(attrs(S_IFREG | 0604, 1000, 1001), c, MAY_READ), EACCES);
  // Otherwise the decision fails closed: other bits that grant more than the group's do not let it through.
  EXPECT_EQ(permission(attrs(S_IFREG | 0604, 1000, 100), c, MAY_READ), EPERM);
}

TEST(OpenMask, AccessModeTruncationAndExecution) {
  EXPECT_EQ(open_mask(O_RDONLY), MAY_READ);
  EXPECT_EQ(open_mask(O_WRONLY), MAY_WRITE);
  EXPECT_EQ(open_mask(O_RDWR), MAY_READ | MAY_WRITE);
  // Both access bits set at once is not one of the three usual modes; it is judged as strictly as
  // O_RDWR.
  EXPECT_EQ(open_mask(O_ACCMODE), MAY_READ | MAY_WRITE);
  // Truncation changes the file, so it asks for write permission even on a read-only open.
  EXPECT_EQ(open_mask(O_RDONLY | O_TRUNC), MAY_READ | MAY_WRITE);
  // The 040 bit makes this an execute check that replaces the read check. A program with execute
  // but no read permission can thus still be run.
  EXPECT_EQ(open_mask(O_RDONLY | 040), MAY_EXEC);
}

// The result is the set of bits to clear, not the new mode. Set-user-ID goes even when the owner
// writes. Set-group-ID goes if the group may execute; otherwise it depends on whether the caller
// is in the file's group.
TEST(Rules, SetIdBitsAWriteClears) {
  struct Case {
    mode_t mode;
    Caller who;
    mode_t killed;
  } cases[] = {
      {S_IFREG | 04755, caller(1000, 1000), S_ISUID},
      {S_IFREG | 02775, caller(1000, 1000), S_ISGID},  // group-executable: for everybody
      {S_IFREG | 06775, caller(1001, 1001), S_ISUID | S_ISGID},
      {S_IFREG | 02664, caller(1000, 100), 0},          // the file's group: kept
      {S_IFREG | 02664, caller(1000, 1000, {100}), 0},  // a supplementary group counts as well
      {S_IFREG | 02664, caller(1000, 1000), S_ISGID},   // not in it: cleared
      {S_IFREG | 0755, caller(1000, 1000), 0},
      {S_IFDIR | 06775, caller(1000, 1000), 0},  // only regular files
  };
  for (const auto& c : cases) {
    auto killed = setid_bits_killed(attrs(c.mode, 1000, 100), c.who);
    ASSERT_TRUE(killed) << std::oct << c.mode;
    EXPECT_EQ(*killed, c.killed) << std::oct << c.mode;
  }
  // For 02664 the group membership decides, and it cannot be read here, so there is no answer at
  // all. A caller must handle the empty result apart from "no bits to clear".
  EXPECT_FALSE(setid_bits_killed(attrs(S_IFREG | 02664, 1000, 100), unreadable_groups(1000, 1000)));
}

TEST(Rules, StickyDirectoriesHardLinksAndOwnerOperations) {
  const struct stat sticky = attrs(S_IFDIR | 01777, 0, 0);
  const struct stat theirs = attrs(S_IFREG | 0666, 1000, 1000);
  // In a sticky directory the owner of the file may delete it although the directory is root's;
  // write permission on the directory alone is not enough for uid 1001.
  EXPECT_EQ(may_delete(sticky, theirs, caller(1000, 1000)), 0);
  EXPECT_EQ(may_delete(sticky, theirs, caller(1001, 1001)), EPERM);
  EXPECT_EQ(may_delete(sticky, theirs, caller(0, 0)), 0);
  // Without write permission on the directory the answer is EACCES; EPERM is kept for the sticky
  // rule.
  EXPECT_EQ(may_delete(attrs(S_IFDIR | 0755, 1000, 1000), theirs, caller(1001, 1001)), EACCES);

  // With the last argument true, linking someone else's file takes read and write access to it,
  // and a set-user-ID file is refused even at 0666. With false the same 0600 file passes.
  EXPECT_EQ(may_link_source(attrs(S_IFREG | 0600, 0, 0), caller(1001, 1001), true), EPERM);
  EXPECT_EQ(may_link_source(attrs(S_IFREG | 0666, 0, 0), caller(1001, 1001), true), 0);
  EXPECT_EQ(may_link_source(attrs(S_IFREG | 04666, 0, 0), caller(1001, 1001), true), EPERM);
  EXPECT_EQ(may_link_source(attrs(S_IFREG | 0600, 0, 0), caller(1001, 1001), false), 0);

  // The mode is passed by reference and may be changed: a caller outside the file's group 2000
  // succeeds but loses the set-group-ID bit, 02755 becoming 0755. Apply the variable afterwards,
  // not the value first asked for.
  mode_t mode = 02755;
  EXPECT_EQ(may_chmod(attrs(S_IFREG | 0644, 1000, 2000), caller(1000, 1000), mode), 0);
  EXPECT_EQ(mode, 0755u);
  mode = 02755;
  EXPECT_EQ(may_chmod(attrs(S_IFREG | 0644, 1000, 2000), caller(1000, 1000, {2000}), mode), 0);
  EXPECT_EQ(mode, 02755u);
  mode = 0600;
  EXPECT_EQ(may_chmod(attrs(S_IFREG | 0666, 1000, 1000), caller(1001, 1001), mode), EPERM);
  // After a write by a non-owner the kernel asks to clear the set-ID bits in its name.
  mode = 0777 | S_ISGID;
  EXPECT_EQ(may_chmod(attrs(S_IFREG | 06777, 1000, 1000), caller(1001, 1001), mode), EPERM);
  // Allowed for a non-owner because both set-ID bits go and the permission bits stay 0777. Keeping
  // one of the two, as above, is refused.
  mode = 0777;
  EXPECT_EQ(may_chmod(attrs(S_IFREG | 06777, 1000, 1000), caller(1001, 1001), mode), 0);
  // The same kind of request on a 0755 file fails: others have no write permission there, so this
  // caller cannot have made the write that would justify it.
  mode = 0755;
  EXPECT_EQ(may_chmod(attrs(S_IFREG | 06755, 1000, 1000), caller(1001, 1001), mode), EPERM);

  const struct stat mine = attrs(S_IFREG | 0644, 1000, 1000);
  // An empty id means that this half stays unchanged. The owner may pass the file to a group it
  // belongs to, and may name itself as owner again, but only root gives a file away.
  EXPECT_EQ(may_chown(mine, caller(1000, 1000, {2000}), std::nullopt, 2000), 0);
  EXPECT_EQ(may_chown(mine, caller(1000, 1000), std::nullopt, 2000), EPERM);
  EXPECT_EQ(may_chown(mine, caller(1000, 1000), 1000, std::nullopt), 0);
  EXPECT_EQ(may_chown(mine, caller(1000, 1000), 1001, std::nullopt), EPERM);
  EXPECT_EQ(may_chown(mine, caller(1001, 1001), 1000, std::nullopt), EPERM);
  EXPECT_EQ(may_chown(mine, caller(0, 0), 1001, 1001), 0);

  const struct stat shared = attrs(S_IFREG | 0666, 1000, 1000);
  // On a 0666 file write permission is enough for this combination of flags, while the opposite
  // one needs more than that. On a 0644 file the same first combination ends in EACCES.
  EXPECT_EQ(may_utimes(shared, caller(1001, 1001), false, true), 0);
  EXPECT_EQ(may_utimes(shared, caller(1001, 1001), true, false), EPERM);
  EXPECT_EQ(may_utimes(mine, caller(1001, 1001), false, true), EACCES);
}

TEST(Rules, ExtendedAttributeNamespaces) {
  const struct stat file = attrs(S_IFREG | 0600, 0, 0);
  const struct stat link = attrs(S_IFLNK | 0777, 1000, 1000);
  const struct stat sticky = attrs(S_IFDIR | 01777, 0, 0);
  const Caller user = caller(1000, 1000), root = caller(0, 0);
  // Each namespace has its own refusal. For user attributes a link reports ENODATA on read and
  // EPERM on write whatever its mode, and a sticky directory takes writes from its owner. Trusted
  // ones look absent to ordinary callers. Security ones can be read even on a 0600 file of root.
  struct Case {
    const struct stat* st;
    const Caller* who;
    const char* name;
    int mask;
    int expected;
  } cases[] = {
      {&file, &user, "user.a", MAY_READ, EACCES},    {&file, &user, "user.a", MAY_WRITE, EACCES},
      {&file, &root, "user.a", MAY_WRITE, 0},        {&link, &user, "user.a", MAY_WRITE, EPERM},
      {&link, &user, "user.a", MAY_READ, ENODATA},   {&sticky, &user, "user.a", MAY_WRITE, EPERM},
      {&sticky, &user, "user.a", MAY_READ, 0},       {&file, &user, "trusted.a", MAY_READ, ENODATA},
      {&file, &user, "trusted.a", MAY_WRITE, EPERM}, {&file, &root, "trusted.a", MAY_WRITE, 0},
      {&file, &user, "security.a", MAY_READ, 0},     {&file, &user, "security.a", MAY_WRITE, EPERM},
      {&file, &user, "system.a", MAY_WRITE, EPERM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_xattr(*c.st, *c.who, c.name, c.mask), c.expected)
        << c.name << " mask " << c.mask << " uid " << c.who->info.uid;
  }
}

}  // namespace
}  // namespace quorv::fs::dac
