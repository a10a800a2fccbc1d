/* SPDX-License-Identifier: GPL-2.0 */
/* Disk address translation (DAT): virtual block numbers and their physical blocks. */
#ifndef _LINDRA_DAT_H
#define _LINDRA_DAT_H

#include "kernel.h"
#include "alloc.h"

/*
 * Each change of a DAT entry is made in two phases: a prepare that may fail (0 or a negative errno)
 * and changes nothing, then a commit that cannot fail.
 */
int lindra_dat_translate(struct inode *dat, __u64 vblocknr, sector_t *blocknrp);
int lindra_dat_prepare_alloc(struct inode *dat, struct lindra_palloc_req *req);
void lindra_dat_commit_alloc(struct inode *dat, struct lindra_palloc_req *req);
int lindra_dat_prepare_start(struct inode *dat, struct lindra_palloc_req *req);
void lindra_dat_commit_start(struct inode *dat, struct lindra_palloc_req *req, sector_t blocknr);
int lindra_dat_prepare_end(struct inode *dat, struct lindra_palloc_req *req);
void lindra_dat_commit_end(struct inode *dat, struct lindra_palloc_req *req, int dead);
int lindra_dat_prepare_update(struct inode *dat, struct lindra_palloc_req *oldreq, struct lindra_palloc_req *newreq);
void lindra_dat_commit_update(struct inode *dat, struct lindra_palloc_req *oldreq, struct lindra_palloc_req *newreq,
			      int dead);
int lindra_dat_mark_dirty(struct inode *dat, __u64 vblocknr);

#endif /* _LINDRA_DAT_H */
