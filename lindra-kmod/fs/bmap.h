/* SPDX-License-Identifier: GPL-2.0 */
/* Block maps: a file's block offsets (keys) and their block pointers. */
#ifndef _LINDRA_BMAP_H
#define _LINDRA_BMAP_H

#include "kernel.h"
#include "alloc.h"
#include "lindra.h"

#define LINDRA_BMAP_INVALID_PTR 0 /* a key without a block */
#define LINDRA_BMAP_SIZE 56	  /* bytes of the map inside the inode's block-map record */
#define LINDRA_BMAP_DIRTY 0	  /* bit of b_state: the map changed since it was written */

struct lindra_bmap;

/*
 * struct lindra_bmap_operations - the operations of one form of block map; a slot may be empty
 */
struct lindra_bmap_operations {
	int (*bop_lookup)(const struct lindra_bmap *bmap, __u64 key, int level, __u64 *ptrp);
	int (*bop_lookup_contig)(const struct lindra_bmap *bmap, __u64 key, __u64 *ptrp, unsigned int maxblocks);
	int (*bop_insert)(struct lindra_bmap *bmap, __u64 key, __u64 ptr);
	int (*bop_delete)(struct lindra_bmap *bmap, __u64 key);
	void (*bop_clear)(struct lindra_bmap *bmap);
	int (*bop_propagate)(struct lindra_bmap *bmap, struct buffer_head *bh);
	void (*bop_lookup_dirty_buffers)(struct lindra_bmap *bmap, struct list_head *listp);
	int (*bop_assign)(struct lindra_bmap *bmap, struct buffer_head **bh, sector_t blocknr,
			  union lindra_binfo *binfo);
	int (*bop_mark)(struct lindra_bmap *bmap, __u64 key, int level);
	int (*bop_seek_key)(const struct lindra_bmap *bmap, __u64 start, __u64 *keyp);
	int (*bop_last_key)(const struct lindra_bmap *bmap, __u64 *keyp);
	int (*bop_check_insert)(const struct lindra_bmap *bmap, __u64 key);
	int (*bop_check_delete)(struct lindra_bmap *bmap, __u64 key);
	int (*bop_gather_data)(struct lindra_bmap *bmap, __u64 *keys, __u64 *ptrs, int nitems);
};

/*
 * struct lindra_bmap - the block map of an inode
 * @b_u: the map itself (its form decides the layout), or its flags byte
 * @b_sem: held by the callers of the operations
 * @b_inode: the owning inode
 * @b_ops: operations of the map's current form
 * @b_last_allocated_key: key of the last virtual allocation
 * @b_last_allocated_ptr: last allocated pointer; the next physical pointer to hand out
 * @b_ptr_type: above 0, virtual pointers through the DAT; 1 also marks ended entries dead
 * @b_state: LINDRA_BMAP_DIRTY
 * @b_nchildren_per_block: used by the B-tree form
 */
struct lindra_bmap {
	union {
		__u8 u_flags;
		__u64 u_data[LINDRA_BMAP_SIZE / sizeof(__u64)];
	} b_u;
	struct rw_semaphore b_sem;
	struct inode *b_inode;
	const struct lindra_bmap_operations *b_ops;
	__u64 b_last_allocated_key;
	__u64 b_last_allocated_ptr;
	int b_ptr_type;
	int b_state;
	__u16 b_nchildren_per_block;
};

static_assert(sizeof(((struct lindra_bmap *)0)->b_u) == 56, "the map is seven 64-bit words");
static_assert(offsetof(struct lindra_bmap, b_u) == 0, "the map opens the record");

/* A pointer, or the DAT request that produces it: the request's entry number is the pointer. */
union lindra_bmap_ptr_req {
	__u64 bpr_ptr;
	struct lindra_palloc_req bpr_req;
};

static_assert(offsetof(union lindra_bmap_ptr_req, bpr_ptr) == offsetof(union lindra_bmap_ptr_req, bpr_req.pr_entry_nr),
	      "the pointer and the request's entry number share the first word");

static inline int lindra_bmap_dirty(const struct lindra_bmap *bmap)
{
	return bmap->b_state & (1 << LINDRA_BMAP_DIRTY);
}

static inline void lindra_bmap_set_dirty(struct lindra_bmap *bmap)
{
	bmap->b_state |= 1 << LINDRA_BMAP_DIRTY;
}

static inline int lindra_bmap_use_virtual(const struct lindra_bmap *bmap)
{
	return bmap->b_ptr_type > 0;
}

/* Ended DAT entries of maps with pointer type 1 are dead at once. */
static inline int lindra_bmap_dead_on_end(const struct lindra_bmap *bmap)
{
	return bmap->b_ptr_type == 1;
}

/* From the rest of the module. */
struct inode *lindra_bmap_get_dat(const struct lindra_bmap *bmap); /* NULL: no DAT */
__u64 lindra_bmap_data_get_key(const struct lindra_bmap *bmap, const struct buffer_head *bh);
__u64 lindra_bmap_find_target_seq(const struct lindra_bmap *bmap, __u64 key); /* 0: none */
__u64 lindra_bmap_find_target_in_group(const struct lindra_bmap *bmap);

#endif /* _LINDRA_BMAP_H */
