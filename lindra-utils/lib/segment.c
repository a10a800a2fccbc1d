/* Iterators over the partial segments, file entries and block entries of a segment. */
#include <endian.h>
#include <errno.h>
#include <string.h>

#include "lindra-utils/lib/lindra_internal.h"

/* Walks a segment held in memory with three nested iterators: partial segments, the file entries
   in a summary, and the block entries of a file. Each is driven by init, is_end and next, and
   is_end has to return 0 before the current item is used or next is called. A file iterator points
   at its partial segment and a block iterator at its file, so the outer one must stay put while
   the inner one runs. */
#define LINDRA_FINFO_SIZE sizeof(struct lindra_finfo)

/* Host-order copy of a summary header that may be unaligned. */
static struct lindra_segment_summary load_summary(const struct lindra_segment_summary *p)
{
	struct lindra_segment_summary ss;

	memcpy(&ss, p, sizeof(ss));
	ss.ss_datasum = le32toh(ss.ss_datasum);
	ss.ss_sumsum = le32toh(ss.ss_sumsum);
	ss.ss_magic = le32toh(ss.ss_magic);
	ss.ss_bytes = le16toh(ss.ss_bytes);
	ss.ss_flags = le16toh(ss.ss_flags);
	ss.ss_seq = le64toh(ss.ss_seq);
	ss.ss_create = le64toh(ss.ss_create);
	ss.ss_next = le64toh(ss.ss_next);
	ss.ss_nblocks = le32toh(ss.ss_nblocks);
	ss.ss_nfinfo = le32toh(ss.ss_nfinfo);
	ss.ss_sumbytes = le32toh(ss.ss_sumbytes);
	ss.ss_cno = le64toh(ss.ss_cno);
	return ss;
}

static struct lindra_finfo load_finfo(const struct lindra_finfo *p)
{
	struct lindra_finfo fi;

	memcpy(&fi, p, sizeof(fi));
	fi.fi_ino = le64toh(fi.fi_ino);
	fi.fi_cno = le64toh(fi.fi_cno);
	fi.fi_nblocks = le32toh(fi.fi_nblocks);
	fi.fi_ndatablk = le32toh(fi.fi_ndatablk);
	return fi;
}

/* Ranges from 1 to blksize: an offset on a block boundary has a whole block left, not 0. */
static uint64_t block_rest(uint64_t offset, uint64_t blksize)
{
	return blksize - offset % blksize;
}

static uint64_t next_block(uint64_t offset, uint64_t blksize)
{
	return offset + block_rest(offset, blksize);
}

void lindra_psegment_init(struct lindra_psegment *pseg, uint64_t segnum, void *seg, size_t nblocks,
			  const struct lindra *lindra)
{
	const struct lindra_super_block *sb = lindra->n_sb;
	uint64_t bps, skip = 0;

	if (sb == NULL) {
		/* no geometry: an iterator that is at its end at once */
		memset(pseg, 0, sizeof(*pseg));
		pseg->p_segsum = seg;
		errno = EINVAL;
		return;
	}
	bps = le32toh(sb->s_blocks_per_segment);
	/* In segment 0 the walk begins at the first data block. A skip clamped to bps leaves
	   p_maxblocks 0, which puts the iterator at its end. */
	if (segnum == 0) {
		skip = le64toh(sb->s_first_data_block);
		if (skip > bps)
			skip = bps;
	}
	pseg->p_blksize = lindra_get_block_size(lindra);
	pseg->p_maxblocks = bps - skip;
	pseg->p_segblocknr = segnum * bps + skip;
	pseg->p_blocknr = pseg->p_segblocknr;
	pseg->p_segsum = (struct lindra_segment_summary *)((char *)seg + skip * pseg->p_blksize);
	pseg->p_nblocks = nblocks;
	pseg->p_seed = le32toh(sb->s_crc_seed);
}

static int lindra_psegment_is_valid(const struct lindra_psegment *pseg)
{
	struct lindra_segment_summary ss = load_summary(pseg->p_segsum);
	uint64_t left = (pseg->p_segblocknr + pseg->p_maxblocks - pseg->p_blocknr) * pseg->p_blksize;

	if (ss.ss_magic != LINDRA_SEGSUM_MAGIC)
		return 0;
	/* Below 8 the subtraction in the checksum call would wrap, and beyond left the checksum would
	   read past the segment. */
	if (ss.ss_sumbytes < 8 || ss.ss_sumbytes > left || ss.ss_sumbytes < ss.ss_bytes)
		return 0;
	/* a partial segment of no blocks would never advance */
	if (ss.ss_nblocks == 0)
		return 0;
	return lindra_crc32_le(pseg->p_seed, (const char *)pseg->p_segsum + 8, ss.ss_sumbytes - 8) == ss.ss_sumsum;
}

int lindra_psegment_is_end(const struct lindra_psegment *pseg)
{
	if (pseg->p_blocknr >= pseg->p_segblocknr + pseg->p_nblocks)
		return 1;
	/* With 8 blocks from block 0, block 6 is still examined and block 7 is not. Both range tests
	   come before the validity check, because that one reads the summary. */
	if (pseg->p_blocknr + 2 > pseg->p_segblocknr + pseg->p_maxblocks)
		return 1;
	return !lindra_psegment_is_valid(pseg);
}

/* Valid only after is_end returned 0. A step beyond the segment is caught by the next is_end
   before it reads p_segsum. */
void lindra_psegment_next(struct lindra_psegment *pseg)
{
	uint32_t nblocks = le32toh(pseg->p_segsum->ss_nblocks);

	pseg->p_blocknr += nblocks;
	pseg->p_segsum = (struct lindra_segment_summary *)((char *)pseg->p_segsum + nblocks * pseg->p_blksize);
}

/* Counts the gap left where an entry would straddle a block boundary. With 4096-byte blocks, two
   16-byte entries at offset 4088 find 8 bytes left, so none fits there and the result is 8 + 0 + 2
   * 16 = 40. */
uint64_t lindra_binfo_total_size(uint64_t offset, uint64_t blksize, uint64_t binfosize, uint64_t blkcnt)
{
	uint64_t rest = block_rest(offset, blksize);
	uint64_t per_block = blksize / binfosize;
	uint64_t left;

	if (blkcnt * binfosize <= rest)
		return blkcnt * binfosize;
	left = blkcnt - rest / binfosize;
	return rest + (left / per_block) * blksize + (left % per_block) * binfosize;
}

/* The DAT inode has the sizes the other way round: 8 bytes per data entry and 16 per node entry. */
static void lindra_binfo_sizes(const struct lindra_finfo *fi, uint64_t *dsize, uint64_t *nsize)
{
	if (fi->fi_ino == LINDRA_DAT_INO) {
		*dsize = sizeof(uint64_t);
		*nsize = 2 * sizeof(uint64_t);
	} else {
		*dsize = 2 * sizeof(uint64_t);
		*nsize = sizeof(uint64_t);
	}
}

uint64_t lindra_file_info_size(const struct lindra_file *file)
{
	struct lindra_finfo fi = load_finfo(file->f_finfo);
	uint64_t blksize = file->f_psegment->p_blksize;
	uint64_t dsize, nsize, offset, size;

	lindra_binfo_sizes(&fi, &dsize, &nsize);
	offset = file->f_offset + LINDRA_FINFO_SIZE;
	size = lindra_binfo_total_size(offset, blksize, dsize, fi.fi_ndatablk);
	/* Node entries follow the data entries, so their padding depends on where those end. */
	size += lindra_binfo_total_size(offset + size, blksize, nsize, fi.fi_nblocks - fi.fi_ndatablk);
	return LINDRA_FINFO_SIZE + size;
}

static void lindra_file_set_offset(struct lindra_file *file, uint64_t offset)
{
	uint64_t blksize = file->f_psegment->p_blksize;

	if (block_rest(offset, blksize) < LINDRA_FINFO_SIZE)
		offset = next_block(offset, blksize);
	file->f_offset = offset;
	file->f_finfo = (struct lindra_finfo *)((char *)file->f_psegment->p_segsum + offset);
}

void lindra_file_init(struct lindra_file *file, const struct lindra_psegment *pseg)
{
	struct lindra_segment_summary ss = load_summary(pseg->p_segsum);

	file->f_psegment = pseg;
	file->f_index = 0;
	/* File blocks come after the summary, whose length is rounded up to whole blocks: 5000 bytes
	   in 4096-byte blocks take 2. */
	file->f_blocknr = pseg->p_blocknr + (ss.ss_sumbytes + pseg->p_blksize - 1) / pseg->p_blksize;
	lindra_file_set_offset(file, ss.ss_bytes);
}

/* The order of the tests matters: the header must lie within the summary before it is loaded, and
   fi_ndatablk must not exceed fi_nblocks before the size is computed, or the node count would
   wrap. */
int lindra_file_is_end(const struct lindra_file *file)
{
	const struct lindra_psegment *pseg = file->f_psegment;
	struct lindra_segment_summary ss = load_summary(pseg->p_segsum);
	struct lindra_finfo fi;

	if (file->f_index >= ss.ss_nfinfo)
		return 1;
	if (file->f_offset + LINDRA_FINFO_SIZE > ss.ss_sumbytes)
		return 1;
	fi = load_finfo(file->f_finfo);
	if (file->f_blocknr + fi.fi_nblocks - pseg->p_blocknr > ss.ss_nblocks)
		return 1;
	if (fi.fi_ndatablk > fi.fi_nblocks)
		return 1;
	return file->f_offset + lindra_file_info_size(file) > ss.ss_sumbytes;
}

void lindra_file_next(struct lindra_file *file)
{
	struct lindra_finfo fi = load_finfo(file->f_finfo);
	/* Measured before the offset moves, since the size depends on the current header and its
	   position. */
	uint64_t size = lindra_file_info_size(file);

	file->f_blocknr += fi.fi_nblocks;
	lindra_file_set_offset(file, file->f_offset + size);
	file->f_index++;
}

/* Size of the entry at index: data entries first, then node entries. */
static uint64_t lindra_block_entry_size(const struct lindra_block *blk, unsigned int index)
{
	struct lindra_finfo fi = load_finfo(blk->b_file->f_finfo);

	return index < fi.fi_ndatablk ? blk->b_dsize : blk->b_nsize;
}

static void lindra_block_set_offset(struct lindra_block *blk, uint64_t offset)
{
	uint64_t blksize = blk->b_file->f_psegment->p_blksize;

	/* Goes by the entry at b_index, so callers set b_index and both sizes first. */
	if (block_rest(offset, blksize) < lindra_block_entry_size(blk, blk->b_index))
		offset = next_block(offset, blksize);
	blk->b_offset = offset;
	blk->b_binfo = (char *)blk->b_file->f_psegment->p_segsum + offset;
}

void lindra_block_init(struct lindra_block *blk, const struct lindra_file *file)
{
	struct lindra_finfo fi = load_finfo(file->f_finfo);

	blk->b_file = file;
	blk->b_index = 0;
	blk->b_blocknr = file->f_blocknr;
	lindra_binfo_sizes(&fi, &blk->b_dsize, &blk->b_nsize);
	lindra_block_set_offset(blk, file->f_offset + LINDRA_FINFO_SIZE);
}

int lindra_block_is_end(const struct lindra_block *blk)
{
	struct lindra_finfo fi = load_finfo(blk->b_file->f_finfo);

	/* Compares the index alone; whether the entries fit in the summary is settled by
	   lindra_file_is_end. */
	return blk->b_index >= fi.fi_nblocks;
}

void lindra_block_next(struct lindra_block *blk)
{
	/* Taken before b_index moves on, as the last data entry and the first node entry differ in
	   size. */
	uint64_t size = lindra_block_entry_size(blk, blk->b_index);

	blk->b_index++;
	lindra_block_set_offset(blk, blk->b_offset + size);
	blk->b_blocknr++;
}
