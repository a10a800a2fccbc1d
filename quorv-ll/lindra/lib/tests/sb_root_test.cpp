// Super-block copies read from loop devices backed by sparse images that the tests write by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorv-ll/lindra/lib/lindra_sb.h"
#include "quorv/src/vey/util/process.hpp"

namespace fs = std::filesystem;

namespace {

// A multiple of 4096, so rounding the device size down to 4096 leaves it unchanged.
constexpr uint64_t kGiB = 1ull << 30;

// Hand-written super block bytes: only the fields the reader looks at, little-endian.
struct SbBytes {
  // With these defaults the tests expect a copy to be accepted; the invalid cases change a single
  // field.
  uint16_t magic = 0x8888;
  uint16_t bytes = 1024;
  uint32_t log_block_size = 2;  // 4096-byte blocks
  uint64_t nsegments = 16;
  uint32_t blocks_per_segment = 2048;  // 16 segments of 8 MiB: 128 MiB
  uint64_t last_cno = 0;               // marks which copy was returned

  // Builds the 1024-byte image of a copy. Bytes that no field covers stay zero.
  std::vector<unsigned char> encode() const {
    std::vector<unsigned char> b(1024, 0);
    // Stores the low width bytes of v, lowest first: 1025 (0x0401) at offset 8 becomes 01 at 8 and
    // 04 at 9.
    auto put = [&](size_t off, uint64_t v, size_t width) {
      for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(6, magic, 2);
    put(8, bytes, 2);
    put(20, log_block_size, 4);
    put(24, nsegments, 8);
    put(48, blocks_per_segment, 4);
    put(56, last_cno, 8);
    return b;
  }
};

// A sparse image file attached to a loop device for the life of the fixture.
class LoopImage {
 public:
  // Reports failure by leaving device_ empty instead of throwing, so tests must check device()
  // before opening it. image_ is set as soon as the file exists, which lets the destructor remove
  // it even when a later step fails.
  LoopImage(uint64_t size, const std::optional<SbBytes>& primary, const std::optional<SbBytes>& secondary) {
    char tmpl[] = "/tmp/lindra-sb-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return;
    image_ = tmpl;
    // Growing the empty file leaves a hole, so a copy that is not written reads back as zeros.
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (primary) ok = ok && write_at(fd, 1024, primary->encode());
    // The offset follows from the image size, so the same bytes land elsewhere when a case changes
    // the size.
    if (secondary) ok = ok && write_at(fd, LINDRA_SB2_OFFSET_BYTES(size), secondary->encode());
    close(fd);
    if (!ok) return;
    using quorv::vey::util::Command;
    using quorv::vey::util::Stdio;
    try {
      // With -f --show, losetup picks a free device and prints its path, which is the only way to
      // learn the name. The line end is cut off below, as it would make open fail.
      device_ = Command("losetup").args({"-f", "--show", image_}).stderr_mode(Stdio::Null).output().out;
    } catch (const std::exception&) {
      return;
    }
    const auto end = device_.find('\n');
    if (end != std::string::npos) device_.resize(end);
    while (!device_.empty() && device_.back() == ' ') device_.pop_back();
  }
  // Detaches the device only if one was attached, then removes the image. Exceptions are swallowed
  // because one leaving a destructor would end the test program.
  ~LoopImage() {
    if (!device_.empty()) {
      try {
        quorv::vey::util::Command("losetup").args({"-d", device_}).stderr_mode(quorv::vey::util::Stdio::Null).status();
      } catch (const std::exception&) {}
    }
    if (!image_.empty()) unlink(image_.c_str());
  }
  const std::string& device() const { return device_; }

 private:
  // A short write counts as failure, so a partly written copy is not used in a test.
  static bool write_at(int fd, uint64_t off, const std::vector<unsigned char>& bytes) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(bytes.size());
  }
  std::string image_;
  std::string device_;
};

// Reads the marker back from offset 56, where encode put it. Copying the bytes avoids relying on
// the layout or alignment of the structure.
uint64_t last_cno(const lindra_super_block* sb) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(sb) + 56, 8);
  return v;  // little-endian host
}

// Otherwise valid copy whose marker tells the two apart: the tests use 1 for the primary and 2 for
// the secondary.
SbBytes copy_with(uint64_t marker) {
  SbBytes sb;
  sb.last_cno = marker;
  return sb;
}

// One device image and the outcome expected from both readers. An empty optional means that the
// copy is not written at all, which differs from a written but invalid one.
struct Case {
  const char* name;
  uint64_t size;
  std::optional<SbBytes> primary;
  std::optional<SbBytes> secondary;
  bool primary_valid;
  bool secondary_valid;
  int error;  // expected errno when neither is valid
};

// The damaged copies keep their usual marker, so a wrongly accepted one can be recognized.
std::vector<Case> cases() {
  SbBytes bad_magic = copy_with(1);
  bad_magic.magic = 0x8889;
  SbBytes too_long = copy_with(1);
  too_long.bytes = 1025;
  SbBytes huge_area = copy_with(2);
  // 2^20 segments of 8 MiB make 8 TiB, far beyond the 1 GiB device.
  huge_area.nsegments = 1u << 20;  // its segments would cover the secondary copy
  SbBytes absurd_block = copy_with(2);
  // Two stands for 4096 bytes, so 60 would mean 1024 shifted left by 60, or 2^70, which does not
  // fit in 64 bits.
  absurd_block.log_block_size = 60;
  SbBytes overflowing = copy_with(2);
  // Nearly 2^63 segments of 2^23 bytes overflow a 64-bit product, so a wrapped result could look
  // small enough to fit.
  overflowing.nsegments = UINT64_MAX / 2;
  return {
      {"both valid", kGiB, copy_with(1), copy_with(2), true, true, 0},
      {"primary bad magic", kGiB, bad_magic, copy_with(2), false, true, 0},
      {"primary s_bytes 1025", kGiB, too_long, copy_with(2), false, true, 0},
      {"primary only", kGiB, copy_with(1), std::nullopt, true, false, 0},
      {"both invalid", kGiB, too_long, bad_magic, false, false, EINVAL},
      {"neither written", kGiB, std::nullopt, std::nullopt, false, false, EINVAL},
      {"size 1 GiB + 1000", kGiB + 1000, std::nullopt, copy_with(2), false, true, 0},
      {"secondary inside its segments", kGiB, bad_magic, huge_area, false, false, EINVAL},
      {"absurd block size", kGiB, absurd_block, absurd_block, false, false, EINVAL},
      {"overflowing geometry", kGiB, bad_magic, overflowing, false, false, EINVAL},
  };
}

class SuperBlockReadTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so without root the tests show as skipped,
  // not failed.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  }
};

TEST_F(SuperBlockReadTest, ChoosesTheValidCopies) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and destroyed at the end of the pass, after fd has been closed, so
    // the device is no longer held open by the test when it is detached.
    LoopImage img(c.size, c.primary, c.secondary);
    ASSERT_FALSE(img.device().empty()) << "losetup failed";
    int fd = open(img.device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    lindra_super_block* copies[2] = {nullptr, nullptr};
    uint64_t offsets[2] = {0, 0};
    errno = 0;
    int rc = __lindra_sb_read(fd, copies, offsets);
    if (c.primary_valid || c.secondary_valid) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(offsets[0], 1024u);
      // Rounds the size down to 4096 and steps back one block: both 1 GiB and 1 GiB + 1000 give
      // 1073737728.
      EXPECT_EQ(offsets[1], (c.size & ~uint64_t{0xfff}) - 4096);
      // One valid copy is enough for success; the null entry shows which one was rejected.
      EXPECT_EQ(copies[0] != nullptr, c.primary_valid);
      EXPECT_EQ(copies[1] != nullptr, c.secondary_valid);
      if (copies[0]) {
        EXPECT_EQ(last_cno(copies[0]), 1u);
      }
      if (copies[1]) {
        EXPECT_EQ(last_cno(copies[1]), 2u);
      }
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(copies[0], nullptr);
      EXPECT_EQ(copies[1], nullptr);
    }
    // The caller owns the returned copies. A null entry needs no check, since free ignores it.
    free(copies[0]);
    free(copies[1]);

    // Cleared so that an error left by the first reader cannot satisfy the check on the second.
    errno = 0;
    lindra_super_block* sb = lindra_sb_read(fd);
    if (c.primary_valid || c.secondary_valid) {
      ASSERT_NE(sb, nullptr);
      EXPECT_EQ(last_cno(sb), c.primary_valid ? 1u : 2u) << "the primary wins when valid";
    } else {
      EXPECT_EQ(sb, nullptr);
      EXPECT_EQ(errno, c.error);
    }
    free(sb);
    close(fd);
  }
}

// The extra 1000 bytes do not fill a 4096-byte block and must not move the secondary copy. With no
// primary written, success also proves that the copy was found at that offset.
TEST_F(SuperBlockReadTest, SizeOneGibPlus1000PutsTheSecondaryBelowOneGib) {
  LoopImage img(kGiB + 1000, std::nullopt, copy_with(2));
  ASSERT_FALSE(img.device().empty());
  int fd = open(img.device().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  lindra_super_block* copies[2] = {nullptr, nullptr};
  uint64_t offsets[2] = {0, 0};
  ASSERT_EQ(__lindra_sb_read(fd, copies, offsets), 0);
  EXPECT_EQ(offsets[1], kGiB - 4096);
  EXPECT_EQ(copies[0], nullptr);
  ASSERT_NE(copies[1], nullptr);
  free(copies[1]);
  close(fd);
}

// Rounding 4096 down and stepping back one block would give offset 0, in front of the primary at
// 1024. The second pass spoils the primary's magic, so no valid copy remains and the read must
// fail.
TEST_F(SuperBlockReadTest, SmallDeviceHasNoSecondaryCopy) {
  // 4096 bytes leave no room for a secondary copy; the primary alone counts.
  for (bool primary_ok : {true, false}) {
    SbBytes primary = copy_with(1);
    if (!primary_ok) primary.magic = 0;
    LoopImage img(4096, primary, std::nullopt);
    ASSERT_FALSE(img.device().empty());
    int fd = open(img.device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    lindra_super_block* copies[2] = {nullptr, nullptr};
    errno = 0;
    // Passes null for the offsets, which the reader has to accept from callers that do not need
    // them.
    int rc = __lindra_sb_read(fd, copies, nullptr);
    EXPECT_EQ(copies[1], nullptr);
    if (primary_ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_NE(copies[0], nullptr);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
    }
    free(copies[0]);
    close(fd);
  }
}

}  // namespace
