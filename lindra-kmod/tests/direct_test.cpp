// The direct block map through its operations table, with physical and virtual pointers, against the
// fakes of the rest of the module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lindra-kmod/tests/fake_module.hpp"

extern "C" {
#include "lindra-kmod/fs/direct.h"
}

namespace {

using lindra::test::FakeModule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The value of LINDRA_BMAP_INVALID_PTR. As a sequential target it means "none" and sends an insert
// on to the target in the group.
constexpr __u64 kNone = 0;
// Written out here rather than taken from BH_LINDRA_Volatile, so the exact b_state comparisons
// hold the header to bit 18.
constexpr int kVolatileBit = 18;

// The kinds of map a case can ask for. The last one is virtual by its pointer type but gets no
// DAT, the combination that lindra_direct_dat() turns into -EINVAL.
enum class Ptrs { Physical, Virtual, VirtualDeadOnEnd, VirtualNoDat };

// A direct map of inode 42 with up to six pointers, its buffers and the fake module around it.
class Direct : public ::testing::Test {
 protected:
  // The memset also clears b_ops, so lindra_direct_init() has to come after it. Init installs the
  // table and leaves the pointers alone, so a test starts from an empty map.
  void SetUp() override {
    sb_.s_id[0] = 'x';
    inode_.i_ino = 42;
    inode_.i_sb = &sb_;
    std::memset(&bmap_, 0, sizeof bmap_);
    bmap_.b_inode = &inode_;
    // The eight bytes are equal, so the word reads the same in either byte order and can be
    // compared as a number or byte by byte.
    bmap_.b_u.u_data[0] = 0x5A5A5A5A5A5A5A5AULL;  // the node header: never touched
    ASSERT_EQ(lindra_direct_init(&bmap_), 0);
    // Buffer k stands for key k. There are eight buffers for a map of six keys, so that propagate
    // and assign, which learn the key from the buffer, can also be handed a key that does not fit.
    for (std::size_t k = 0; k < bh_.size(); ++k) {
      bh_[k] = {};
      module_.keys[&bh_[k]] = k;
    }
  }

  // Types 1 and 2 are both above 0 and so virtual; only 1 makes lindra_bmap_dead_on_end() true.
  // The pointers in the record are not changed, so a test may call this before or after set().
  void use(Ptrs p) {
    bmap_.b_ptr_type = p == Ptrs::Physical ? 0 : p == Ptrs::VirtualDeadOnEnd ? 1 : 2;
    module_.has_dat = p != Ptrs::VirtualNoDat;
  }

  // Pointers of keys 0 to 5 (0: none), written straight into the record.
  void set(const std::vector<__u64>& ptrs) {
    // Word 0 is the header, so key k lives in word 1 + k. A short list is padded with zeros, which
    // means that nothing survives from an earlier case: set({0, 21}) gives 0, 21, 0, 0, 0, 0.
    for (std::size_t k = 0; k < 6; ++k) bmap_.b_u.u_data[1 + k] = htole64(k < ptrs.size() ? ptrs[k] : 0);
  }
  std::vector<__u64> ptrs() const {
    std::vector<__u64> out;
    for (std::size_t k = 0; k < 6; ++k) out.push_back(le64toh(bmap_.b_u.u_data[1 + k]));
    return out;
  }
  // A virtual block number that the DAT knows, started at `blocknr` (0: not started yet).
  void dat_entry(__u64 v, __u64 blocknr) { module_.dat[v].blocknr = blocknr; }

  const lindra_bmap_operations* ops() const { return bmap_.b_ops; }
  bool dirty() const { return bmap_.b_state & 1; }
  // Not const, because the subscript has to be able to create the count of an inode that has none
  // yet.
  long blocks() { return module_.blocks[&inode_]; }
  bool is_volatile(const buffer_head& bh) const { return (bh.b_state >> kVolatileBit) & 1; }
  // Insert takes a buffer address in its `ptr` argument, not a block number, and casts it back to
  // a buffer_head to set the volatile flag.
  __u64 bh_ptr(std::size_t k) { return reinterpret_cast<std::uintptr_t>(&bh_[k]); }

  FakeModule module_;
  super_block sb_{};
  inode inode_{};
  lindra_bmap bmap_{};
  std::array<buffer_head, 8> bh_{};
};

// The empty slots matter to callers: lindra_direct_delete_and_convert() tests bop_clear before it
// calls it, because a direct map leaves that slot NULL.
TEST_F(Direct, OperationsTableInSlotOrder) {
  const auto* o = ops();
  ASSERT_NE(o, nullptr);
  // Filled and empty slots, in the table's order.
  const std::vector<bool> filled = {o->bop_lookup != nullptr,
                                    o->bop_lookup_contig != nullptr,
                                    o->bop_insert != nullptr,
                                    o->bop_delete != nullptr,
                                    o->bop_clear != nullptr,
                                    o->bop_propagate != nullptr,
                                    o->bop_lookup_dirty_buffers != nullptr,
                                    o->bop_assign != nullptr,
                                    o->bop_mark != nullptr,
                                    o->bop_seek_key != nullptr,
                                    o->bop_last_key != nullptr,
                                    o->bop_check_insert != nullptr,
                                    o->bop_check_delete != nullptr,
                                    o->bop_gather_data != nullptr};
  EXPECT_THAT(filled,
              ElementsAre(true, true, true, true, false, true, false, true, false, true, true, true, false, true));
}

// The pointer has eight different bytes, so a wrong byte order cannot go unnoticed. Key 5 is the
// last word: 8 bytes of header plus 5 * 8 gives offset 48, and the word ends at 56, the size of
// the map.
TEST_F(Direct, PointersAreLittleEndianAfterTheNodeHeader) {
  use(Ptrs::Physical);
  bmap_.b_last_allocated_ptr = 0x0102030405060708ULL;
  ASSERT_EQ(ops()->bop_insert(&bmap_, 5, bh_ptr(5)), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&bmap_.b_u);
  std::vector<unsigned char> header(bytes, bytes + 8), key5(bytes + 48, bytes + 56), key0(bytes + 8, bytes + 16);
  EXPECT_THAT(header, ElementsAre(0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A));
  EXPECT_THAT(key5, ElementsAre(0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01));
  EXPECT_THAT(key0, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
}

// The pointer type is not chosen here because lookup returns the stored number untranslated. *ptrp
// is written only on success, so the failing cases expect the 0 it was given. The key of all ones
// shows that the bound is an unsigned comparison.
TEST_F(Direct, Lookup) {
  set({10, 0, 12, 0, 0, 15});
  struct Case {
    __u64 key;
    int level;
    int ret;
    __u64 ptr;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0, 10},
                                         {2, 1, 0, 12},
                                         {5, 1, 0, 15},
                                         {1, 1, -ENOENT, 0},
                                         {6, 1, -ENOENT, 0},
                                         {~0ULL, 1, -ENOENT, 0},
                                         {0, 2, -ENOENT, 0},
                                         {0, 0, -ENOENT, 0}}) {
    __u64 ptr = 0;
    EXPECT_EQ(ops()->bop_lookup(&bmap_, c.key, c.level, &ptr), c.ret) << c.key << " level " << c.level;
    EXPECT_EQ(ptr, c.ptr) << c.key;
  }
}

// The count includes the first key, and the limit is the smaller of 6 - key and maxblocks. In the
// first case key 2 holds 50, key 3 holds 51 and key 4 holds 53 instead of 52, so the run is 2.
// With maxblocks 0 the loop does not run and the count is still 1.
TEST_F(Direct, LookupContig) {
  struct Case {
    std::string name;
    Ptrs type;
    std::vector<__u64> map;
    __u64 key;
    unsigned maxblocks;
    int ret;
    __u64 ptr;
  };
  // Virtual numbers 1..6 start at blocks 500 + 10 * n, except 4 (at 531) and 6 (at 532); 7 is unknown.
  const std::vector<Case> cases = {
      {"physical run broken by a gap of one", Ptrs::Physical, {0, 0, 50, 51, 53, 54}, 2, 8, 2, 50},
      {"bounded by the six pointers", Ptrs::Physical, {0, 0, 0, 0, 60, 61}, 4, 8, 2, 60},
      {"bounded by maxblocks", Ptrs::Physical, {70, 71, 72, 73, 74, 75}, 0, 3, 3, 70},
      {"maxblocks 0 still finds the first", Ptrs::Physical, {70, 71}, 0, 0, 1, 70},
      {"stops at an empty key", Ptrs::Physical, {80, 0, 82}, 0, 8, 1, 80},
      {"empty key", Ptrs::Physical, {80}, 1, 8, -ENOENT, 0},
      {"key above 5", Ptrs::Physical, {80}, 6, 8, -ENOENT, 0},
      {"virtual run through the DAT", Ptrs::Virtual, {5, 3, 4, 6}, 1, 8, 3, 530},
      {"virtual run broken by the translation", Ptrs::Virtual, {3, 5}, 0, 8, 1, 530},
      {"virtual, first translation fails", Ptrs::Virtual, {7}, 0, 8, -ENOENT, 0},
      {"virtual, a later translation fails", Ptrs::Virtual, {4, 6, 7}, 0, 8, -ENOENT, 0},
      {"virtual without a DAT", Ptrs::VirtualNoDat, {4, 6}, 0, 8, -EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Number 7 must stay unknown to the DAT, and the two overrides below must follow the loop,
    // which would leave 4 at 540 and 6 at 560. The map {5, 3, 4, 6} read from key 1 then gives
    // 530, 531, 532 and stops at the empty key 4: a run of 3.
    module_.dat.clear();
    for (__u64 v = 1; v <= 6; ++v) dat_entry(v, 500 + 10 * v);
    dat_entry(4, 531);
    dat_entry(6, 532);
    use(c.type);
    set(c.map);
    __u64 ptr = 0;
    EXPECT_EQ(ops()->bop_lookup_contig(&bmap_, c.key, &ptr, c.maxblocks), c.ret);
    // On failure this is 0 even when the first keys translated well: {4, 6, 7} finds 531 and 532,
    // fails on 7, and returns the error without the partial run, since *ptrp is stored last.
    EXPECT_EQ(ptr, c.ptr);
  }
}

// Entry 1 exists, so the -EIO can only be the injected error and not a missing translation. It has
// to come back unchanged, not folded into -ENOENT.
TEST_F(Direct, LookupContigReturnsTranslationErrors) {
  use(Ptrs::Virtual);
  dat_entry(1, 100);
  set({1});
  module_.errors["translate"] = -EIO;
  __u64 ptr = 0;
  EXPECT_EQ(ops()->bop_lookup_contig(&bmap_, 0, &ptr, 8), -EIO);
  EXPECT_EQ(ptr, 0u);
}

// A physical insert hands out the current b_last_allocated_ptr and then increments it: key 5 gets
// 100 and the counter moves to 101. The last allocated key stays 0, because only virtual
// allocations record it.
TEST_F(Direct, InsertPhysical) {
  use(Ptrs::Physical);
  bmap_.b_last_allocated_ptr = 100;
  bh_[5].b_state = 1UL << 1;  // another flag, kept
  ASSERT_EQ(ops()->bop_insert(&bmap_, 5, bh_ptr(5)), 0);
  EXPECT_THAT(ptrs(), ElementsAre(0, 0, 0, 0, 0, 100));
  EXPECT_EQ(bmap_.b_last_allocated_ptr, 101u);
  EXPECT_EQ(bmap_.b_last_allocated_key, 0u);
  EXPECT_TRUE(dirty());
  EXPECT_EQ(blocks(), 1);
  EXPECT_EQ(bh_[5].b_state, (1UL << 1) | (1UL << kVolatileBit));
  EXPECT_THAT(module_.calls, IsEmpty());

  // Both refusals come before a pointer is taken, so the counter is still 101 and the block count
  // still 1 at the end.
  EXPECT_EQ(ops()->bop_insert(&bmap_, 5, bh_ptr(5)), -EEXIST);
  EXPECT_EQ(ops()->bop_insert(&bmap_, 6, bh_ptr(6)), -ENOENT);
  // This operation answers 1 or 0, not an errno: 1 asks the caller to change the form of the map
  // before inserting.
  EXPECT_EQ(ops()->bop_check_insert(&bmap_, 6), 1);
  EXPECT_EQ(ops()->bop_check_insert(&bmap_, 5), 0);
  EXPECT_EQ(ops()->bop_check_insert(&bmap_, 0), 0);
  EXPECT_EQ(blocks(), 1);
  EXPECT_EQ(bmap_.b_last_allocated_ptr, 101u);
}

// The sequential target wins when it is not 0, otherwise the target in the group is used. The
// target goes into the request before the prepare, and the number stored in the map is read from
// the request after the commit.
TEST_F(Direct, InsertVirtualAllocatesFromTheTargets) {
  use(Ptrs::Virtual);
  module_.target_seq = 300;
  ASSERT_EQ(ops()->bop_insert(&bmap_, 0, bh_ptr(0)), 0);
  module_.target_seq = kNone;
  module_.target_in_group = 400;
  ASSERT_EQ(ops()->bop_insert(&bmap_, 3, bh_ptr(3)), 0);
  EXPECT_THAT(ptrs(), ElementsAre(300, 0, 0, 400, 0, 0));
  EXPECT_THAT(module_.calls,
              ElementsAre("prepare_alloc 300", "commit_alloc 300", "prepare_alloc 400", "commit_alloc 400"));
  EXPECT_EQ(bmap_.b_last_allocated_key, 3u);
  EXPECT_EQ(bmap_.b_last_allocated_ptr, 400u);
  EXPECT_TRUE(is_volatile(bh_[0]) && is_volatile(bh_[3]));
  EXPECT_TRUE(dirty());
  EXPECT_EQ(blocks(), 2);
}

// Prepare is the last step that can fail, and the volatile flag, the pointer, the dirty bit and
// the block count are changed after it. A change moved ahead of the prepare would show up here.
TEST_F(Direct, InsertFailuresLeaveTheMapUnchanged) {
  struct Case {
    std::string name;
    Ptrs type;
    int error;  // of prepare_alloc
    int ret;
  };
  for (const Case& c : std::vector<Case>{{"DAT refuses", Ptrs::Virtual, -ENOSPC, -ENOSPC},
                                         {"DAT fails", Ptrs::Virtual, -EIO, -EIO},
                                         {"no DAT", Ptrs::VirtualNoDat, 0, -EINVAL}}) {
    SCOPED_TRACE(c.name);
    use(c.type);
    module_.errors["prepare_alloc"] = c.error;
    // Values that no successful insert in this test would produce, so an overwrite of either field
    // is visible.
    bmap_.b_last_allocated_key = 7;
    bmap_.b_last_allocated_ptr = 77;
    EXPECT_EQ(ops()->bop_insert(&bmap_, 2, bh_ptr(2)), c.ret);
    EXPECT_THAT(ptrs(), ElementsAre(0, 0, 0, 0, 0, 0));
    EXPECT_FALSE(dirty());
    EXPECT_EQ(blocks(), 0);
    EXPECT_EQ(bmap_.b_last_allocated_key, 7u);
    EXPECT_EQ(bmap_.b_last_allocated_ptr, 77u);
    EXPECT_FALSE(is_volatile(bh_[2]));
    EXPECT_TRUE(module_.dat.empty());
  }
}

// The key is checked first, then the DAT is looked up, then the entry is ended, and only then is
// the pointer cleared. A refused prepare therefore logs one call and leaves both the map and the
// block count as they were.
TEST_F(Direct, Delete) {
  struct Case {
    std::string name;
    Ptrs type;
    std::string error;  // DAT function that fails with -EIO
    __u64 key;
    int ret;
    std::vector<__u64> after;
    std::vector<std::string> calls;
  };
  const std::vector<__u64> before = {11, 0, 13, 0, 0, 16};
  const std::vector<Case> cases = {
      {"physical", Ptrs::Physical, "", 2, 0, {11, 0, 0, 0, 0, 16}, {}},
      {"virtual ends the entry", Ptrs::Virtual, "", 5, 0, {11, 0, 13, 0, 0, 0}, {"prepare_end 16", "commit_end 16"}},
      {"pointer type 1 ends it dead",
       Ptrs::VirtualDeadOnEnd,
       "",
       0,
       0,
       {0, 0, 13, 0, 0, 16},
       {"prepare_end 11", "commit_end 11 dead"}},
      {"DAT error at prepare", Ptrs::Virtual, "prepare_end", 0, -EIO, before, {"prepare_end 11"}},
      {"no DAT", Ptrs::VirtualNoDat, "", 0, -EINVAL, before, {}},
      {"empty key", Ptrs::Virtual, "", 1, -ENOENT, before, {}},
      {"key above 5", Ptrs::Physical, "", 6, -ENOENT, before, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.type);
    module_.calls.clear();
    module_.errors.clear();
    if (!c.error.empty()) module_.errors[c.error] = -EIO;
    for (__u64 v : before) dat_entry(v, 900 + v);
    set(before);
    // One block for each of the three pointers in `before`. It is set again for every case, as a
    // successful delete takes one away.
    module_.blocks[&inode_] = 3;
    EXPECT_EQ(ops()->bop_delete(&bmap_, c.key), c.ret);
    EXPECT_EQ(ptrs(), c.after);
    EXPECT_EQ(module_.calls, c.calls);
    EXPECT_EQ(blocks(), c.ret == 0 ? 2 : 3);
  }
}

// Each pointer is 20 plus its key, so a key paired with the wrong pointer is noticed. The 99 in
// the outputs shows that they are not written on -ENOENT.
TEST_F(Direct, SeekLastAndGather) {
  set({0, 21, 0, 0, 24, 0});
  struct Seek {
    __u64 start;
    int ret;
    __u64 key;
  };
  for (const Seek& s :
       std::vector<Seek>{{0, 0, 1}, {1, 0, 1}, {2, 0, 4}, {5, -ENOENT, 99}, {6, -ENOENT, 99}, {~0ULL, -ENOENT, 99}}) {
    __u64 key = 99;
    EXPECT_EQ(ops()->bop_seek_key(&bmap_, s.start, &key), s.ret) << s.start;
    EXPECT_EQ(key, s.key) << s.start;
  }
  __u64 last = 99;
  EXPECT_EQ(ops()->bop_last_key(&bmap_, &last), 0);
  EXPECT_EQ(last, 4u);

  struct Gather {
    int nitems;
    std::vector<__u64> keys;
  };
  // `nitems` bounds the keys looked at, not the entries returned: 3 covers keys 0 to 2 and finds
  // only key 1, while 5 reaches key 4. Both -1 and 9 are taken as six, so output arrays of six are
  // enough.
  for (const Gather& g :
       std::vector<Gather>{{3, {1}}, {0, {}}, {1, {}}, {5, {1, 4}}, {6, {1, 4}}, {-1, {1, 4}}, {9, {1, 4}}}) {
    __u64 keys[6] = {}, p[6] = {};
    const int n = ops()->bop_gather_data(&bmap_, keys, p, g.nitems);
    // Stops the test on a wrong count, because the loop below indexes the expected keys by it.
    ASSERT_EQ(n, static_cast<int>(g.keys.size())) << g.nitems;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(keys[i], g.keys[i]);
      EXPECT_EQ(p[i], 20 + g.keys[i]);
    }
  }

  set({});
  last = 99;
  EXPECT_EQ(ops()->bop_last_key(&bmap_, &last), -ENOENT);
  EXPECT_EQ(last, 99u);
  __u64 key = 99;
  EXPECT_EQ(ops()->bop_seek_key(&bmap_, 0, &key), -ENOENT);
  set({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ops()->bop_last_key(&bmap_, &last), 0);
  EXPECT_EQ(last, 5u);
}

// The buffer's volatile flag picks the path. Without it, the block moves to a new virtual number
// and the buffer becomes volatile; with it, the number is kept and its DAT entry is only marked
// dirty. The flag thus prevents a second renumbering of the same buffer.
TEST_F(Direct, Propagate) {
  struct Case {
    std::string name;
    Ptrs type;
    bool was_volatile;
    std::string error;  // DAT function that fails with -EIO
    __u64 key;
    int ret;
    std::vector<__u64> after;
    std::vector<std::string> calls;
  };
  const std::vector<__u64> before = {0, 0, 12, 0, 0, 0};
  const std::vector<Case> cases = {
      {"physical: nothing to do", Ptrs::Physical, false, "", 2, 0, before, {}},
      {"new virtual block for a buffer not yet volatile",
       Ptrs::Virtual,
       false,
       "",
       2,
       0,
       {0, 0, 1000, 0, 0, 0},
       {"prepare_update 12", "commit_update 12 to 1000"}},
      {"pointer type 1 ends the old entry dead",
       Ptrs::VirtualDeadOnEnd,
       false,
       "",
       2,
       0,
       {0, 0, 1000, 0, 0, 0},
       {"prepare_update 12", "commit_update 12 to 1000 dead"}},
      {"volatile buffer: its entry is marked dirty", Ptrs::Virtual, true, "", 2, 0, before, {"mark_dirty 12"}},
      {"DAT error at prepare", Ptrs::Virtual, false, "prepare_update", 2, -EIO, before, {"prepare_update 12"}},
      {"DAT error marking dirty", Ptrs::Virtual, true, "mark_dirty", 2, -EIO, before, {"mark_dirty 12"}},
      {"key above 5", Ptrs::Virtual, false, "", 6, -EINVAL, before, {}},
      {"no DAT", Ptrs::VirtualNoDat, false, "", 2, -EINVAL, before, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.type);
    module_.calls.clear();
    module_.errors.clear();
    module_.dat.clear();
    // Set back for every case so that a successful update always yields 1000, whatever the cases
    // before it used up.
    module_.next_vblocknr = 1000;
    if (!c.error.empty()) module_.errors[c.error] = -EIO;
    dat_entry(12, 512);
    set(before);
    buffer_head& bh = bh_[c.key];
    // Assigned whole, since cases share the buffer of key 2 and an earlier update would have left
    // it volatile.
    bh.b_state = c.was_volatile ? 1UL << kVolatileBit : 0;
    EXPECT_EQ(ops()->bop_propagate(&bmap_, &bh), c.ret);
    EXPECT_EQ(ptrs(), c.after);
    EXPECT_EQ(module_.calls, c.calls);
    // Two logged calls mean prepare and commit both ran, the only way a buffer becomes volatile
    // here. A failed prepare logs one call and must leave the flag clear.
    const bool updated = c.calls.size() == 2;
    EXPECT_EQ(is_volatile(bh), c.was_volatile || updated);
    if (c.name.starts_with("volatile buffer")) {
      EXPECT_TRUE(module_.dirty.contains(12));
    }
  }
}

// In a physical map the written block replaces the stored pointer, so 33 becomes 7777. The 0xEE
// fill reveals exactly which bytes of the record assign writes.
TEST_F(Direct, AssignPhysical) {
  use(Ptrs::Physical);
  set({0, 0, 0, 33});
  union lindra_binfo binfo;
  std::memset(&binfo, 0xEE, sizeof binfo);
  buffer_head* bh = &bh_[3];
  ASSERT_EQ(ops()->bop_assign(&bmap_, &bh, 7777, &binfo), 0);
  EXPECT_THAT(ptrs(), ElementsAre(0, 0, 0, 7777, 0, 0));
  const auto* b = reinterpret_cast<const unsigned char*>(&binfo);
  // bi_blkoff = 3 little-endian, bi_level = 0, bi_pad left as it was.
  EXPECT_THAT(std::vector<unsigned char>(b, b + 16),
              ElementsAre(3, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE));
  EXPECT_THAT(module_.messages, IsEmpty());
}

// The map keeps the virtual number and only the DAT learns block 8888. 0x0A0B is the 2571 of the
// call log and the bytes 0B 0A of the record. The key comes second here, at byte 8, whereas the
// physical form puts it at byte 0.
TEST_F(Direct, AssignVirtual) {
  use(Ptrs::Virtual);
  dat_entry(0x0A0B, 0);
  set({0, 0x0A0B});
  union lindra_binfo binfo;
  std::memset(&binfo, 0xEE, sizeof binfo);
  buffer_head* bh = &bh_[1];
  ASSERT_EQ(ops()->bop_assign(&bmap_, &bh, 8888, &binfo), 0);
  EXPECT_THAT(ptrs(), ElementsAre(0, 0x0A0B, 0, 0, 0, 0));
  EXPECT_THAT(module_.calls, ElementsAre("prepare_start 2571", "commit_start 2571 at 8888"));
  EXPECT_EQ(module_.dat[0x0A0B].blocknr, 8888u);
  const auto* b = reinterpret_cast<const unsigned char*>(&binfo);
  EXPECT_THAT(std::vector<unsigned char>(b, b + 16), ElementsAre(0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));

  // The same buffer is assigned again, now with a failing prepare: the entry stays at 8888 and the
  // record keeps its fill, because *binfo is written after the commit. `b` still points at the
  // refilled record.
  module_.calls.clear();
  module_.errors["prepare_start"] = -ENOMEM;
  std::memset(&binfo, 0xEE, sizeof binfo);
  EXPECT_EQ(ops()->bop_assign(&bmap_, &bh, 9999, &binfo), -ENOMEM);
  EXPECT_EQ(module_.dat[0x0A0B].blocknr, 8888u);
  EXPECT_THAT(module_.calls, ElementsAre("prepare_start 2571"));
  EXPECT_EQ(b[0], 0xEE);
}

// The checks run in the order key, pointer, DAT. The first two log a critical message, while a
// missing DAT returns -EINVAL silently, so that case uses key 1, whose pointer 21 gets it past the
// earlier checks.
TEST_F(Direct, AssignRefusals) {
  struct Case {
    std::string name;
    Ptrs type;
    __u64 key;
    int ret;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"key above 5", Ptrs::Physical, 6, -EINVAL, {"lindra_direct_assign (ino=42): invalid key: 6"}},
      {"key without a pointer", Ptrs::Physical, 0, -EINVAL, {"lindra_direct_assign (ino=42): invalid pointer: 0"}},
      {"virtual key without a pointer",
       Ptrs::Virtual,
       0,
       -EINVAL,
       {"lindra_direct_assign (ino=42): invalid pointer: 0"}},
      {"no DAT", Ptrs::VirtualNoDat, 1, -EINVAL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.type);
    module_.messages.clear();
    set({0, 21});
    union lindra_binfo binfo;
    std::memset(&binfo, 0xEE, sizeof binfo);
    buffer_head* bh = &bh_[c.key];
    EXPECT_EQ(ops()->bop_assign(&bmap_, &bh, 5, &binfo), c.ret);
    EXPECT_THAT(ptrs(), ElementsAre(0, 21, 0, 0, 0, 0));
    std::vector<std::string> texts;
    for (const auto& m : module_.messages) {
      EXPECT_EQ(m.level, KERN_CRIT);
      texts.push_back(m.text);
    }
    EXPECT_EQ(texts, c.messages);
    // One byte is enough to tell: both forms of the record begin with a little-endian number whose
    // low byte would be 0, 1 or 21 here, not 0xEE.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&binfo)[0], 0xEE);
  }
}

// A stand-in for the B-tree form: its delete and clear are recorded.
std::vector<std::string> g_btree_calls;
// A global, like the call log, because the table holds plain function pointers that cannot carry a
// test's state. The test resets both for each case.
int g_btree_delete_result = 0;
int btree_delete(struct lindra_bmap*, __u64 key) {
  g_btree_calls.push_back("delete " + std::to_string(key));
  return g_btree_delete_result;
}
void btree_clear(struct lindra_bmap*) { g_btree_calls.push_back("clear"); }
// The braces leave the other slots null. Delete and clear are enough, as the conversion calls
// nothing else through the old table.
const lindra_bmap_operations kBtreeOps = [] {
  lindra_bmap_operations o{};
  o.bop_delete = btree_delete;
  o.bop_clear = btree_clear;
  return o;
}();

// Conversion walks keys 0 to 5 beside the ascending `keys`. For 1, 3, 5 less 3, key 1 takes 10,
// key 3 matches but is the deleted one and becomes 0, and key 5 takes 12; the others are cleared.
// A deleted key 6 is never reached by the walk, so its 26 is dropped.
TEST_F(Direct, DeleteAndConvert) {
  struct Case {
    std::string name;
    __u64 key;
    std::vector<__u64> keys;
    std::vector<__u64> ptrs;
    int n;  // -1: keys.size()
    int delete_result;
    int ret;
    std::vector<__u64> after;  // empty: the map is left as it was
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"keys 1, 3, 5 less 3", 3, {1, 3, 5}, {10, 11, 12}, -1, 0, 0, {0, 10, 0, 0, 0, 12}, {"delete 3", "clear"}},
      {"the deleted key may lie above 5",
       6,
       {0, 2, 6},
       {20, 22, 26},
       -1,
       0,
       0,
       {20, 0, 22, 0, 0, 0},
       {"delete 6", "clear"}},
      {"no entries", 0, {}, {}, -1, 0, 0, {0, 0, 0, 0, 0, 0}, {"delete 0", "clear"}},
      {"a key to keep above 5", 1, {1, 4, 7}, {10, 14, 17}, -1, 0, -EINVAL, {}, {}},
      {"negative count", 1, {1}, {10}, -1 - 1, 0, -EINVAL, {}, {}},
      {"the form's delete fails", 3, {1, 3}, {10, 11}, -1, -EIO, -EIO, {}, {"delete 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_btree_calls.clear();
    g_btree_delete_result = c.delete_result;
    // Reinstalled for every case, since a successful conversion replaces the table with the direct
    // one.
    bmap_.b_ops = &kBtreeOps;
    set({91, 92, 93, 94, 95, 96});
    std::vector<__u64> keys = c.keys, p = c.ptrs;
    // -1 is taken as "use the size", so the negative-count case passes -2. With no entries, data()
    // may be null; the count of 0 keeps it from being read.
    const int n = c.n == -1 ? static_cast<int>(keys.size()) : c.n;
    EXPECT_EQ(lindra_direct_delete_and_convert(&bmap_, c.key, keys.data(), p.data(), n), c.ret);
    EXPECT_EQ(g_btree_calls, c.calls);
    if (c.ret == 0) {
      EXPECT_EQ(ptrs(), c.after);
      EXPECT_NE(bmap_.b_ops, &kBtreeOps);
      EXPECT_EQ(bmap_.b_ops->bop_check_insert(&bmap_, 6), 1) << "the direct operations are installed";
    } else {
      // Refused input is detected before the old delete is called, and a failing delete returns
      // before anything is cleared or copied, so pointers and table are both as before.
      EXPECT_THAT(ptrs(), ElementsAre(91, 92, 93, 94, 95, 96));
      EXPECT_EQ(bmap_.b_ops, &kBtreeOps);
    }
    EXPECT_EQ(bmap_.b_u.u_data[0], 0x5A5A5A5A5A5A5A5AULL);
  }
}

// Here the old operations are the direct ones: their delete empties key 3 and takes one block off
// the count, and the NULL clear is skipped. Rewriting the pointers does not count blocks, so 3
// becomes 2 and not less.
TEST_F(Direct, DeleteAndConvertFromADirectMap) {
  use(Ptrs::Physical);
  set({0, 10, 0, 11, 0, 12});
  module_.blocks[&inode_] = 3;
  __u64 keys[] = {1, 3, 5}, p[] = {10, 11, 12};
  ASSERT_EQ(lindra_direct_delete_and_convert(&bmap_, 3, keys, p, 3), 0);
  EXPECT_THAT(ptrs(), ElementsAre(0, 10, 0, 0, 0, 12));
  EXPECT_EQ(blocks(), 2);
}

}  // namespace
