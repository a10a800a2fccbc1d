/* SPDX-License-Identifier: GPL-2.0 */
/* Persistent object allocator: the request of a two-phase allocation. */
#ifndef _LINDRA_ALLOC_H
#define _LINDRA_ALLOC_H

#include "kernel.h"

/*
 * struct lindra_palloc_req - request of a two-phase entry change (prepare, then commit or abort)
 * @pr_entry_nr: entry number (a virtual block number for the DAT)
 * @pr_desc_bh: buffer of the group descriptor block
 * @pr_bitmap_bh: buffer of the bitmap block
 * @pr_entry_bh: buffer of the entry block
 */
struct lindra_palloc_req {
	__u64 pr_entry_nr;
	struct buffer_head *pr_desc_bh;
	struct buffer_head *pr_bitmap_bh;
	struct buffer_head *pr_entry_bh;
};

static_assert(offsetof(struct lindra_palloc_req, pr_entry_nr) == 0, "the entry number is the first word of a request");
static_assert(sizeof(struct lindra_palloc_req) == 8 + 3 * sizeof(void *),
	      "a request is the entry number and three buffer pointers");

#endif /* _LINDRA_ALLOC_H */
