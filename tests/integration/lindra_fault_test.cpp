// lindrad under faults: a full disk, failing object creation and writes, a failing checkpoint, and
// kill -9 at awkward moments. After each the file system mounts again with what was acknowledged,
// every checkpoint mounts as it was, and no object is left that nothing names. Damaged stored data is
// reported and never served. The data root is a small tmpfs of this test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lindra-userspace/src/store.hpp"
#include "lindra-utils/lib/lindra.h"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/lindra_tree.hpp"

namespace {

using quorv::test::LindraDevice;
using quorv::test::picture_of;
using quorv::test::TreePicture;
using Clock = std::chrono::steady_clock;

// The data root on a 16 MiB tmpfs, and the file through which the tests switch faults on in lindrad.
class SmallDisk : public ::testing::Environment {
 public:
  // Order matters here: the data root has to be set, and the faults file has to exist and be
  // exported, before a test body creates its LindraDevice. A failed ASSERT leaves the remaining
  // steps undone.
  void SetUp() override {
    char tmpl[] = "/tmp/lindra18-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The 16 MiB limit lets the tests reach a real ENOSPC after a few writes without touching the
    // machine's own disks. Mounting needs the privilege to do so.
    ASSERT_EQ(::mount("lindra18-tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    quorv::test::set_lindra_data_root(dir_);
    // The faults file lies beside the mount point and not inside it, so faults can still be set
    // and cleared while the tmpfs is full.
    faults_ = dir_ + ".faults";
    std::ofstream(faults_).flush();
    ::setenv("LINDRAD_FAULTS", faults_.c_str(), 1);
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even while something still has files open on it.
    // The rmdir after it needs the directory to be a mount point no longer.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
    ::unlink(faults_.c_str());
  }
  static const std::string& faults() { return faults_; }
  static const std::string& root() { return dir_; }

 private:
  static inline std::string dir_;
  static inline std::string faults_;
  bool mounted_ = false;
};

// The initializer runs before main, which registers the environment in time for its SetUp to
// precede the first test. GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const small_disk = ::testing::AddGlobalTestEnvironment(new SmallDisk);

// Truncating means a new fault replaces the one before, so at most one is active. The temporary
// stream is closed at the end of the statement, hence the line is in the file before the caller's
// next request.
void set_fault(const std::string& line) { std::ofstream(SmallDisk::faults(), std::ios::trunc) << line << "\n"; }
void clear_faults() { std::ofstream(SmallDisk::faults(), std::ios::trunc).flush(); }

// Bytes depend on both seed and offset: for seed 1 they start 7, 138, 18 (269 % 251). As 251 is
// prime, two seeds that differ modulo 251 give different bytes at every offset, so swapped or
// shifted data cannot pass as the expected data.
std::string pattern(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 7 + i * 131 + i / 4096) % 251);
  return s;
}

// The stream is closed before its state is checked, because a write error may show only when the
// buffer is flushed. A failed ASSERT leaves only this function; callers that must stop as well
// wrap the call in ASSERT_NO_FATAL_FAILURE.
void put(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so comparisons
// should be made against content known not to be empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the checkpoint number, or 0 when the ioctl fails, with errno kept across the close so
// that the caller can still print it.
std::uint64_t sync_fs(const std::string& live) {
  int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  std::uint64_t cno = 0;
  int rc = ::ioctl(fd, LINDRA_IOCTL_SYNC, &cno);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc == 0 ? cno : 0;
}

// Object file names are read as hexadecimal numbers to make them comparable with the ids from
// named_objects.
std::set<std::uint64_t> object_files(const LindraDevice& dev) {
  std::set<std::uint64_t> ids;
  for (const auto& e : std::filesystem::directory_iterator(dev.data_dir() + "/objects"))
    ids.insert(std::stoull(e.path().filename().string(), nullptr, 16));
  return ids;
}

// The answer comes from a Store opened in the test process on the data directory, not from a
// request to the running daemon.
std::set<std::uint64_t> named_objects(const LindraDevice& dev) {
  quorv::lindrad::Store store(dev.data_dir(), true);
  return store.named_objects();
}

// Kills the daemon serving live (if it has not died already) and waits until it is gone.
void kill_daemon(const std::string& live) {
  pid_t pid = LindraDevice::daemon_pid(live);
  // Passing 0 or a negative pid to kill would signal a whole process group or more, so the
  // function stops here when there is no daemon.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // Signal 0 only probes whether the process exists. The deadline keeps a process that lingers
  // from hanging the test; after it the function returns without reporting anything.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (::kill(pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// What a case leaves to check.
struct Outcome {
  // If this stays empty, the comparison after mounting again is skipped.
  TreePicture live;     // what the live tree must hold after mounting again
  bool killed = false;  // the daemon died: mount again on the same (dead) directory
};

struct World {
  LindraDevice& dev;
  std::string live;
  // Keyed by checkpoint number. Each entry added here must still be listed at the end and must
  // mount with exactly this picture.
  std::map<std::uint64_t, TreePicture> checkpoints;  // what each checkpoint must hold
};

struct FaultCase {
  const char* name;
  // An ASSERT inside the function ends only that function; the test body looks for the failure
  // afterwards.
  std::function<void(World&, Outcome&)> run;
};

// Each row runs on its own fresh device, which already holds /a (3000 bytes), /b (1.5 MiB) and two
// recorded checkpoints. The row number is the test parameter.
const FaultCase kCases[] = {
    {"data write on a full disk fails and changes nothing",
     [](World& w, Outcome& o) {
       const std::string before = slurp(w.live + "/a");
       int big = ::open((w.live + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       ASSERT_GE(big, 0);
       // Steps of 1 MiB use up most of the space quickly, then steps of 4 KiB take what is left,
       // until even a small write fails. The bound of 20000 is far above what fits: at 4 KiB it
       // would be about 78 MiB on a 16 MiB disk.
       for (std::size_t step : {std::size_t{1} << 20, std::size_t{4096}}) {
         const std::string data = pattern(step, 9);
         int err = 0;
         for (int i = 0; i < 20000 && err == 0; ++i)
           if (::write(big, data.data(), data.size()) < 0) err = errno;
         EXPECT_EQ(err, ENOSPC);
       }
       // The records area at the root still writes, into the reserve.
       ASSERT_EQ(::mkdir((w.live + "/.__.quorv.").c_str(), 0700), 0) << std::strerror(errno);
       ASSERT_NO_FATAL_FAILURE(put(w.live + "/.__.quorv./record", pattern(64 << 10, 7)));
       EXPECT_TRUE(slurp(w.live + "/.__.quorv./record") == pattern(64 << 10, 7));
       ::close(big);
       // A write far past the end of a small file (dd seek=512 conv=notrunc).
       int fd = ::open((w.live + "/a").c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       const std::string block = pattern(4096, 5);
       // The offset is 2 MiB into a 3000-byte file. Had the failed write extended the file, the
       // comparison of the whole content below would show it.
       EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 512 * 4096), -1);
       EXPECT_EQ(errno, ENOSPC);
       ::close(fd);
       EXPECT_TRUE(slurp(w.live + "/a") == before);
       // Removing the big file gives space back for the mount and the writes that follow, and the
       // picture is taken only afterwards.
       ASSERT_EQ(::unlink((w.live + "/big").c_str()), 0);
       o.live = picture_of(w.live);
     }},
    {"object creation fails (EMFILE) and changes nothing",
     [](World& w, Outcome& o) {
       const std::string before = slurp(w.live + "/b");
       set_fault("object-create EMFILE");
       int fd = ::open((w.live + "/b").c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       const std::string block = pattern(4096, 6);
       // With /b at 1.5 MiB, offset 3 MiB lies past its end while offset 100 lies in data that a
       // checkpoint holds. Both must fail with EMFILE, so overwriting checkpointed data needs a
       // new object too and is not done in place.
       for (off_t at : {off_t{3} << 20, off_t{100}}) {  // a new piece, and a checkpointed one
         EXPECT_EQ(::pwrite(fd, block.data(), block.size(), at), -1) << at;
         EXPECT_EQ(errno, EMFILE) << at;
       }
       ::close(fd);
       clear_faults();
       EXPECT_TRUE(slurp(w.live + "/b") == before);
       o.live = picture_of(w.live);
     }},
    {"object write fails (EIO) and changes nothing",
     [](World& w, Outcome& o) {
       // Only object writes are made to fail, so creating the file still succeeds and the error
       // belongs to the write alone.
       set_fault("object-write EIO");
       int fd = ::open((w.live + "/c").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
       ASSERT_GE(fd, 0);
       const std::string block = pattern(8192, 7);
       EXPECT_EQ(::write(fd, block.data(), block.size()), -1);
       EXPECT_EQ(errno, EIO);
       ::close(fd);
       clear_faults();
       struct stat st {};
       ASSERT_EQ(::stat((w.live + "/c").c_str(), &st), 0);
       // The file was created but none of the 8192 bytes may count, not even as a changed size.
       EXPECT_EQ(st.st_size, 0);
       o.live = picture_of(w.live);
     }},
    {"a failing checkpoint is reported and the next one holds everything",
     [](World& w, Outcome& o) {
       put(w.live + "/d", pattern(20000, 8));
       // The fault comes after put, so the data is already acknowledged when the checkpoint fails.
       set_fault("checkpoint ENOSPC");
       int fd = ::open((w.live + "/d").c_str(), O_RDONLY);
       ASSERT_GE(fd, 0);
       EXPECT_EQ(::fsync(fd), -1);
       EXPECT_EQ(errno, ENOSPC);
       clear_faults();
       // The same descriptor must sync without error once the fault is gone: a failed checkpoint
       // may neither stick nor lose the changes still waiting.
       EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
       ::close(fd);
       const std::uint64_t cno = sync_fs(w.live);
       ASSERT_GT(cno, 0u);
       w.checkpoints[cno] = picture_of(w.live);
       o.live = picture_of(w.live);
     }},
    {"requests on a disk filled beside the store keep what they reported",
     [](World& w, Outcome& o) {
       // The filler sits directly on the tmpfs, next to the store's directory, so the space
       // vanishes without the store having written anything.
       const std::string filler = SmallDisk::root() + "/filler";
       struct Remove {
         std::string path;
         // The destructor frees the space on every way out of the case, a failed ASSERT included,
         // and always before the file system is mounted again.
         ~Remove() { ::unlink(path.c_str()); }
       } remove_filler{filler};
       {
         int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         const std::string mib(1 << 16, 'f');
         // Chunks are 64 KiB. A short write still counts as progress, and the loop ends only when
         // nothing more can be written.
         while (::write(fd, mib.data(), mib.size()) > 0) {}
         ::close(fd);
       }
       // Results are ignored on purpose, since any of these requests may fail on the full disk.
       // What counts is that the tree seen right after them is the tree found after mounting
       // again.
       for (int i = 0; i < 20; ++i) {
         ::mkdir((w.live + "/dir" + std::to_string(i)).c_str(), 0755);
         std::ofstream(w.live + "/file" + std::to_string(i)) << pattern(100 + i, i);
         ::unlink((w.live + "/file" + std::to_string(i - 1)).c_str());
       }
       o.live = picture_of(w.live);
     }},
    {"kill -9 during a write keeps the checkpoint and whole blocks",
     [](World& w, Outcome& o) {
       const std::size_t kBlock = 64 << 10, kBlocks = 32;
       std::string first;
       // Old blocks use seeds 100 to 131 and the writer uses 500 to 531. For one block the two
       // differ by 400 * 7, which is 39 modulo 251, so old and new data differ in every byte and a
       // mixed block matches neither.
       for (std::size_t i = 0; i < kBlocks; ++i) first += pattern(kBlock, 100 + i);
       int fd = ::open((w.live + "/w").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
       ASSERT_EQ(::fsync(fd), 0);
       std::uint64_t cno = sync_fs(w.live);
       ASSERT_GT(cno, 0u);
       w.checkpoints[cno] = picture_of(w.live);
       std::atomic<int> written{0};
       std::thread writer([&] {
         for (int i = 0; i < 100000; ++i) {
           const std::size_t b = static_cast<std::size_t>(i) % kBlocks;
           const std::string data = pattern(kBlock, 500 + b);
           // Once the daemon is dead the write fails and the thread returns, which is what lets
           // the join below finish.
           if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(b * kBlock)) < 0) return;
           written++;
         }
       });
       // Forty writes are one full round over the 32 blocks and eight more, so the kill normally
       // lands while blocks are being rewritten.
       auto deadline = Clock::now() + std::chrono::seconds(30);
       while (written < 40 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       kill_daemon(w.live);
       // The descriptor may be closed only after the thread that writes through it has ended.
       writer.join();
       ::close(fd);
       o.killed = true;
       // Every block is the old or the new one, never a mixture or zeros: checked after mounting again
       // by the extra check below; the live picture is not fixed.
       o.live.clear();
     }},
    {"kill -9 in the middle of a checkpoint keeps the one before",
     [](World& w, Outcome& o) {
       put(w.live + "/e", pattern(30000, 11));
       // The picture is taken before the crash and includes /e, which no finished checkpoint
       // holds, so acknowledged writes must survive without one.
       o.live = picture_of(w.live);
       set_fault("checkpoint-crash EIO");
       // The daemon dies while serving the ioctl, so the call fails and sync_fs gives 0.
       EXPECT_EQ(sync_fs(w.live), 0u);
       // The fault has to be gone before the daemon is started again, or its next checkpoint would
       // hit it too.
       clear_faults();
       kill_daemon(w.live);  // dead already: bounded wait until it is gone
       EXPECT_LE(LindraDevice::daemon_pid(w.live), 0);
       o.killed = true;
     }},
    {"kill -9 with a removed file still open leaks nothing",
     [](World& w, Outcome& o) {
       int fd = ::open((w.live + "/u").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
       ASSERT_GE(fd, 0);
       const std::string data = pattern(3 << 20, 12);
       ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
       ASSERT_EQ(::unlink((w.live + "/u").c_str()), 0);
       // Writing goes on after the unlink, at offset 3 MiB, so the nameless file has data from
       // before and after losing its name.
       ASSERT_EQ(::write(fd, data.data(), 4096), 4096);
       const std::uint64_t cno = sync_fs(w.live);
       ASSERT_GT(cno, 0u);
       w.checkpoints[cno] = picture_of(w.live);
       o.live = picture_of(w.live);
       // Killing comes before the close, so the daemon never learns that the last user is gone.
       // Its objects must still not be left over.
       kill_daemon(w.live);
       ::close(fd);
       o.killed = true;
     }},
};

class LindradFault : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LindradFault, AcknowledgedStateSurvives) {
  const FaultCase& c = kCases[GetParam()];
  SCOPED_TRACE(c.name);
  // A case that stopped at a failed ASSERT may have left its fault switched on.
  clear_faults();
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  World w{dev, dev.mount("nogc,interval=3600"), {}};
  ASSERT_FALSE(w.live.empty());
  put(w.live + "/a", pattern(3000, 1));
  put(w.live + "/b", pattern((3 << 20) / 2, 2));
  std::uint64_t cno = sync_fs(w.live);
  // Number 1 exists before the test writes anything, so a checkpoint made here must be higher.
  ASSERT_GT(cno, 1u);
  w.checkpoints[cno] = picture_of(w.live);
  {
    int fd = ::open((w.live + "/a").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Seven bytes from offset 10 make /a differ between the two checkpoints, so serving one in
    // place of the other would be noticed.
    ASSERT_EQ(::pwrite(fd, "changed", 7, 10), 7);
    ::close(fd);
  }
  cno = sync_fs(w.live);
  ASSERT_GT(cno, 1u);
  w.checkpoints[cno] = picture_of(w.live);

  Outcome o;
  c.run(w, o);
  // Without this the checks below would run on an outcome that was only half filled in.
  if (HasFatalFailure()) return;

  if (o.killed) {
    // mount.lindra takes the dead mount away and mounts on the same directory.
    auto res = dev.tool("sbin/mount.lindra", {"-o", "nogc,interval=3600", dev.device(), w.live});
    ASSERT_EQ(res.status, 0) << res.err;
  } else {
    dev.unmount(w.live);
    // The mount may get another directory, so w.live must be taken anew.
    w.live = dev.mount("nogc,interval=3600");
    ASSERT_FALSE(w.live.empty());
  }
  if (!o.live.empty()) EXPECT_EQ(picture_of(w.live), o.live);
  // The block check is chosen by text in the case's name. Rewording that name would silently drop
  // the check.
  if (std::string(c.name).find("during a write") != std::string::npos) {
    const std::string got = slurp(w.live + "/w");
    const std::size_t kBlock = 64 << 10;
    ASSERT_EQ(got.size(), 32 * kBlock);
    for (std::size_t b = 0; b < 32; ++b) {
      const std::string block = got.substr(b * kBlock, kBlock);
      EXPECT_TRUE(block == pattern(kBlock, 100 + b) || block == pattern(kBlock, 500 + b)) << "block " << b;
    }
  }
  // Equality works in both directions: a leftover file fails, and so does a named object whose
  // file is missing.
  EXPECT_EQ(object_files(dev), named_objects(dev)) << "objects that nothing names";

  // Every checkpoint mounts, and those whose content is known hold it.
  lindra* l = lindra_open(dev.device().c_str(), nullptr, LINDRA_OPEN_RDONLY);
  ASSERT_NE(l, nullptr) << std::strerror(errno);
  std::vector<lindra_cpinfo> infos(64);
  ssize_t n = lindra_get_cpinfo(l, 1, LINDRA_CHECKPOINT, infos.data(), infos.size());
  lindra_close(l);
  // The count is checked before the cast, because a negative result would become a huge size.
  ASSERT_GT(n, 0);
  infos.resize(static_cast<std::size_t>(n));
  for (const auto& [known, pic] : w.checkpoints)
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](const auto& ci) { return ci.ci_cno == known; }))
        << "checkpoint " << known << " is gone";
  for (const auto& ci : infos) {
    auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), std::to_string(ci.ci_cno)});
    ASSERT_EQ(chcp.status, 0) << chcp.err;
    std::string ro = dev.mount("cp=" + std::to_string(ci.ci_cno) + ",ro");
    ASSERT_FALSE(ro.empty());
    TreePicture pic = picture_of(ro);
    auto it = w.checkpoints.find(ci.ci_cno);
    // Checkpoints without a recorded picture, such as number 1, only have to mount and be
    // readable.
    if (it != w.checkpoints.end()) EXPECT_EQ(pic, it->second) << "checkpoint " << ci.ci_cno;
    dev.unmount(ro);
  }
  // And the file system goes on.
  put(w.live + "/after", "after");
  EXPECT_GT(sync_fs(w.live), 0u);
}

// The range follows the table's size, so a new row is run without further changes.
INSTANTIATE_TEST_SUITE_P(Table, LindradFault, ::testing::Range<std::size_t>(0, std::size(kCases)));

// The content of one file's object, changed behind lindrad's back.
struct Damage {
  const char* name;
  // Sizes must differ from each other and from the 5000 bytes of /good, because the size is how
  // the object file is found.
  std::size_t size;
  std::function<void(const std::string& object)> apply;
};

TEST(LindradDamage, DamagedObjectsAreReportedNotServed) {
  clear_faults();
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  std::string live = dev.mount("nogc,interval=3600");
  ASSERT_FALSE(live.empty());
  const Damage damages[] = {
      {"flipped", 7777,
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(100);
         char ch = 0;
         f.read(&ch, 1);
         // One flipped bit leaves the length unchanged, so only a check of the content can notice
         // it.
         ch = static_cast<char>(ch ^ 0x20);
         f.seekp(100);
         f.write(&ch, 1);
       }},
      {"truncated", 6666, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3000), 0); }},
      {"missing", 5555, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
  };
  put(live + "/good", pattern(5000, 20));
  for (const auto& d : damages) put(live + "/" + d.name, pattern(d.size, d.size));
  const std::uint64_t cno = sync_fs(live);
  ASSERT_GT(cno, 1u);
  // The objects are changed while nothing is mounted, so that the daemon started next has to read
  // them from the disk.
  dev.unmount(live);
  for (const auto& d : damages) {
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(dev.data_dir() + "/objects"))
      if (e.file_size() == d.size) {
        // Finding the object this way relies on each of these small files being stored as one
        // object of exactly the file's length.
        d.apply(e.path().string());
        found = true;
        break;
      }
    ASSERT_TRUE(found) << d.name;
  }
  live = dev.mount("nogc,interval=3600");
  ASSERT_FALSE(live.empty());
  auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), std::to_string(cno)});
  ASSERT_EQ(chcp.status, 0) << chcp.err;
  std::string snap = dev.mount("cp=" + std::to_string(cno) + ",ro");
  ASSERT_FALSE(snap.empty());
  // The live tree and the snapshot refer to the same stored data, so both must refuse it, while
  // the undamaged file reads normally in both.
  for (const std::string& root : {live, snap}) {
    EXPECT_TRUE(slurp(root + "/good") == pattern(5000, 20));
    for (const auto& d : damages) {
      int fd = ::open((root + "/" + d.name).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << d.name;
      char buf[512];
      // Only the first 512 bytes are asked for. In the truncated object these are intact (3000
      // bytes remain), yet the read must fail instead of returning them.
      EXPECT_EQ(::read(fd, buf, sizeof buf), -1) << d.name << " in " << root;
      EXPECT_EQ(errno, EIO) << d.name;
      ::close(fd);
    }
  }
  const std::string log = slurp(dev.data_dir() + "/lindrad.log");
  for (const auto& d : damages) EXPECT_NE(log.find(std::string("/") + d.name), std::string::npos) << log;
}

TEST(LindradDamage, DamagedCheckpointRecordIsNamedAndTheRestMounts) {
  clear_faults();
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  std::string live = dev.mount("nogc,interval=3600");
  ASSERT_FALSE(live.empty());
  std::map<std::uint64_t, TreePicture> pics;
  for (int i = 0; i < 3; ++i) {
    put(live + "/f" + std::to_string(i), pattern(1000 + i, i));
    std::uint64_t cno = sync_fs(live);
    ASSERT_GT(cno, 1u);
    pics[cno] = picture_of(live);
  }
  // The map is ordered by number, so these are the oldest checkpoint and the middle one; the
  // newest stays untouched.
  const std::uint64_t lost = pics.begin()->first, repaired = std::next(pics.begin())->first;
  dev.unmount(live);
  quorv::lindrad::Store::damage_record_for_test(dev.data_dir(), lost, true);
  // The last argument decides the outcome: with true the checkpoint is lost, with false it must
  // still mount with its full content.
  quorv::lindrad::Store::damage_record_for_test(dev.data_dir(), repaired, false);

  auto res = dev.try_mount("nogc,interval=3600", live);
  ASSERT_EQ(res.status, 0) << res.err;
  // The mount succeeds and still names the lost checkpoint in its error output, so status and text
  // are checked separately.
  EXPECT_NE(res.err.find("checkpoint " + std::to_string(lost) + " is damaged"), std::string::npos) << res.err;
  EXPECT_EQ(picture_of(live), pics.rbegin()->second);
  for (const auto& [cno, pic] : pics) {
    if (cno == lost) continue;
    auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), std::to_string(cno)});
    ASSERT_EQ(chcp.status, 0) << chcp.err;
    std::string ro = dev.mount("cp=" + std::to_string(cno) + ",ro");
    ASSERT_FALSE(ro.empty());
    EXPECT_EQ(picture_of(ro), pic);
    dev.unmount(ro);
  }
  std::string dir;
  res = dev.try_mount("cp=" + std::to_string(lost) + ",ro", dir);
  // Asking for the lost checkpoint itself must fail, unlike the writable mount above, which only
  // warns.
  EXPECT_NE(res.status, 0);
  EXPECT_NE(res.err.find("checkpoint " + std::to_string(lost) + " is damaged"), std::string::npos) << res.err;
}

}  // namespace
