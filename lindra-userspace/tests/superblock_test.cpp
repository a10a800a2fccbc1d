// The super block that mkfs.lindra writes: its bytes, its geometry and reading back either copy.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/superblock.hpp"

namespace {

using namespace quorv::lindrad;

// Checks the super block from three sides: its raw bytes, the segment geometry worked out from a
// device size, and the choice between two copies on disk. le() assembles n bytes, lowest first, so
// the layout is checked by offset and not through the struct's fields. The first two tests work in
// memory only. The last uses a temporary file and damages one copy after the other, so its steps
// depend on their order.
std::uint64_t le(const void* base, std::size_t off, int n) {
  const auto* b = static_cast<const std::uint8_t*>(base) + off;
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

const Uuid kUuid{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(UserspaceSuperBlock, BytesAtTheirOffsets) {
  const std::uint64_t size = 64ull << 20;
  lindra_super_block sb = make_super_block(size, kUuid, 0xdeadbeef, 1700000000, "store");
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&sb);
  EXPECT_EQ(raw[6], 0x88);
  EXPECT_EQ(raw[7], 0x88);
  EXPECT_LE(le(raw, 8, 2), 1024u);         // s_bytes
  EXPECT_EQ(le(raw, 12, 4), 0xdeadbeefu);  // s_crc_seed
  EXPECT_EQ(le(raw, 20, 4), 2u);           // 4096-byte blocks
  EXPECT_EQ(le(raw, 32, 8), size);         // s_dev_size
  EXPECT_EQ(le(raw, 56, 8), 1u);           // s_last_cno
  EXPECT_EQ(le(raw, 88, 8), 1700000000u);  // s_ctime
  EXPECT_EQ(std::memcmp(raw + 152, kUuid.data(), 16), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 168)), "store");
  EXPECT_EQ(le(raw, 272, 8), 0u);  // s_feature_incompat
  EXPECT_EQ(uuid_text(raw + 152), "12345678-9abc-4def-8123-456789abcdef");
  // s_sum: the kernel's crc32_le (zlib: ~crc32(~seed, b)) of the used bytes with s_sum zero.
  std::vector<std::uint8_t> used(raw, raw + le(raw, 8, 2));
  // The checksum covers its own field, so that field must be zero while the sum is recomputed.
  std::memset(used.data() + 16, 0, 4);
  // zlib inverts the running value on entry and on exit; inverting seed and result again cancels
  // that. Seed 0xdeadbeef goes in as 0x21524110. The masks drop the upper half where unsigned long
  // has 64 bits.
  const auto crc = ~crc32(~0xdeadbeefUL & 0xffffffffUL, used.data(), static_cast<uInt>(used.size())) & 0xffffffffUL;
  EXPECT_EQ(le(raw, 16, 4), crc);
}

TEST(UserspaceSuperBlock, GeometryLeavesTheSecondCopyBeyondTheSegments) {
  const std::uint64_t sizes[] = {1ull << 20, 16ull << 20, 64ull << 20, (1ull << 30) + 1000, 100ull << 30};
  for (std::uint64_t size : sizes) {
    lindra_super_block sb = make_super_block(size, kUuid, 1, 0, "");
    // The second copy takes the last whole 4096-byte block. For 1 GiB + 1000 the odd 1000 bytes
    // are dropped and the offset is 1073741824 - 4096 = 1073737728.
    const std::uint64_t second = (size & ~0xfffull) - 4096;
    EXPECT_GE(sb.s_nsegments, 1u) << size;
    EXPECT_LE(sb.s_nsegments * sb.s_blocks_per_segment * 4096ull, second) << size;
    // Together with the check above this pins the count exactly: the segments end at or before the
    // second copy, and one more would run past it.
    EXPECT_GT((sb.s_nsegments + 1) * sb.s_blocks_per_segment * 4096ull, second) << size;
  }
  EXPECT_THROW(make_super_block(8192, kUuid, 1, 0, ""), LindraException);
}

class UserspaceImage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lindra-sb-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(size_)), 0);
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Zeroes the two bytes at offset 6 of a copy, the ones that must read 0x88 0x88, and leaves its
  // other bytes alone.
  void spoil(std::uint64_t off) {
    std::uint8_t zero[2] = {0, 0};
    ASSERT_EQ(::pwrite(fd_, zero, 2, static_cast<off_t>(off + 6)), 2);
  }
  // Not a multiple of 4096, so the rounding for the second copy matters: it starts at 33554432 -
  // 4096 = 33550336.
  const std::uint64_t size_ = (32ull << 20) + 1000;
  std::string path_;
  int fd_ = -1;
};

TEST_F(UserspaceImage, ReadsEitherCopy) {
  EXPECT_EQ(device_size(fd_), size_);
  // The file is still all zeros from ftruncate, so neither place holds a super block yet.
  EXPECT_FALSE(read_super_block(fd_, size_).has_value());
  lindra_super_block sb = make_super_block(size_, kUuid, 7, 0, "");
  write_super_blocks(fd_, size_, sb);
  auto got = read_super_block(fd_, size_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::memcmp(&*got, &sb, sizeof sb), 0);
  spoil(1024);  // primary gone: the secondary answers
  got = read_super_block(fd_, size_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::memcmp(got->s_uuid, kUuid.data(), 16), 0);
  // With the primary already spoilt, losing the second copy too must give an empty result.
  spoil((size_ & ~0xfffull) - 4096);
  EXPECT_FALSE(read_super_block(fd_, size_).has_value());
}

}  // namespace
