// Handle, options and the ioctl queries, with the file system's side played by an ioctl stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lindra-utils/lib/lindra_internal.h"

namespace {

// Descriptor whose ioctls the stand-in answers; every other descriptor goes to the kernel.
int g_fake_fd = -1;
std::vector<uint64_t> g_checkpoints;  // existing checkpoint numbers, ascending
unsigned long g_last_cmd = 0;
// The request as the library sent it, copied before the reply overwrites v_nmembs.
lindra_argv g_last_argv{};
// Raw bytes of the last argument as they were on entry; the length comes from the size encoded in
// the command.
std::vector<unsigned char> g_last_arg;

// Records the request first and answers afterwards, so the tests can check both what was sent and
// how the reply is used. Checkpoint replies are built from g_checkpoints.
int fake_ioctl(unsigned long cmd, void* arg) {
  g_last_cmd = cmd;
  g_last_arg.assign(static_cast<unsigned char*>(arg), static_cast<unsigned char*>(arg) + _IOC_SIZE(cmd));
  if (cmd == LINDRA_IOCTL_GET_CPINFO) {
    auto* argv = static_cast<lindra_argv*>(arg);
    g_last_argv = *argv;
    auto* out = reinterpret_cast<lindra_cpinfo*>(static_cast<uintptr_t>(argv->v_base));
    uint32_t n = 0;
    // Returns the first v_nmembs numbers that are not below v_index. With 17, 18 and 40 stored,
    // index 19 and room for 8 give just 40 and a count of 1. The mode in v_flags has no influence.
    for (uint64_t cno : g_checkpoints) {
      if (n == argv->v_nmembs) break;
      if (cno < argv->v_index) continue;
      out[n] = lindra_cpinfo{};
      out[n].ci_cno = cno;
      ++n;
    }
    argv->v_nmembs = n;
    return 0;
  }
  if (cmd == LINDRA_IOCTL_GET_CPSTAT) {
    auto* st = static_cast<lindra_cpstat*>(arg);
    // The next number to be given out: one past the last checkpoint, or 1 when there are none.
    st->cs_cno = g_checkpoints.empty() ? 1 : g_checkpoints.back() + 1;
    st->cs_ncps = g_checkpoints.size();
    st->cs_nsss = 0;
    return 0;
  }
  if (cmd == LINDRA_IOCTL_SYNC) {
    *static_cast<uint64_t*>(arg) = 99;
    return 0;
  }
  // Other commands of this type succeed without a reply, so an error seen by a test on such a call
  // comes from the library itself.
  if (_IOC_TYPE(cmd) == 'n') return 0;
  errno = ENOTTY;
  return -1;
}

}  // namespace

// Calls from the library linked into this test land here first.
extern "C" int ioctl(int fd, unsigned long cmd, ...) noexcept {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // The second test keeps a descriptor of -1 from being answered while no fake mount exists.
  if (fd == g_fake_fd && g_fake_fd >= 0) return fake_ioctl(cmd, arg);
  // Goes straight to the system call, as calling ioctl here would enter this function again.
  return static_cast<int>(syscall(SYS_ioctl, fd, cmd, arg));
}

namespace {

// A handle whose mount descriptor is answered by fake_ioctl. It opens a real directory so that the
// number is valid and belongs to no other open file. There is no device descriptor and no super
// block.
struct FakeMount {
  struct lindra l {};
  FakeMount() {
    g_fake_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    l.n_iocfd = g_fake_fd;
    l.n_devfd = -1;
    l.n_mincno = 1;
  }
  ~FakeMount() {
    close(g_fake_fd);
    g_fake_fd = -1;
  }
};

TEST(LindraOpen, NeedsAnOpenFlag) {
  // The GCLK flag does not count as a way to open: alone it is refused just like 0.
  for (int flags : {0, LINDRA_OPEN_GCLK}) {
    errno = 0;
    EXPECT_EQ(lindra_open("/dev/null", nullptr, flags), nullptr);
    EXPECT_EQ(errno, EINVAL) << flags;
  }
}

TEST(LindraOpen, RawOpenOfANonDeviceFails) {
  // A regular file has no device size; the open cleans up and keeps the error.
  errno = 0;
  EXPECT_EQ(lindra_open("/proc/self/exe", nullptr, LINDRA_OPEN_RAW), nullptr);
  // Any error will do here; what matters is that the cleanup does not reset errno to 0.
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(lindra_open("/no/such/device", nullptr, LINDRA_OPEN_RAW), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(LindraQueries, WithoutDescriptorsFailWithEbadf) {
  struct lindra l {};
  l.n_iocfd = -1;
  l.n_devfd = -1;
  l.n_mincno = 1;
  lindra_cpinfo ci[1];
  lindra_cpstat cs{};
  lindra_sustat ss{};
  lindra_suinfo si[1];
  lindra_vinfo vi[1];
  lindra_bdesc bd[1];
  lindra_suinfo_update sup[1];
  lindra_cno_t cno;
  // The calls run in this order while the array is filled, so the loop below can only check
  // results; errno is checked on separate calls afterwards.
  long results[] = {
      lindra_get_cpinfo(&l, 1, LINDRA_CHECKPOINT, ci, 1),
      lindra_get_cpstat(&l, &cs),
      lindra_get_sustat(&l, &ss),
      lindra_get_suinfo(&l, 0, si, 1),
      lindra_get_vinfo(&l, vi, 1),
      lindra_get_bdescs(&l, bd, 1),
      lindra_set_suinfo(&l, sup, 1),
      lindra_sync(&l, &cno),
      lindra_change_cpmode(&l, 1, LINDRA_SNAPSHOT),
      lindra_delete_checkpoint(&l, 1),
      lindra_resize(&l, 1 << 20),
      lindra_set_alloc_range(&l, 0, 1),
      lindra_clean_segments(&l, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
  };
  for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i) {
    EXPECT_EQ(results[i], -1) << "call " << i;
  }
  errno = 0;
  EXPECT_EQ(lindra_get_cpstat(&l, &cs), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  // The failed query leaves the known minimum, 1, as the result, so a caller has to look at errno
  // to notice the failure.
  EXPECT_EQ(lindra_get_oldest_cno(&l), 1u);
  EXPECT_EQ(errno, EBADF);
}

TEST(LindraQueries, CheckpointNumberZeroIsInvalid) {
  FakeMount m;
  lindra_cpinfo ci[4];
  errno = 0;
  // fake_ioctl would not report EINVAL, so the error has to come from the library's own check.
  // Zero is refused in checkpoint mode only; snapshot mode accepts it as a start index.
  EXPECT_EQ(lindra_get_cpinfo(&m.l, 0, LINDRA_CHECKPOINT, ci, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(lindra_change_cpmode(&m.l, 0, LINDRA_SNAPSHOT), -1);
  EXPECT_EQ(errno, EINVAL);
  // With a minimum of 0 the oldest-checkpoint query starts from an invalid number and hands that 0
  // back.
  m.l.n_mincno = 0;
  errno = 0;
  EXPECT_EQ(lindra_get_oldest_cno(&m.l), 0u);
  EXPECT_EQ(errno, EINVAL);
}

TEST(LindraQueries, OldestCheckpointRaisesTheMinimum) {
  FakeMount m;
  g_checkpoints = {17, 18, 40};
  lindra_cpinfo ci[8];
  ASSERT_EQ(lindra_get_cpinfo(&m.l, 1, LINDRA_CHECKPOINT, ci, 8), 3);
  EXPECT_EQ(ci[0].ci_cno, 17u);
  // The query started at the minimum, 1, and the first checkpoint found was 17, so nothing older
  // exists and 17 becomes the new minimum.
  EXPECT_EQ(m.l.n_mincno, 17u);
  EXPECT_EQ(g_last_argv.v_size, sizeof(lindra_cpinfo));
  EXPECT_EQ(g_last_argv.v_flags, 0);
  // The room offered, 8, and not the 3 entries returned, because the request was copied before the
  // reply.
  EXPECT_EQ(g_last_argv.v_nmembs, 8u);

  // A later query from 5 starts at 17.
  ASSERT_EQ(lindra_get_cpinfo(&m.l, 5, LINDRA_CHECKPOINT, ci, 1), 1);
  EXPECT_EQ(g_last_argv.v_index, 17u);
  // A query that does not start at the minimum leaves it alone.
  ASSERT_EQ(lindra_get_cpinfo(&m.l, 19, LINDRA_CHECKPOINT, ci, 8), 1);
  EXPECT_EQ(m.l.n_mincno, 17u);

  // Snapshot mode passes the index and mode through.
  ASSERT_EQ(lindra_get_cpinfo(&m.l, 0, LINDRA_SNAPSHOT, ci, 2), 2);
  EXPECT_EQ(g_last_argv.v_index, 0u);
  EXPECT_EQ(g_last_argv.v_flags, LINDRA_SNAPSHOT);

  FakeMount fresh;
  g_checkpoints = {5, 6};
  EXPECT_EQ(lindra_get_oldest_cno(&fresh.l), 5u);
  // Asking for one entry is enough, since replies come in ascending order.
  EXPECT_EQ(g_last_argv.v_nmembs, 1u);
  g_checkpoints.clear();
  // With no checkpoint left to report, the minimum learnt before is kept.
  EXPECT_EQ(lindra_get_oldest_cno(&fresh.l), 5u);
}

TEST(LindraQueries, ArgumentRecords) {
  FakeMount m;
  ASSERT_EQ(lindra_change_cpmode(&m.l, 7, LINDRA_SNAPSHOT), 0);
  // The command word holds the argument size, 0x10 = 16 bytes, which is also how many bytes
  // fake_ioctl records.
  EXPECT_EQ(g_last_cmd, 0x40106e80u);
  // The checkpoint number 7 comes first, lowest byte first, and the mode 1 starts at byte 8. All
  // 16 bytes are compared, so a byte left unset in the record would show.
  const unsigned char cpmode[16] = {7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(g_last_arg, std::vector<unsigned char>(cpmode, cpmode + 16));

  ASSERT_EQ(lindra_set_alloc_range(&m.l, 0x10, 0x2000), 0);
  EXPECT_EQ(g_last_cmd, 0x40106e8cu);
  // The start 0x10 fills the first eight bytes and the end 0x2000 the last eight, where its 0x20
  // lands in the second byte.
  const unsigned char range[16] = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(g_last_arg, std::vector<unsigned char>(range, range + 16));

  lindra_cno_t cno = 0;
  ASSERT_EQ(lindra_sync(&m.l, &cno), 0);
  EXPECT_EQ(cno, 99u);

  // The arrays stay uninitialised because only their addresses, counts and element sizes are
  // checked.
  lindra_vdesc vd[2];
  lindra_period pd[3];
  uint64_t vb[4], sn[5];
  lindra_bdesc bd[6];
  // Five different counts make swapped arguments visible. The records must be in the order of the
  // call: vd, pd, vb, bd, sn.
  ASSERT_EQ(lindra_clean_segments(&m.l, vd, 2, pd, 3, vb, 4, bd, 6, sn, 5), 0);
  EXPECT_EQ(g_last_cmd, 0x40786e88u);
  // The size in the command word, 0x78 = 120 bytes, has to equal five records of 24 bytes.
  ASSERT_EQ(g_last_arg.size(), 5 * sizeof(lindra_argv));
  lindra_argv argv[5];
  std::memcpy(argv, g_last_arg.data(), sizeof(argv));
  const void* bases[5] = {vd, pd, vb, bd, sn};
  const uint32_t counts[5] = {2, 3, 4, 6, 5};
  const uint16_t sizes[5] = {64, 16, 8, 40, 8};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(argv[i].v_base, reinterpret_cast<uintptr_t>(bases[i])) << i;
    EXPECT_EQ(argv[i].v_nmembs, counts[i]) << i;
    EXPECT_EQ(argv[i].v_size, sizes[i]) << i;
    EXPECT_EQ(argv[i].v_index, 0u) << i;
  }
}

TEST(LindraSuperBlockValues, ReservedSegmentsAndBlockSize) {
  struct Case {
    uint32_t percentage;
    uint64_t nsegments;
    uint64_t expected;
  } cases[] = {{5, 100, 8}, {5, 1000, 50}, {0, 0, 8}, {10, 80, 8}, {10, 81, 9}, {100, 1000, 1000}};
  for (const auto& c : cases) {
    lindra_super_block sb{};
    sb.s_r_segments_percentage = c.percentage;
    sb.s_nsegments = c.nsegments;
    struct lindra l {};
    l.n_sb = &sb;
    EXPECT_EQ(lindra_get_reserved_segments(&l), c.expected) << c.percentage << "% of " << c.nsegments;
  }
  lindra_super_block sb{};
  struct lindra l {};
  l.n_sb = &sb;
  for (uint32_t log : {0u, 2u, 6u}) {
    sb.s_log_block_size = log;
    // The stored logarithm counts from 1024, so 2 gives 1 << 12 = 4096.
    EXPECT_EQ(lindra_get_block_size(&l), uint64_t{1} << (log + 10));
  }
}

// A handle opened on the mount only (no raw device) has no super block: every call that needs
// its geometry answers EINVAL instead of reading through a null pointer.
TEST(LindraSuperBlockValues, WithoutTheSuperBlockAreEinval) {
  FakeMount m;
  ASSERT_EQ(lindra_get_sb(&m.l), nullptr);
  char segment[64] = {};
  struct Case {
    const char* name;
    // One signature for all the calls lets plain lambdas fill the table; a call that needs no
    // segment ignores the second argument.
    long (*call)(struct lindra*, void*);
    long failed;
  } cases[] = {
      {"get_block_size", [](struct lindra* l, void*) { return long(lindra_get_block_size(l)); }, 0},
      {"get_reserved_segments", [](struct lindra* l, void*) { return long(lindra_get_reserved_segments(l)); }, 0},
      {"opt_set_mmap", [](struct lindra* l, void*) { return long(lindra_opt_set_mmap(l)); }, -1},
      {"get_segment_seqnum", [](struct lindra* l, void* s) { return long(lindra_get_segment_seqnum(l, s, 0)); }, 0},
      {"get_segment_seqnum 1", [](struct lindra* l, void* s) { return long(lindra_get_segment_seqnum(l, s, 1)); }, 0},
      {"psegment_init",
       [](struct lindra* l, void* s) {
         lindra_psegment pseg;
         // Filled with ones so that the end test passes only if init sets the fields itself and
         // does not rely on a zeroed iterator.
         std::memset(&pseg, 0xff, sizeof(pseg));
         lindra_psegment_init(&pseg, 0, s, 4, l);
         return long(lindra_psegment_is_end(&pseg) ? 0 : 1);
       },
       0},
  };
  for (const auto& c : cases) {
    // Reset for each case, or the EINVAL of the previous call would hide a missing one.
    errno = 0;
    EXPECT_EQ(c.call(&m.l, segment), c.failed) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
  EXPECT_FALSE(lindra_opt_test_mmap(&m.l));
  // A raw read needs the device as well as the geometry.
  void* seg = nullptr;
  errno = 0;
  EXPECT_EQ(lindra_get_segment(&m.l, 0, &seg), -1);
  // The caller's pointer stays untouched on failure.
  EXPECT_EQ(seg, nullptr);
}

}  // namespace

namespace {

TEST(LindraSemaphore, NamedAfterTheDeviceOrFile) {
  char tmpl[] = "/tmp/lindra-sem-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* path;
    int expected;
  } cases[] = {{tmpl, 0}, {"/tmp", 0}, {"/dev/null", -1}, {"/no/such/file", -1}};
  for (const auto& c : cases) {
    struct lindra l {};
    // The cast is needed only for the member's type. The string is not owned by the handle, and
    // nothing here frees it.
    l.n_dev = const_cast<char*>(c.path);
    errno = 0;
    EXPECT_EQ(lindra_open_sem(&l), c.expected) << c.path;
    if (c.expected == 0) {
      ASSERT_NE(l.n_sems[0], nullptr);
      struct stat st;
      ASSERT_EQ(stat(c.path, &st), 0);
      char name[251];
      // Builds the expected name from the device and inode numbers, so different paths to the same
      // file share one semaphore.
      snprintf(name, sizeof(name), "/lindra-cleaner-%llu-%llu", static_cast<unsigned long long>(st.st_dev),
               static_cast<unsigned long long>(st.st_ino));
      int value = -1;
      EXPECT_EQ(sem_getvalue(l.n_sems[0], &value), 0);
      // A new semaphore starts at 1, so the first taker gets it without waiting.
      EXPECT_EQ(value, 1);
      sem_close(l.n_sems[0]);
      // Succeeds only if a semaphore of exactly this name exists, which proves the naming, and it
      // also removes what the test created.
      EXPECT_EQ(sem_unlink(name), 0) << name;
    } else if (std::strcmp(c.path, "/dev/null") == 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  unlink(tmpl);
}

}  // namespace
