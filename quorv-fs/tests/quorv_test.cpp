/*
 * Tests the QUORV builder and the values made from its result, such as mount arguments and display
 * text, followed by small conversions from system data. Those turn a stat record into FUSE
 * attributes, a clock time into a timespec, and error numbers or raw paths into readable text. The
 * tests work on values in memory, so the directories named here need not exist.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quorv-fs/src/quorv/ops/attr.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/plumbing/libc_wrappers.hpp"
#include "quorv-fs/src/quorv/quorv.hpp"

namespace quorv::fs {
namespace {

// Only the first missing field is reported, in the order mount_point, sysconf_dir, lib_dir, store,
// whatever order the setters were called in. The second row sets just the store and still gets the
// message for mount_point.
TEST(QUORVBuilder, RequiredFieldsInOrder) {
  const auto store = BackingStore::directory("/srv");
  struct Case {
    std::function<QUORV()> build;
    const char* message;
  } cases[] = {
      {[] { return QUORV::builder().build(); }, "`mount_point` must be initialized"},
      {[&] { return QUORV::builder().store(store).build(); }, "`mount_point` must be initialized"},
      {[&] { return QUORV::builder().mount_point("/m").store(store).build(); }, "`sysconf_dir` must be initialized"},
      {[&] { return QUORV::builder().mount_point("/m").sysconf_dir("/e").store(store).build(); },
       "`lib_dir` must be initialized"},
      {[] { return QUORV::builder().mount_point("/m").sysconf_dir("/e").lib_dir("/l").build(); },
       "`store` must be initialized"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << "built without " << c.message;
    } catch (const QUORVBuilderError& e) {
      EXPECT_EQ(e.kind(), QUORVBuilderError::Kind::UninitializedField);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_STREQ(QuorvFSException::from_builder(e).what(),
                   (std::string("QUORV configuration error: ") + c.message).c_str());
    }
  }
}

// Sets only the four required fields, so whatever else is read from the result is a default.
QUORV minimal() {
  return QUORV::builder()
      .mount_point("/m")
      .sysconf_dir("/e")
      .lib_dir("/l")
      .store(BackingStore::directory("/s"))
      .build();
}

TEST(QUORV, DefaultsAndMountArguments) {
  const auto q = minimal();
  EXPECT_EQ(q.data_dir, "/var/lib/quorv");
  EXPECT_EQ(q.workers, 0u);
  EXPECT_EQ(q.log_env_var, "QUORV_LOG");
  using V = std::vector<std::string>;
  // "-o allow_other" comes first in every row. A single option string gets its own "-o" in front,
  // while a list is appended exactly as given, so {"ro"} stays a bare word. Empty options add
  // nothing, just like absent ones.
  struct Case {
    std::optional<FSOpts> opts;
    V args;
  } cases[] = {
      {std::nullopt, {"-o", "allow_other"}},
      {FSOpts::empty(), {"-o", "allow_other"}},
      {FSOpts::single("ro,fsname=quorv:/dev/sdb"), {"-o", "allow_other", "-o", "ro,fsname=quorv:/dev/sdb"}},
      {FSOpts::multiple({"-o", "ro"}), {"-o", "allow_other", "-o", "ro"}},
      {FSOpts::multiple({"ro"}), {"-o", "allow_other", "ro"}},
  };
  for (const auto& c : cases) {
    auto b = QUORV::builder().mount_point("/m").sysconf_dir("/e").lib_dir("/l").store(BackingStore::directory("/s"));
    if (c.opts) b = std::move(b).opts(*c.opts);
    EXPECT_EQ(std::move(b).build().mount_args(), c.args);
  }
}

TEST(QUORV, DisplayText) {
  auto q = QUORV::builder()
               .mount_point("/mnt/q")
               .sysconf_dir("/etc/quorv")
               .lib_dir("/usr/lib/quorv")
               .data_dir("/var/lib/quorv/by-source/sdb/data")
               .store(BackingStore::directory("/s"))
               .workers(4)
               .build();
  EXPECT_EQ(q.display(),
            "vey QUORV filesystem version 1.0.8-rc4\n"
            "\n"
            "Mount point: /mnt/q\n"
            "Log level: INFO\n"
            "Log environment variable: QUORV_LOG\n"
            "Configuration files directory: /etc/quorv\n"
            "QUORV libdir: /usr/lib/quorv\n"
            "QUORV datadir: /var/lib/quorv/by-source/sdb/data\n"
            "Number of worker threads: 4\n"
            "\n");
}

TEST(StatToFuse, KindsPermissionsAndTimes) {
  struct stat st {};
  st.st_mode = S_IFSOCK | S_ISUID | S_ISVTX | 0751;
  // The link count is narrowed to 32 bits, so 2^32 + 3 becomes 3.
  st.st_nlink = (1ull << 32) + 3;
  st.st_uid = 1000;
  st.st_gid = 100;
  st.st_size = 150;
  // This is 1.5 seconds before the epoch: -2 seconds plus half a second forward. The negative
  // seconds must survive the conversion.
  st.st_mtim = {-2, 500000000};
  auto a = stat_to_fuse(st);
  EXPECT_EQ(a.kind, FileKind::Socket);
  // The permission field keeps the set-user-ID and sticky bits but not the file type, which goes
  // into kind.
  EXPECT_EQ(a.perm, S_ISUID | S_ISVTX | 0751);
  EXPECT_EQ(a.nlink, 3u);
  EXPECT_EQ(a.size, 150u);
  EXPECT_EQ(a.mtime.tv_sec, -2);
  EXPECT_EQ(a.crtime.tv_sec, 0);
  const std::pair<mode_t, FileKind> kinds[] = {{S_IFIFO, FileKind::NamedPipe},   {S_IFCHR, FileKind::CharDevice},
                                               {S_IFDIR, FileKind::Directory},   {S_IFBLK, FileKind::BlockDevice},
                                               {S_IFREG, FileKind::RegularFile}, {S_IFLNK, FileKind::Symlink}};
  for (const auto& [mode, kind] : kinds) {
    st.st_mode = mode | 0644;
    EXPECT_EQ(stat_to_fuse(st).kind, kind);
    // kind_mode is the inverse of the kind conversion, returning the type bits without
    // permissions.
    EXPECT_EQ(kind_mode(kind), mode);
  }
}

TEST(ToTimespec, NegativeTimesKeepNanosecondsPositive) {
  using namespace std::chrono;
  auto t = to_timespec(system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(-1500))));
  // The seconds are rounded down, so -1500 ms is -2 s plus 500000000 ns. Rounding toward zero
  // would leave -1 s and a negative nanosecond part, which a timespec does not allow.
  EXPECT_EQ(t.tv_sec, -2);
  EXPECT_EQ(t.tv_nsec, 500000000);
  auto u = to_timespec(system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(1500))));
  EXPECT_EQ(u.tv_sec, 1);
  EXPECT_EQ(u.tv_nsec, 500000000);
}

TEST(ErrorText, OsErrorAndDebugQuoting) {
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
  // Quotes, backslashes and newlines are escaped. Valid UTF-8 passes unchanged, while a byte that
  // is not part of any valid sequence is written as \xFF.
  EXPECT_EQ(quote_debug("/a \"b\"\\c\n"), "\"/a \\\"b\\\"\\\\c\\n\"");
  EXPECT_EQ(quote_debug("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote_debug("\xff"), "\"\\xFF\"");
}

}  // namespace
}  // namespace quorv::fs
