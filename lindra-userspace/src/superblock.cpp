/*
 * Builds the super block of a new file system, writes it to a device in two copies and reads one
 * of them back. The size from device_size is passed to the other calls, because the place of the
 * second copy is derived from it; make_super_block and write_super_blocks must therefore get the
 * same value. Writing throws on failure, while reading falls back from the first copy to the
 * second and then to nullopt.
 */
#include "lindra-userspace/src/superblock.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lindra-userspace/src/common.hpp"
#include "lindra-utils/lib/lindra.h"

namespace quorv::lindrad {

// Both copies are moved to and from the device as raw struct bytes, with no conversion per field.
static_assert(std::endian::native == std::endian::little, "the super block is written in host order");

namespace {

constexpr std::uint32_t kLogBlockSize = 2;  // 4096-byte blocks
// Serves both as the stored s_bytes and as the length that the checksum covers, so the two cannot
// drift apart.
constexpr std::uint64_t kSbBytes = 280;     // up to and including s_feature_incompat

// Continues after short reads and signals. An error and an early end of the device both give
// false, which lets read_super_block try the other copy.
bool pread_all(int fd, void* buf, std::size_t n, std::uint64_t off) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

void pwrite_all(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_errno("write super block", errno);
    done += static_cast<std::size_t>(r);
  }
}

bool valid(const lindra_super_block& sb) { return sb.s_magic == LINDRA_SUPER_MAGIC && sb.s_bytes <= 1024; }

}  // namespace

std::uint64_t device_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("stat device", errno);
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // st_size is 0 for a block device on Linux, so its size has to come from the driver.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) throw_errno("size of device", errno);
    return size;
  }
  throw LindraException(LindraError::Invalid, "not a block device or image file", ENOTBLK);
}

lindra_super_block make_super_block(std::uint64_t dev_size, const Uuid& uuid, std::uint32_t crc_seed, std::uint64_t now,
                                    const std::string& label) {
  const std::uint64_t block = 1024u << kLogBlockSize;
  if (dev_size < 2 * 4096 + LINDRA_SB_OFFSET_BYTES)
    throw LindraException(LindraError::Invalid, "device too small", ENOSPC);
  const std::uint64_t sb2 = LINDRA_SB2_OFFSET_BYTES(dev_size);
  // Segments of 8 MiB, smaller on a small device so that it still holds a few.
  std::uint32_t per_segment = 2048;
  while (per_segment > 16 && sb2 / (per_segment * block) < 8) per_segment /= 2;
  // Segments end before the second copy; a remainder too small for one stays unused. With sb2 at
  // 20 MiB, 8 MiB segments give 2 and 4 MiB give 5, so the loop stops at 2 MiB (512 blocks) with
  // 10. Below 64 KiB not even a segment of 16 blocks fits, and the count is 0.
  const std::uint64_t nsegments = sb2 / (per_segment * block);
  if (nsegments == 0) throw LindraException(LindraError::Invalid, "device too small", ENOSPC);

  lindra_super_block sb{};
  sb.s_rev_level = 2;
  sb.s_minor_rev_level = 0;
  sb.s_magic = LINDRA_SUPER_MAGIC;
  sb.s_bytes = kSbBytes;
  sb.s_crc_seed = crc_seed;
  sb.s_log_block_size = kLogBlockSize;
  sb.s_nsegments = nsegments;
  sb.s_dev_size = dev_size;
  sb.s_first_data_block = 1;
  sb.s_blocks_per_segment = per_segment;
  sb.s_r_segments_percentage = 5;
  // Checkpoint 1 is the one that Store::create puts into a new database.
  sb.s_last_cno = 1;
  sb.s_free_blocks_count = nsegments * per_segment;
  sb.s_ctime = sb.s_mtime = sb.s_wtime = now;
  sb.s_max_mnt_count = 50;
  sb.s_state = 1;
  sb.s_errors = 1;
  sb.s_creator_os = 0;
  sb.s_first_ino = 11;
  sb.s_inode_size = 128;
  sb.s_dat_entry_size = 32;
  sb.s_checkpoint_size = 192;
  sb.s_segment_usage_size = 16;
  std::memcpy(sb.s_uuid, uuid.data(), 16);
  // A shorter label stays padded with the zeros of sb{}; one that fills the field has no
  // terminating NUL.
  std::memcpy(sb.s_volume_name, label.data(), std::min(label.size(), sizeof sb.s_volume_name));
  sb.s_c_interval = 1;
  sb.s_c_block_max = 3000;
  sb.s_feature_compat = 0;
  sb.s_feature_compat_ro = 0;
  sb.s_feature_incompat = 0;
  // Checksum of the used bytes with s_sum zero, the kernel's crc32_le seeded with s_crc_seed.
  sb.s_sum = 0;
  // Has to follow the last assignment to a field: a later change would no longer match the sum.
  sb.s_sum = lindra_crc32_le(crc_seed, &sb, kSbBytes);
  return sb;
}

void write_super_blocks(int fd, std::uint64_t dev_size, const lindra_super_block& sb) {
  pwrite_all(fd, &sb, sizeof sb, LINDRA_SB_OFFSET_BYTES);
  pwrite_all(fd, &sb, sizeof sb, LINDRA_SB2_OFFSET_BYTES(dev_size));
  // One sync after both writes: on return both copies have been flushed.
  if (::fsync(fd) != 0) throw_errno("sync device", errno);
}

std::optional<lindra_super_block> read_super_block(int fd, std::uint64_t dev_size) {
  lindra_super_block sb{};
  if (dev_size >= LINDRA_SB_OFFSET_BYTES + sizeof sb && pread_all(fd, &sb, sizeof sb, LINDRA_SB_OFFSET_BYTES) &&
      valid(sb))
    return sb;
  if (dev_size < 8192) return std::nullopt;
  const std::uint64_t off = LINDRA_SB2_OFFSET_BYTES(dev_size);
  sb = lindra_super_block{};
  if (!pread_all(fd, &sb, sizeof sb, off) || !valid(sb)) return std::nullopt;
  // Keeps the shift below in range: 1024u << 20 is 2^30, which fits in 32 bits.
  if (sb.s_log_block_size > 20) return std::nullopt;
  // In 128 bits a huge count read from the device cannot wrap to a small one: 2^50 segments of
  // 2^11 blocks of 2^12 bytes are 2^73 bytes, which would be 0 in 64 bits.
  const unsigned __int128 covered =
      static_cast<unsigned __int128>(sb.s_nsegments) * sb.s_blocks_per_segment * (1024u << sb.s_log_block_size);
  // A second copy has to lie past the segments it describes; one inside them does not belong to
  // this device size.
  if (off < covered) return std::nullopt;
  return sb;
}

Uuid random_uuid() {
  Uuid u{};
  std::size_t done = 0;
  while (done < u.size()) {
    ssize_t n = ::getrandom(u.data() + done, u.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("random UUID", errno);
    done += static_cast<std::size_t>(n);
  }
  // Version 4 (random) goes into the high half of byte 6 and the variant into the top two bits of
  // byte 8: 0xff becomes 0x4f and 0xbf.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

// Reads exactly 16 bytes from b. The text is 36 characters and a NUL, within the 40 of s.
std::string uuid_text(const std::uint8_t* b) {
  char s[40];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

}  // namespace quorv::lindrad
