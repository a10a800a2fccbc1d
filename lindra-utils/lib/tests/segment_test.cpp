// Raw segments and the partial-segment, file and block iterators over hand-built segments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lindra-utils/lib/lindra_internal.h"

namespace {

constexpr uint64_t kBlock = 1024;
constexpr uint64_t kBps = 128;
constexpr uint64_t kSegBytes = kBlock * kBps;
constexpr uint32_t kSeed = 0x1234abcd;

// Writes the low width bytes of v at off, lowest byte first. There is no bounds check, so off +
// width must stay within the vector.
void put(std::vector<unsigned char>& b, size_t off, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Super block with 1 KiB blocks, 128 blocks per segment, 4 segments.
struct SbFixture {
  lindra_super_block sb{};
  // The super block is laid out as raw bytes at fixed offsets and then copied over the struct,
  // whose size may not exceed the 1024-byte buffer. The seed stored at offset 12 must be the one
  // Summary uses for its checksums, or good summaries would be rejected.
  explicit SbFixture(uint64_t first_data_block = 1) {
    std::vector<unsigned char> b(1024, 0);
    put(b, 6, 0x8888, 2);
    put(b, 8, 1024, 2);
    put(b, 12, kSeed, 4);
    put(b, 20, 0, 4);
    put(b, 24, 4, 8);
    put(b, 40, first_data_block, 8);
    put(b, 48, kBps, 4);
    put(b, 52, 5, 4);
    std::memcpy(&sb, b.data(), sizeof(sb));
  }
};

struct Handle {
  struct lindra l {};
  // Sets up the handle without opening a device. n_sb is a borrowed pointer, so the super block
  // has to outlive the handle. A devfd of -1 is enough for iterators that work on a buffer in
  // memory.
  explicit Handle(lindra_super_block* sb, int devfd = -1) {
    l.n_sb = sb;
    l.n_devfd = devfd;
    l.n_iocfd = -1;
    l.n_mincno = 1;
  }
};

// One partial segment summary written at byte base of the segment buffer.
struct Summary {
  uint32_t bytes = 64;
  uint64_t seq = 0;
  uint32_t nblocks = 0;
  uint32_t nfinfo = 0;
  uint32_t sumbytes = 0;
  bool corrupt_crc = false;

  // Stores the header fields first and the checksum last, because the checksum also covers the
  // file entries up to base + sumbytes. The put_finfo calls for this summary must therefore come
  // before write, and sumbytes must be at least 8 or the length passed to crc32 wraps.
  void write(std::vector<unsigned char>& seg, size_t base) const {
    put(seg, base + 8, 0x1eaffa11, 4);
    put(seg, base + 12, bytes, 2);
    put(seg, base + 16, seq, 8);
    put(seg, base + 40, nblocks, 4);
    put(seg, base + 44, nfinfo, 4);
    put(seg, base + 48, sumbytes, 4);
    // the kernel's crc32_le over bytes 8..sumbytes-1: ~zlib(~seed)
    uLong crc = crc32((~kSeed) & 0xffffffffUL, seg.data() + base + 8, sumbytes - 8);
    uint32_t sum = static_cast<uint32_t>(~crc);
    if (corrupt_crc) sum ^= 1;
    put(seg, base + 4, sum, 4);
  }
};

// Writes the 24-byte head of a file entry. Its block entries start at off + 24 and stay zero,
// since the tests look at where entries lie and not at what they hold.
void put_finfo(std::vector<unsigned char>& seg, size_t off, uint64_t ino, uint32_t nblocks, uint32_t ndatablk) {
  put(seg, off, ino, 8);
  put(seg, off + 8, 7, 8);
  put(seg, off + 16, nblocks, 4);
  put(seg, off + 20, ndatablk, 4);
}

struct FileSeen {
  uint64_t ino;
  uint64_t offset;
  uint64_t blocknr;
  std::vector<uint64_t> block_offsets;
  std::vector<uint64_t> block_nrs;
};

struct PsegSeen {
  uint64_t blocknr;
  std::vector<FileSeen> files;
};

// Runs three nested iterators to their ends and records each stop. An inner iterator is
// initialised from the current state of the outer one, so the outer advances only after the inner
// has finished. On the way it checks that each pointer equals the summary start plus the reported
// offset.
std::vector<PsegSeen> walk(const lindra* l, uint64_t segnum, void* seg, size_t nblocks) {
  std::vector<PsegSeen> out;
  lindra_psegment pseg;
  for (lindra_psegment_init(&pseg, segnum, seg, nblocks, l); !lindra_psegment_is_end(&pseg);
       lindra_psegment_next(&pseg)) {
    PsegSeen ps{pseg.p_blocknr, {}};
    lindra_file file;
    for (lindra_file_init(&file, &pseg); !lindra_file_is_end(&file); lindra_file_next(&file)) {
      uint64_t ino;
      std::memcpy(&ino, file.f_finfo, 8);
      FileSeen fs{ino, file.f_offset, file.f_blocknr, {}, {}};
      EXPECT_EQ(reinterpret_cast<char*>(file.f_finfo), reinterpret_cast<char*>(pseg.p_segsum) + file.f_offset);
      lindra_block blk;
      for (lindra_block_init(&blk, &file); !lindra_block_is_end(&blk); lindra_block_next(&blk)) {
        EXPECT_EQ(static_cast<char*>(blk.b_binfo), reinterpret_cast<char*>(pseg.p_segsum) + blk.b_offset);
        fs.block_offsets.push_back(blk.b_offset);
        fs.block_nrs.push_back(blk.b_blocknr);
      }
      ps.files.push_back(fs);
    }
    out.push_back(ps);
  }
  return out;
}

// Segment with three partial segments: the first's entries cross block boundaries, the third has a
// bad CRC when asked.
std::vector<unsigned char> build_segment(size_t skip_blocks, bool bad_third) {
  // With skip_blocks 0 the partial segments cover blocks 0-122, 123-124 and 125-126; block 127
  // stays zero and must not count as a fourth. With skip_blocks 1 everything moves up by one and
  // the third ends exactly on block 127.
  std::vector<unsigned char> seg(kSegBytes, 0);
  const size_t b0 = skip_blocks * kBlock;
  // First partial segment, 3 summary blocks + 58 + 2 + 60 blocks.
  put_finfo(seg, b0 + 64, 12, 58, 57);    // 57 data entries from 88 to 1000, one node entry to 1008
  // Inode 3 has the entry sizes the other way round, 8 bytes for data and 16 for a node, so 1024 +
  // 24 + 8 + 16 = 1072 is where the next file begins.
  put_finfo(seg, b0 + 1024, 3, 2, 1);     // 16 bytes left at 1008: moves to the next block
  put_finfo(seg, b0 + 1072, 30, 60, 60);  // 59 data entries from 1096 to 2040, the 60th at 2048
  // 2064 is the end of the 60th entry, 2048 + 16, which spills into a third summary block.
  Summary{64, 41, 123, 3, 2064, false}.write(seg, b0);
  // Second partial segment at block 123: one summary block and one file block.
  const size_t b1 = b0 + 123 * kBlock;
  put_finfo(seg, b1 + 64, 20, 1, 1);
  Summary{64, 42, 2, 1, 104, false}.write(seg, b1);
  // Third at block 125: three blocks left.
  const size_t b2 = b0 + 125 * kBlock;
  put_finfo(seg, b2 + 64, 21, 1, 0);
  Summary{64, 43, 2, 1, 96, bad_third}.write(seg, b2);
  return seg;
}

std::vector<uint64_t> range(uint64_t from, uint64_t step, size_t n) {
  std::vector<uint64_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(from + i * step);
  return v;
}

TEST(SegmentIterators, WalkPartialSegmentsFilesAndBlocks) {
  for (uint64_t segnum : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE("segment " + std::to_string(segnum));
    // Segment 0 gives up its first block, so its summary starts at block 1, while segment 1 starts
    // at 1 * 128 + 0 = 128.
    const uint64_t skip = segnum == 0 ? 1 : 0;  // s_first_data_block of segment 0
    auto seg = build_segment(skip, false);
    SbFixture sbf(1);
    Handle h(&sbf.sb);
    const uint64_t start = segnum * kBps + skip;
    auto seen = walk(&h.l, segnum, seg.data(), kBps);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].blocknr, start);
    EXPECT_EQ(seen[1].blocknr, start + 123);

    ASSERT_EQ(seen[0].files.size(), 3u);
    const FileSeen& a = seen[0].files[0];
    const FileSeen& b = seen[0].files[1];
    const FileSeen& c = seen[0].files[2];
    EXPECT_EQ(a.ino, 12u);
    EXPECT_EQ(a.offset, 64u);
    EXPECT_EQ(a.blocknr, start + 3);
    std::vector<uint64_t> a_offsets = range(88, 16, 57);
    a_offsets.push_back(1000);  // node entry, 8 bytes
    EXPECT_EQ(a.block_offsets, a_offsets);
    EXPECT_EQ(a.block_nrs, range(start + 3, 1, 58));

    EXPECT_EQ(b.ino, 3u);
    EXPECT_EQ(b.offset, 1024u);
    // File blocks follow the 3 summary blocks in file order: 3 + 58 = 61 here, then 61 + 2 = 63
    // for the next file.
    EXPECT_EQ(b.blocknr, start + 61);
    EXPECT_EQ(b.block_offsets, (std::vector<uint64_t>{1048, 1056}));  // 8-byte data, 16-byte node

    EXPECT_EQ(c.ino, 30u);
    EXPECT_EQ(c.offset, 1072u);
    EXPECT_EQ(c.blocknr, start + 63);
    std::vector<uint64_t> c_offsets = range(1096, 16, 59);
    c_offsets.push_back(2048);  // 8 bytes left at 2040: the entry starts in the next block
    EXPECT_EQ(c.block_offsets, c_offsets);

    ASSERT_EQ(seen[1].files.size(), 1u);
    EXPECT_EQ(seen[1].files[0].ino, 20u);
    EXPECT_EQ(seen[1].files[0].blocknr, start + 124);
    EXPECT_EQ(seen[2].blocknr, start + 125);
    ASSERT_EQ(seen[2].files.size(), 1u);
    EXPECT_EQ(seen[2].files[0].ino, 21u);
  }
}

TEST(SegmentIterators, EndConditions) {
  SbFixture sbf;
  Handle h(&sbf.sb);
  // Each case alters a good three-part segment or limits the block count, and expected is the
  // number of partial segments still reported. With 123 blocks only the first one fits. A summary
  // of 4 * 1024 bytes at block 125 exceeds the 3072 bytes that remain there.
  struct Case {
    const char* name;
    void (*mutate)(std::vector<unsigned char>&);
    size_t nblocks;
    size_t expected;
  } cases[] = {
      {"bad CRC ends the iteration",
       [](std::vector<unsigned char>& s) { Summary{64, 43, 2, 1, 96, true}.write(s, 125 * kBlock); }, kBps, 2},
      {"caller's block count", [](std::vector<unsigned char>&) {}, 123, 1},
      {"wrong magic", [](std::vector<unsigned char>& s) { put(s, 123 * kBlock + 8, 0x1eaffa12, 4); }, kBps, 1},
      {"no blocks never advances",
       [](std::vector<unsigned char>& s) { Summary{64, 42, 0, 1, 104, false}.write(s, 123 * kBlock); }, kBps, 1},
      {"summary longer than the segment",
       [](std::vector<unsigned char>& s) { put(s, 125 * kBlock + 48, 4 * kBlock, 4); }, kBps, 2},
      {"sumbytes below the header",
       [](std::vector<unsigned char>& s) { Summary{128, 42, 2, 1, 104, false}.write(s, 123 * kBlock); }, kBps, 1},
  };
  for (const auto& c : cases) {
    auto seg = build_segment(0, false);
    c.mutate(seg);
    EXPECT_EQ(walk(&h.l, 1, seg.data(), c.nblocks).size(), c.expected) << c.name;
  }
}

TEST(SegmentIterators, FileEntriesBeyondTheSummaryEnd) {
  SbFixture sbf;
  Handle h(&sbf.sb);
  // The partial segment stays valid in each case, so it is reported and only its file drops out. A
  // file with one data block needs 64 + 24 + 16 = 104 bytes: at 80 its head does not fit, at 96
  // its block entry does not. In the fifth case two node entries also end at 104, but two file
  // blocks plus one summary block exceed nblocks of 2.
  struct Case {
    const char* name;
    uint32_t nfinfo;
    uint32_t sumbytes;
    uint32_t nblocks;
    uint32_t fi_nblocks;
    uint32_t fi_ndatablk;
    size_t expected_files;
  } cases[] = {
      {"fits", 1, 104, 2, 1, 1, 1},
      {"count says none", 0, 104, 2, 1, 1, 0},
      {"entry beyond sumbytes", 1, 80, 2, 1, 1, 0},
      {"entries beyond sumbytes", 1, 96, 2, 1, 1, 0},
      {"more blocks than the partial segment", 1, 104, 2, 2, 0, 0},
      {"more data blocks than blocks", 1, 104, 3, 1, 2, 0},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> seg(kSegBytes, 0);
    put_finfo(seg, 64, 20, c.fi_nblocks, c.fi_ndatablk);
    Summary{64, 1, c.nblocks, c.nfinfo, c.sumbytes, false}.write(seg, 0);
    auto seen = walk(&h.l, 1, seg.data(), kBps);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen[0].files.size(), c.expected_files) << c.name;
  }
}

TEST(SegmentIterators, BinfoTotalSize) {
  // expected runs from offset to the end of the last entry, including bytes skipped because an
  // entry may not cross a block end. For 59 entries at 88, 936 bytes remain in the block, 58
  // entries take 928, 8 are skipped and the last takes 16, which makes 952.
  struct Case {
    uint64_t offset, blksize, size, count, expected;
  } cases[] = {
      {88, 1024, 16, 57, 912},         // fits in the block
      {88, 1024, 16, 58, 928},         // exactly fills up to 1016
      {88, 1024, 16, 59, 936 + 16},    // 8 bytes wasted, one entry in the next block
      {1096, 1024, 16, 60, 952 + 16},  // the case of the walk
      {0, 1024, 16, 64 * 3 + 1, 3 * 1024 + 16},
      {1000, 1024, 8, 3, 24},
      {1000, 1024, 16, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lindra_binfo_total_size(c.offset, c.blksize, c.size, c.count), c.expected)
        << c.offset << " " << c.size << " " << c.count;
  }
}

TEST(Crc32Le, KnownValues) {
  const char* digits = "123456789";
  // Neither the seed nor the result is inverted inside the function, so the usual CRC-32 check
  // value comes out inverted. This is also what lets the result of one call seed the next.
  EXPECT_EQ(lindra_crc32_le(0xffffffffu, digits, 9), 0x340bc6d9u);  // ~0xcbf43926
  EXPECT_EQ(lindra_crc32_le(0x12345678u, "", 0), 0x12345678u);
  // Chained calls equal one call.
  uint32_t part = lindra_crc32_le(kSeed, digits, 4);
  EXPECT_EQ(lindra_crc32_le(part, digits + 4, 5), lindra_crc32_le(kSeed, digits, 9));
}

class RawSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lindra-seg-XXXXXX";
    // mkstemp replaces the X characters in place, so the path is copied only afterwards.
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
    std::vector<unsigned char> dev(4 * kSegBytes, 0);
    // Marks every 4096th byte with the segment number, so that a read from the wrong segment
    // shows: byte 4096 of segment 2 must be 0xa2.
    for (size_t s = 0; s < 4; ++s) {
      for (size_t i = 0; i < kSegBytes; i += 4096) dev[s * kSegBytes + i] = static_cast<unsigned char>(0xa0 + s);
    }
    put(dev, 1 * kBlock + 16, 1000, 8);     // segment 0: summary at s_first_data_block 1
    put(dev, 2 * kSegBytes + 16, 2002, 8);  // segment 2: summary at block 0
    ASSERT_EQ(pwrite(fd_, dev.data(), dev.size(), 0), static_cast<ssize_t>(dev.size()));
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(RawSegmentTest, ReadsCopiesOrMapsSegments) {
  // Copying and mapping must give the same results. Each successful get is paired with a put
  // before seg is reused.
  for (bool mmap : {false, true}) {
    SbFixture sbf;
    Handle h(&sbf.sb, fd_);
    if (mmap) {
      ASSERT_EQ(lindra_opt_set_mmap(&h.l), 0);
      EXPECT_TRUE(lindra_opt_test_mmap(&h.l));
    }
    void* seg = nullptr;
    ASSERT_EQ(lindra_get_segment(&h.l, 2, &seg), static_cast<ssize_t>(kSegBytes));
    EXPECT_EQ(static_cast<unsigned char*>(seg)[4096], 0xa2);
    EXPECT_EQ(lindra_get_segment_seqnum(&h.l, seg, 2), 2002u);
    EXPECT_EQ(lindra_put_segment(&h.l, seg), 0);

    ASSERT_EQ(lindra_get_segment(&h.l, 0, &seg), static_cast<ssize_t>(kSegBytes));
    EXPECT_EQ(lindra_get_segment_seqnum(&h.l, seg, 0), 1000u);
    EXPECT_EQ(lindra_put_segment(&h.l, seg), 0);

    errno = 0;
    EXPECT_EQ(lindra_get_segment(&h.l, 4, &seg), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(RawSegmentTest, ShortReadAndBadFirstBlock) {
  SbFixture sbf;
  Handle h(&sbf.sb, fd_);
  // Leaves 3.5 segments: number 3 is still in range by the super block, but only 65536 of its
  // 131072 bytes exist.
  ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(3 * kSegBytes + kSegBytes / 2)), 0);
  void* seg = nullptr;
  errno = 0;
  EXPECT_EQ(lindra_get_segment(&h.l, 3, &seg), -1);
  EXPECT_EQ(errno, EIO);

  SbFixture far(kBps);  // first data block beyond segment 0
  Handle hf(&far.sb, fd_);
  // Reading the segment does not depend on the first data block. Only the lookup of the summary
  // fails, and it reports that through 0 together with errno.
  ASSERT_EQ(lindra_get_segment(&hf.l, 0, &seg), static_cast<ssize_t>(kSegBytes));
  errno = 0;
  EXPECT_EQ(lindra_get_segment_seqnum(&hf.l, seg, 0), 0u);
  EXPECT_EQ(errno, EINVAL);
  lindra_put_segment(&hf.l, seg);

  Handle nodev(&sbf.sb, -1);
  errno = 0;
  EXPECT_EQ(lindra_get_segment(&nodev.l, 0, &seg), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SegmentOptions, MmapNeedsPageMultipleAndSuinfoBit) {
  SbFixture sbf;
  Handle h(&sbf.sb);
  // 1 KiB blocks, 3 blocks per segment: not a multiple of the page size.
  std::vector<unsigned char> b(1024);
  std::memcpy(b.data(), &sbf.sb, 1024);
  // 3 blocks of 1024 bytes make a segment of 3072 bytes, less than one page.
  put(b, 48, 3, 4);
  lindra_super_block odd{};
  std::memcpy(&odd, b.data(), 1024);
  Handle ho(&odd);
  EXPECT_EQ(lindra_opt_set_mmap(&ho.l), -1);
  EXPECT_FALSE(lindra_opt_test_mmap(&ho.l));

  EXPECT_EQ(lindra_opt_set_set_suinfo(&h.l), 0);
  EXPECT_TRUE(lindra_opt_test_set_suinfo(&h.l));
  EXPECT_EQ(h.l.n_opts, 0x2);
  lindra_opt_clear_set_suinfo(&h.l);
  EXPECT_FALSE(lindra_opt_test_set_suinfo(&h.l));
}

}  // namespace
