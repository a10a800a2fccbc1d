// SPDX-License-Identifier: GPL-2.0
/*
 * The direct block map of lindra: the pointers of keys 0 to 5 kept, little-endian, in the words 1 to 6
 * of the inode's block-map record (word 0 is the node header). Pointers are physical block numbers, or
 * virtual block numbers of the DAT when the map's pointer type is above 0.
 *
 * The module reaches these operations through lindra_direct_ops, installed by lindra_direct_init().
 * Callers hold bmap->b_sem; nothing here takes a lock. Every operation checks its key against the six
 * pointers before it touches one, and a virtual map without a DAT is refused (-EINVAL) by the
 * operations that would use the DAT, before anything changes.
 */

#include "kernel.h"
#include "lindra.h"
#include "alloc.h"
#include "dat.h"
#include "bmap.h"
#include "direct.h"

static inline __le64 *lindra_direct_dptrs(const struct lindra_bmap *direct)
{
	return (__le64 *)((struct lindra_direct_node *)direct->b_u.u_data + 1);
}

static inline __u64 lindra_direct_get_ptr(const struct lindra_bmap *direct, __u64 key)
{
	return le64_to_cpu(*(lindra_direct_dptrs(direct) + key));
}

static inline void lindra_direct_set_ptr(struct lindra_bmap *direct, __u64 key, __u64 ptr)
{
	*(lindra_direct_dptrs(direct) + key) = cpu_to_le64(ptr);
}

/*
 * The DAT that translates the map's pointers: NULL for a physical map. A virtual map without a DAT
 * cannot be served: -EINVAL.
 */
static int lindra_direct_dat(const struct lindra_bmap *bmap, struct inode **datp)
{
	*datp = NULL;
	if (!lindra_bmap_use_virtual(bmap))
		return 0;
	*datp = lindra_bmap_get_dat(bmap);
	return *datp ? 0 : -EINVAL;
}

/* The pointer of `key` at `level` 1 (a direct map has no other level); -ENOENT when there is none. */
static int lindra_direct_lookup(const struct lindra_bmap *direct, __u64 key, int level, __u64 *ptrp)
{
	__u64 ptr;

	if (key > LINDRA_DIRECT_KEY_MAX || level != 1)
		return -ENOENT;
	ptr = lindra_direct_get_ptr(direct, key);
	if (ptr == LINDRA_BMAP_INVALID_PTR)
		return -ENOENT;

	*ptrp = ptr;
	return 0;
}

/*
 * The block of `key` (translated when virtual) in *ptrp, and how many of the following keys, up to
 * `maxblocks` in all, map to the blocks right after it: the count (at least 1) or a negative errno.
 */
static int lindra_direct_lookup_contig(const struct lindra_bmap *direct, __u64 key, __u64 *ptrp, unsigned int maxblocks)
{
	struct inode *dat;
	__u64 ptr, ptr2;
	sector_t blocknr;
	unsigned int limit, cnt;
	int ret;

	if (key > LINDRA_DIRECT_KEY_MAX)
		return -ENOENT;
	ptr = lindra_direct_get_ptr(direct, key);
	if (ptr == LINDRA_BMAP_INVALID_PTR)
		return -ENOENT;

	ret = lindra_direct_dat(direct, &dat);
	if (ret < 0)
		return ret;
	if (dat) {
		ret = lindra_dat_translate(dat, ptr, &blocknr);
		if (ret < 0)
			return ret;
		ptr = blocknr;
	}

	limit = min_t(unsigned int, LINDRA_DIRECT_KEY_MAX - key + 1, maxblocks);
	for (cnt = 1; cnt < limit; cnt++) {
		ptr2 = lindra_direct_get_ptr(direct, key + cnt);
		if (ptr2 == LINDRA_BMAP_INVALID_PTR)
			break;
		if (dat) {
			ret = lindra_dat_translate(dat, ptr2, &blocknr);
			if (ret < 0)
				return ret;
			ptr2 = blocknr;
		}
		if (ptr2 != ptr + cnt)
			break;
	}
	*ptrp = ptr;
	return cnt;
}

/*
 * Gives `key` a new block for the data buffer that `ptr` carries: a virtual block number from the
 * DAT, or the map's next physical pointer. 0, -ENOENT (key too large), -EEXIST, or the DAT's error
 * with nothing changed.
 */
static int lindra_direct_insert(struct lindra_bmap *bmap, __u64 key, __u64 ptr)
{
	union lindra_bmap_ptr_req req;
	struct buffer_head *bh;
	struct inode *dat;
	int ret;

	if (key > LINDRA_DIRECT_KEY_MAX)
		return -ENOENT;
	if (lindra_direct_get_ptr(bmap, key) != LINDRA_BMAP_INVALID_PTR)
		return -EEXIST;

	ret = lindra_direct_dat(bmap, &dat);
	if (ret < 0)
		return ret;
	if (dat) {
		req.bpr_ptr = lindra_bmap_find_target_seq(bmap, key);
		if (req.bpr_ptr == LINDRA_BMAP_INVALID_PTR)
			req.bpr_ptr = lindra_bmap_find_target_in_group(bmap);
		ret = lindra_dat_prepare_alloc(dat, &req.bpr_req);
		if (ret < 0)
			return ret;
	} else {
		req.bpr_ptr = bmap->b_last_allocated_ptr++;
	}

	bh = (struct buffer_head *)((unsigned long)ptr);
	if (!buffer_lindra_volatile(bh))
		set_buffer_lindra_volatile(bh);

	if (dat)
		lindra_dat_commit_alloc(dat, &req.bpr_req);
	lindra_direct_set_ptr(bmap, key, req.bpr_ptr);

	if (!lindra_bmap_dirty(bmap))
		lindra_bmap_set_dirty(bmap);

	if (dat) {
		bmap->b_last_allocated_key = key;
		bmap->b_last_allocated_ptr = req.bpr_ptr;
	}

	lindra_inode_add_blocks(bmap->b_inode, 1);
	return 0;
}

/* Removes the block of `key`, ending its DAT entry when virtual. 0, -ENOENT, or the DAT's error. */
static int lindra_direct_delete(struct lindra_bmap *bmap, __u64 key)
{
	union lindra_bmap_ptr_req req;
	struct inode *dat;
	int ret;

	if (key > LINDRA_DIRECT_KEY_MAX || lindra_direct_get_ptr(bmap, key) == LINDRA_BMAP_INVALID_PTR)
		return -ENOENT;

	ret = lindra_direct_dat(bmap, &dat);
	if (ret < 0)
		return ret;
	if (dat) {
		req.bpr_ptr = lindra_direct_get_ptr(bmap, key);
		ret = lindra_dat_prepare_end(dat, &req.bpr_req);
		if (ret < 0)
			return ret;
		lindra_dat_commit_end(dat, &req.bpr_req, lindra_bmap_dead_on_end(bmap));
	}

	lindra_direct_set_ptr(bmap, key, LINDRA_BMAP_INVALID_PTR);
	lindra_inode_sub_blocks(bmap->b_inode, 1);
	return 0;
}

/* The first key from `start` that has a block, in *keyp; -ENOENT when none has. */
static int lindra_direct_seek_key(const struct lindra_bmap *direct, __u64 start, __u64 *keyp)
{
	__u64 key;

	for (key = start; key <= LINDRA_DIRECT_KEY_MAX; key++) {
		if (lindra_direct_get_ptr(direct, key) != LINDRA_BMAP_INVALID_PTR) {
			*keyp = key;
			return 0;
		}
	}
	return -ENOENT;
}

/* The highest key that has a block, in *keyp; -ENOENT for an empty map. */
static int lindra_direct_last_key(const struct lindra_bmap *direct, __u64 *keyp)
{
	__u64 key, lastkey;

	lastkey = LINDRA_DIRECT_KEY_MAX + 1;
	for (key = LINDRA_DIRECT_KEY_MIN; key <= LINDRA_DIRECT_KEY_MAX; key++)
		if (lindra_direct_get_ptr(direct, key) != LINDRA_BMAP_INVALID_PTR)
			lastkey = key;

	if (lastkey == LINDRA_DIRECT_KEY_MAX + 1)
		return -ENOENT;

	*keyp = lastkey;
	return 0;
}

/* 1 when `key` does not fit in a direct map (the map must change form first), else 0. */
static int lindra_direct_check_insert(const struct lindra_bmap *bmap, __u64 key)
{
	return key > LINDRA_DIRECT_KEY_MAX;
}

/*
 * Copies the entries of the keys below `nitems` (all six when `nitems` is negative or above 6) into
 * keys[] and ptrs[], in key order; the number copied.
 */
static int lindra_direct_gather_data(struct lindra_bmap *direct, __u64 *keys, __u64 *ptrs, int nitems)
{
	__u64 key, ptr;
	int n;

	if (nitems > LINDRA_DIRECT_NBLOCKS || nitems < 0)
		nitems = LINDRA_DIRECT_NBLOCKS;
	n = 0;
	for (key = 0; key < (__u64)nitems; key++) {
		ptr = lindra_direct_get_ptr(direct, key);
		if (ptr != LINDRA_BMAP_INVALID_PTR) {
			keys[n] = key;
			ptrs[n] = ptr;
			n++;
		}
	}
	return n;
}

/*
 * A data buffer of a virtual map is about to be written: a buffer not yet volatile gets a new virtual
 * block number (a DAT update) and becomes volatile; a volatile one only marks its DAT entry dirty.
 * Physical maps have nothing to do. 0 or a negative errno (-EINVAL for a key the map cannot hold).
 */
static int lindra_direct_propagate(struct lindra_bmap *bmap, struct buffer_head *bh)
{
	union lindra_bmap_ptr_req oldreq, newreq;
	struct inode *dat;
	__u64 key;
	__u64 ptr;
	int ret;

	if (!lindra_bmap_use_virtual(bmap))
		return 0;

	ret = lindra_direct_dat(bmap, &dat);
	if (ret < 0)
		return ret;
	key = lindra_bmap_data_get_key(bmap, bh);
	if (key > LINDRA_DIRECT_KEY_MAX)
		return -EINVAL;
	ptr = lindra_direct_get_ptr(bmap, key);
	if (!buffer_lindra_volatile(bh)) {
		oldreq.bpr_ptr = ptr;
		newreq.bpr_ptr = ptr;
		ret = lindra_dat_prepare_update(dat, &oldreq.bpr_req, &newreq.bpr_req);
		if (ret < 0)
			return ret;
		lindra_dat_commit_update(dat, &oldreq.bpr_req, &newreq.bpr_req, lindra_bmap_dead_on_end(bmap));
		set_buffer_lindra_volatile(bh);
		lindra_direct_set_ptr(bmap, key, newreq.bpr_ptr);
	} else {
		ret = lindra_dat_mark_dirty(dat, ptr);
	}

	return ret;
}

/* Physical map: the key's pointer becomes the written block. */
static int lindra_direct_assign_p(struct lindra_bmap *direct, __u64 key, sector_t blocknr, union lindra_binfo *binfo)
{
	lindra_direct_set_ptr(direct, key, blocknr);

	binfo->bi_dat.bi_blkoff = cpu_to_le64(key);
	binfo->bi_dat.bi_level = 0;
	return 0;
}

/* Virtual map: the key's DAT entry starts at the written block. */
static int lindra_direct_assign_v(struct inode *dat, __u64 key, __u64 ptr, sector_t blocknr, union lindra_binfo *binfo)
{
	union lindra_bmap_ptr_req req;
	int ret;

	req.bpr_ptr = ptr;
	ret = lindra_dat_prepare_start(dat, &req.bpr_req);
	if (ret < 0)
		return ret;
	lindra_dat_commit_start(dat, &req.bpr_req, blocknr);

	binfo->bi_v.bi_vblocknr = cpu_to_le64(ptr);
	binfo->bi_v.bi_blkoff = cpu_to_le64(key);
	return 0;
}

/*
 * The data buffer *bh was written at `blocknr`: record it in the map (physical) or in the DAT
 * (virtual), and describe the block in *binfo. 0 or a negative errno; a key without a pointer is a
 * critical error of the module (-EINVAL).
 */
static int lindra_direct_assign(struct lindra_bmap *bmap, struct buffer_head **bh, sector_t blocknr,
				union lindra_binfo *binfo)
{
	struct inode *dat;
	__u64 key;
	__u64 ptr;
	int ret;

	key = lindra_bmap_data_get_key(bmap, *bh);
	if (unlikely(key > LINDRA_DIRECT_KEY_MAX)) {
		lindra_crit(bmap->b_inode->i_sb, "%s (ino=%lu): invalid key: %llu", __func__, bmap->b_inode->i_ino,
			    (unsigned long long)key);
		return -EINVAL;
	}
	ptr = lindra_direct_get_ptr(bmap, key);
	if (unlikely(ptr == LINDRA_BMAP_INVALID_PTR)) {
		lindra_crit(bmap->b_inode->i_sb, "%s (ino=%lu): invalid pointer: %llu", __func__, bmap->b_inode->i_ino,
			    (unsigned long long)ptr);
		return -EINVAL;
	}

	ret = lindra_direct_dat(bmap, &dat);
	if (ret < 0)
		return ret;
	return dat ? lindra_direct_assign_v(dat, key, ptr, blocknr, binfo)
		   : lindra_direct_assign_p(bmap, key, blocknr, binfo);
}

static const struct lindra_bmap_operations lindra_direct_ops = {
	.bop_lookup = lindra_direct_lookup,
	.bop_lookup_contig = lindra_direct_lookup_contig,
	.bop_insert = lindra_direct_insert,
	.bop_delete = lindra_direct_delete,
	.bop_clear = NULL,

	.bop_propagate = lindra_direct_propagate,

	.bop_lookup_dirty_buffers = NULL,

	.bop_assign = lindra_direct_assign,
	.bop_mark = NULL,

	.bop_seek_key = lindra_direct_seek_key,
	.bop_last_key = lindra_direct_last_key,

	.bop_check_insert = lindra_direct_check_insert,
	.bop_check_delete = NULL,
	.bop_gather_data = lindra_direct_gather_data,
};

int lindra_direct_init(struct lindra_bmap *bmap)
{
	bmap->b_ops = &lindra_direct_ops;
	return 0;
}

int lindra_direct_delete_and_convert(struct lindra_bmap *bmap, __u64 key, __u64 *keys, __u64 *ptrs, int n)
{
	__u64 i;
	int j, ret;

	/* Refuse before anything changes: entries that would be lost, or copied past the six pointers. */
	if (n < 0)
		return -EINVAL;
	for (j = 0; j < n; j++)
		if (keys[j] != key && keys[j] > LINDRA_DIRECT_KEY_MAX)
			return -EINVAL;

	ret = bmap->b_ops->bop_delete(bmap, key);
	if (ret < 0)
		return ret;

	if (bmap->b_ops->bop_clear)
		bmap->b_ops->bop_clear(bmap);

	for (i = 0, j = 0; i < LINDRA_DIRECT_NBLOCKS; i++) {
		if (j < n && i == keys[j]) {
			lindra_direct_set_ptr(bmap, i, i == key ? LINDRA_BMAP_INVALID_PTR : ptrs[j]);
			j++;
		} else {
			lindra_direct_set_ptr(bmap, i, LINDRA_BMAP_INVALID_PTR);
		}
	}

	lindra_direct_init(bmap);
	return 0;
}
