/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The direct block map: up to six block pointers, keys 0 to 5, kept in the inode's block-map record
 * itself. A larger key does not fit (check_insert says so) and the module converts the map to its
 * B-tree form; a B-tree map that shrinks below key 6 comes back with lindra_direct_delete_and_convert().
 */
#ifndef _LINDRA_DIRECT_H
#define _LINDRA_DIRECT_H

#include "kernel.h"
#include "bmap.h"

/* The node header in the map's first word; its flags are not touched here. */
struct lindra_direct_node {
	__u8 dn_flags;
	__u8 pad[7];
};

#define LINDRA_DIRECT_NBLOCKS 6
#define LINDRA_DIRECT_KEY_MIN 0
#define LINDRA_DIRECT_KEY_MAX (LINDRA_DIRECT_NBLOCKS - 1)

static_assert(sizeof(struct lindra_direct_node) == sizeof(__u64), "the node header is one word");
static_assert(sizeof(struct lindra_direct_node) + LINDRA_DIRECT_NBLOCKS * sizeof(__le64) == LINDRA_BMAP_SIZE,
	      "the header and six pointers fill the map");

/* Makes `bmap` a direct map (its pointers are left as they are); 0. */
int lindra_direct_init(struct lindra_bmap *bmap);

/*
 * Deletes `key` through the map's current operations, then makes it a direct map holding the `n`
 * entries `keys` (ascending) / `ptrs`, less the deleted one. 0 or a negative errno; -EINVAL, with
 * nothing changed, when `n` is negative or a key to keep is above 5.
 */
int lindra_direct_delete_and_convert(struct lindra_bmap *bmap, __u64 key, __u64 *keys, __u64 *ptrs, int n);

#endif /* _LINDRA_DIRECT_H */
