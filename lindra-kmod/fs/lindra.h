/* SPDX-License-Identifier: GPL-2.0 */
/* What the block-map code uses of the rest of the lindra module: messages, inode block accounting,
 * the module's buffer flags and the per-block information of a segment. */
#ifndef _LINDRA_H
#define _LINDRA_H

#include "kernel.h"

/* A kernel log message of the module; `level` is one of the KERN_* levels. */
__attribute__((format(printf, 3, 4))) void __lindra_msg(struct super_block *sb, const char *level, const char *fmt,
							...);

#define lindra_crit(sb, fmt, ...) __lindra_msg(sb, KERN_CRIT, fmt, ##__VA_ARGS__)

void lindra_inode_add_blocks(struct inode *inode, int n);
void lindra_inode_sub_blocks(struct inode *inode, int n);

/* The module's "volatile" buffer flag: buffer state bit 18, among the bits private to file systems. */
enum { BH_LINDRA_Volatile = 18 };
static_assert((int)BH_LINDRA_Volatile >= (int)BH_PrivateStart, "the volatile flag is a file system's private bit");

/* Tested and set atomically: other code tests buffer flags concurrently. */
static inline int buffer_lindra_volatile(const struct buffer_head *bh)
{
	return test_bit(BH_LINDRA_Volatile, &bh->b_state);
}

static inline void set_buffer_lindra_volatile(struct buffer_head *bh)
{
	set_bit(BH_LINDRA_Volatile, &bh->b_state);
}

/*
 * union lindra_binfo - information about a block of a segment, little-endian
 * @bi_v: a block reached through a virtual block number
 * @bi_dat: a block of the DAT itself (physical pointers)
 */
struct lindra_binfo_v {
	__le64 bi_vblocknr;
	__le64 bi_blkoff;
};

struct lindra_binfo_dat {
	__le64 bi_blkoff;
	__u8 bi_level;
	__u8 bi_pad[7];
};

union lindra_binfo {
	struct lindra_binfo_v bi_v;
	struct lindra_binfo_dat bi_dat;
};

static_assert(sizeof(struct lindra_binfo_v) == 16, "bi_v is two 64-bit words");
static_assert(sizeof(struct lindra_binfo_dat) == 16, "bi_dat is a 64-bit word, a level and 7 pad bytes");
static_assert(offsetof(struct lindra_binfo_dat, bi_level) == 8, "bi_level follows bi_blkoff");
static_assert(sizeof(union lindra_binfo) == 16, "a block information record is 16 bytes");

#endif /* _LINDRA_H */
