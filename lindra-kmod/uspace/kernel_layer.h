/* SPDX-License-Identifier: GPL-2.0 */
/*
 * User-space stand-ins of the kernel interfaces that the module's block-map code uses, so that the
 * same sources build as a module and as a library for the tests: fixed-width and little-endian types,
 * byte order, atomic bit operations, buffer heads, inodes, super blocks, message levels.
 */
#ifndef _LINDRA_KERNEL_LAYER_H
#define _LINDRA_KERNEL_LAYER_H

#include <assert.h>
#include <endian.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <linux/types.h> /* __u8 to __u64, __le64: the kernel's user-space definitions */

typedef __u64 sector_t;

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define min_t(type, x, y)                                                                                              \
	({                                                                                                             \
		type __x = (x);                                                                                        \
		type __y = (y);                                                                                        \
		__x < __y ? __x : __y;                                                                                 \
	})

#define le64_to_cpu(x) ((__u64)le64toh(x))
#define cpu_to_le64(x) ((__le64)htole64(x))

#define KERN_SOH "\001"
#define KERN_CRIT KERN_SOH "2"

#define BITS_PER_LONG (CHAR_BIT * (int)sizeof(long))

static inline int test_bit(long nr, const volatile unsigned long *addr)
{
	return 1UL & (__atomic_load_n(&addr[nr / BITS_PER_LONG], __ATOMIC_RELAXED) >> (nr % BITS_PER_LONG));
}

static inline void set_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(&addr[nr / BITS_PER_LONG], 1UL << (nr % BITS_PER_LONG), __ATOMIC_RELAXED);
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(&addr[nr / BITS_PER_LONG], ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_RELAXED);
}

/* The kernel's own buffer state bits; file systems use the bits from BH_PrivateStart on. */
enum bh_state_bits {
	BH_Uptodate,
	BH_Dirty,
	BH_Lock,
	BH_Req,
	BH_Mapped,
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Unwritten,
	BH_Quiet,
	BH_Meta,
	BH_Prio,
	BH_Defer_Completion,
	BH_PrivateStart,
};

struct buffer_head {
	unsigned long b_state;
	sector_t b_blocknr;
	size_t b_size;
	char *b_data;
};

struct super_block {
	char s_id[32];
};

struct inode {
	unsigned long i_ino;
	struct super_block *i_sb;
};

struct rw_semaphore {
	long count;
};

struct list_head {
	struct list_head *next, *prev;
};

#endif /* _LINDRA_KERNEL_LAYER_H */
