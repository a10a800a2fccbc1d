/* liblindra: user library of the lindra file system (mount lookup, ioctl queries, raw segments). */
#ifndef QUORV_LINDRA_H
#define QUORV_LINDRA_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <semaphore.h>

#include "quorv-ll/lindra/lib/lindra_sb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the handle, the records exchanged with the kernel, the on-disk segment records and
   three nested iterators over a raw segment. A caller opens a handle with lindra_open, then either
   queries the mounted file system through ioctl or reads whole segments from the device and walks
   them from partial segment to file entry to block entry. Records shared with the kernel or the
   disk have fixed layouts, and compile-time checks pin their sizes, offsets and request numbers.
   Kernel records use host byte order, whereas on-disk ones are little-endian and need converting. */
typedef uint64_t lindra_cno_t;

/* Open flags of lindra_open. */
#define LINDRA_OPEN_RAW 0x1
/* Of the three modes, only this one lets lindra_open fall back to a read-only mount; the other two
   require a writable one. */
#define LINDRA_OPEN_RDONLY 0x2
#define LINDRA_OPEN_WRONLY 0x4
#define LINDRA_OPEN_RDWR 0x8
/* An addition to the flags above, not a mode: it opens the cleaner semaphore into n_sems[0]. */
#define LINDRA_OPEN_GCLK 0x1000

/* Checkpoint modes. */
#define LINDRA_CHECKPOINT 0
/* In this mode lindra_get_cpinfo passes the start number on unchanged, 0 included; the checkpoint
   mode rejects 0 and raises low numbers to n_mincno. */
#define LINDRA_SNAPSHOT 1

/* n_opts bits. */
#define LINDRA_OPT_MMAP 0x01
/* Merely remembered in the handle for callers to test; lindra_set_suinfo works whether or not it
   is set. */
#define LINDRA_OPT_SET_SUINFO 0x02

/* ci_flags bits. */
#define LINDRA_CPINFO_SNAPSHOT 0x1
#define LINDRA_CPINFO_MINOR 0x8

#define LINDRA_SEGSUM_MAGIC 0x1eaffa11
/* The inode whose data entries are 8 bytes and node entries 16 (the address translation file). */
#define LINDRA_DAT_INO 3

/* Handle returned by lindra_open. */
struct lindra {
	/* Owned by the handle and freed by lindra_close. NULL unless the super block was read; its
	   fields are little-endian, so convert them before use. */
	struct lindra_super_block *n_sb;
	char *n_dev;
	/* Path opened for ioctl requests; like n_dev, it is freed with the handle. */
	char *n_ioc;
	/* Both descriptors are -1 when not open, and each depends on its own open flags, so test the
	   one you need. */
	int n_devfd;
	int n_iocfd;
	int n_opts;
	/* Lower bound for the oldest existing checkpoint. Starts at 1 and only grows, as queries show
	   that lower numbers are gone. */
	lindra_cno_t n_mincno;
	/* NULL when the handle was opened without LINDRA_OPEN_GCLK. */
	sem_t *n_sems[1];
};

/* Records exchanged with the file system through ioctl (host byte order). */
struct lindra_cpinfo {
	uint32_t ci_flags;
	/* Explicit filler that keeps the 64-bit fields aligned: 2 * 4 + 6 * 8 = 56 bytes, with no
	   hidden padding. */
	uint32_t ci_pad;
	uint64_t ci_cno;
	uint64_t ci_create;
	uint64_t ci_nblk_inc;
	uint64_t ci_inodes_count;
	uint64_t ci_blocks_count;
	uint64_t ci_next;
};

/* Filled whole by a single ioctl, so it needs no lindra_argv around it. */
struct lindra_cpstat {
	uint64_t cs_cno;
	uint64_t cs_ncps;
	uint64_t cs_nsss;
};

struct lindra_cpmode {
	uint64_t cm_cno;
	uint32_t cm_mode;
	uint32_t cm_pad;
};

/* Describes one array to the kernel. The same struct carries the request and the answer, so it has
   to be filled afresh for each call. */
struct lindra_argv {
	/* User-space address widened to 64 bits, which keeps the layout equal for 32-bit and 64-bit
	   callers. */
	uint64_t v_base;
	/* On entry the capacity of the array in records; after a query, the number of records
	   returned. */
	uint32_t v_nmembs;
	/* Size of one record in bytes, not of the whole array. */
	uint16_t v_size;
	/* Carries the checkpoint mode for LINDRA_IOCTL_GET_CPINFO; the other requests send 0. */
	uint16_t v_flags;
	/* Where the query starts: a checkpoint number for cpinfo, a segment number for suinfo,
	   otherwise 0. */
	uint64_t v_index;
};

struct lindra_suinfo {
	uint64_t sui_lastmod;
	uint32_t sui_nblocks;
	uint32_t sui_flags;
};

struct lindra_suinfo_update {
	uint64_t sup_segnum;
	uint32_t sup_flags;
	uint32_t sup_reserved;
	/* Embedded by value, so a change to lindra_suinfo also changes this record: 8 + 4 + 4 + 16 =
	   32 bytes. */
	struct lindra_suinfo sup_sui;
};

struct lindra_sustat {
	uint64_t ss_nsegs;
	uint64_t ss_ncleansegs;
	uint64_t ss_ndirtysegs;
	uint64_t ss_ctime;
	uint64_t ss_nongc_ctime;
	uint64_t ss_prot_seq;
};

struct lindra_vinfo {
	uint64_t vi_vblocknr;
	uint64_t vi_start;
	uint64_t vi_end;
	uint64_t vi_blocknr;
};

struct lindra_period {
	uint64_t p_start;
	uint64_t p_end;
};

struct lindra_vdesc {
	uint64_t vd_ino;
	uint64_t vd_cno;
	uint64_t vd_vblocknr;
	/* Takes 16 bytes in the middle of the record, which puts vd_blocknr at 24 + 16 = 40. */
	struct lindra_period vd_period;
	uint64_t vd_blocknr;
	uint64_t vd_offset;
	uint32_t vd_flags;
	uint32_t vd_pad;
};

struct lindra_bdesc {
	uint64_t bd_ino;
	uint64_t bd_oblocknr;
	uint64_t bd_blocknr;
	uint64_t bd_offset;
	uint32_t bd_level;
	uint32_t bd_pad;
};

/* On-disk records of a segment (little-endian). */
struct lindra_segment_summary {
	uint32_t ss_datasum;
	uint32_t ss_sumsum;
	uint32_t ss_magic;
	uint16_t ss_bytes;
	uint16_t ss_flags;
	/* Read directly by lindra_get_segment_seqnum at offset 16, so it can't move without breaking
	   that lookup. */
	uint64_t ss_seq;
	uint64_t ss_create;
	uint64_t ss_next;
	uint32_t ss_nblocks;
	uint32_t ss_nfinfo;
	uint32_t ss_sumbytes;
	uint32_t ss_pad;
	uint64_t ss_cno;
};

struct lindra_finfo {
	uint64_t fi_ino;
	uint64_t fi_cno;
	uint32_t fi_nblocks;
	uint32_t fi_ndatablk;
};

/* Takes the struct tag without the keyword. Together with the offset checks below, it stops the
   build when a field is added, reordered or padded differently, instead of letting the kernel or
   disk layout drift silently. */
#define LINDRA_ASSERT_SIZE(t, n) LINDRA_STATIC_ASSERT(sizeof(struct t) == (n), "size of " #t)
#define LINDRA_ASSERT_OFF(t, f, o) LINDRA_STATIC_ASSERT(offsetof(struct t, f) == (o), "offset of " #t "." #f)
LINDRA_ASSERT_SIZE(lindra_cpinfo, 56);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_flags, 0);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_pad, 4);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_cno, 8);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_create, 16);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_nblk_inc, 24);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_inodes_count, 32);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_blocks_count, 40);
LINDRA_ASSERT_OFF(lindra_cpinfo, ci_next, 48);
LINDRA_ASSERT_SIZE(lindra_cpstat, 24);
LINDRA_ASSERT_OFF(lindra_cpstat, cs_cno, 0);
LINDRA_ASSERT_OFF(lindra_cpstat, cs_ncps, 8);
LINDRA_ASSERT_OFF(lindra_cpstat, cs_nsss, 16);
LINDRA_ASSERT_SIZE(lindra_cpmode, 16);
LINDRA_ASSERT_OFF(lindra_cpmode, cm_cno, 0);
LINDRA_ASSERT_OFF(lindra_cpmode, cm_mode, 8);
LINDRA_ASSERT_OFF(lindra_cpmode, cm_pad, 12);
LINDRA_ASSERT_SIZE(lindra_argv, 24);
LINDRA_ASSERT_OFF(lindra_argv, v_base, 0);
LINDRA_ASSERT_OFF(lindra_argv, v_nmembs, 8);
LINDRA_ASSERT_OFF(lindra_argv, v_size, 12);
LINDRA_ASSERT_OFF(lindra_argv, v_flags, 14);
LINDRA_ASSERT_OFF(lindra_argv, v_index, 16);
LINDRA_ASSERT_SIZE(lindra_suinfo, 16);
LINDRA_ASSERT_OFF(lindra_suinfo, sui_lastmod, 0);
LINDRA_ASSERT_OFF(lindra_suinfo, sui_nblocks, 8);
LINDRA_ASSERT_OFF(lindra_suinfo, sui_flags, 12);
LINDRA_ASSERT_SIZE(lindra_suinfo_update, 32);
LINDRA_ASSERT_OFF(lindra_suinfo_update, sup_segnum, 0);
LINDRA_ASSERT_OFF(lindra_suinfo_update, sup_flags, 8);
LINDRA_ASSERT_OFF(lindra_suinfo_update, sup_reserved, 12);
LINDRA_ASSERT_OFF(lindra_suinfo_update, sup_sui, 16);
LINDRA_ASSERT_SIZE(lindra_sustat, 48);
LINDRA_ASSERT_OFF(lindra_sustat, ss_nsegs, 0);
LINDRA_ASSERT_OFF(lindra_sustat, ss_ncleansegs, 8);
LINDRA_ASSERT_OFF(lindra_sustat, ss_ndirtysegs, 16);
LINDRA_ASSERT_OFF(lindra_sustat, ss_ctime, 24);
LINDRA_ASSERT_OFF(lindra_sustat, ss_nongc_ctime, 32);
LINDRA_ASSERT_OFF(lindra_sustat, ss_prot_seq, 40);
LINDRA_ASSERT_SIZE(lindra_vinfo, 32);
LINDRA_ASSERT_OFF(lindra_vinfo, vi_vblocknr, 0);
LINDRA_ASSERT_OFF(lindra_vinfo, vi_start, 8);
LINDRA_ASSERT_OFF(lindra_vinfo, vi_end, 16);
LINDRA_ASSERT_OFF(lindra_vinfo, vi_blocknr, 24);
LINDRA_ASSERT_SIZE(lindra_period, 16);
LINDRA_ASSERT_OFF(lindra_period, p_start, 0);
LINDRA_ASSERT_OFF(lindra_period, p_end, 8);
LINDRA_ASSERT_SIZE(lindra_vdesc, 64);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_ino, 0);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_cno, 8);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_vblocknr, 16);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_period, 24);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_blocknr, 40);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_offset, 48);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_flags, 56);
LINDRA_ASSERT_OFF(lindra_vdesc, vd_pad, 60);
LINDRA_ASSERT_SIZE(lindra_bdesc, 40);
LINDRA_ASSERT_OFF(lindra_bdesc, bd_ino, 0);
LINDRA_ASSERT_OFF(lindra_bdesc, bd_oblocknr, 8);
LINDRA_ASSERT_OFF(lindra_bdesc, bd_blocknr, 16);
LINDRA_ASSERT_OFF(lindra_bdesc, bd_offset, 24);
LINDRA_ASSERT_OFF(lindra_bdesc, bd_level, 32);
LINDRA_ASSERT_OFF(lindra_bdesc, bd_pad, 36);
LINDRA_ASSERT_SIZE(lindra_segment_summary, 64);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_datasum, 0);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_sumsum, 4);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_magic, 8);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_bytes, 12);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_flags, 14);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_seq, 16);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_create, 24);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_next, 32);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_nblocks, 40);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_nfinfo, 44);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_sumbytes, 48);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_pad, 52);
LINDRA_ASSERT_OFF(lindra_segment_summary, ss_cno, 56);
LINDRA_ASSERT_SIZE(lindra_finfo, 24);
LINDRA_ASSERT_OFF(lindra_finfo, fi_ino, 0);
LINDRA_ASSERT_OFF(lindra_finfo, fi_cno, 8);
LINDRA_ASSERT_OFF(lindra_finfo, fi_nblocks, 16);
LINDRA_ASSERT_OFF(lindra_finfo, fi_ndatablk, 20);

/* ioctl requests on the mount directory (type 'n'). */
#define LINDRA_IOCTL_IDENT 'n'
/* The size of the last argument becomes part of the request number, so altering a record's size
   also alters the request. _IOW marks data read by the kernel, _IOR data written back, and _IOWR
   both. */
#define LINDRA_IOCTL_CHANGE_CPMODE _IOW(LINDRA_IOCTL_IDENT, 0x80, struct lindra_cpmode)
#define LINDRA_IOCTL_DELETE_CHECKPOINT _IOW(LINDRA_IOCTL_IDENT, 0x81, uint64_t)
#define LINDRA_IOCTL_GET_CPINFO _IOR(LINDRA_IOCTL_IDENT, 0x82, struct lindra_argv)
#define LINDRA_IOCTL_GET_CPSTAT _IOR(LINDRA_IOCTL_IDENT, 0x83, struct lindra_cpstat)
#define LINDRA_IOCTL_GET_SUINFO _IOR(LINDRA_IOCTL_IDENT, 0x84, struct lindra_argv)
#define LINDRA_IOCTL_GET_SUSTAT _IOR(LINDRA_IOCTL_IDENT, 0x85, struct lindra_sustat)
#define LINDRA_IOCTL_GET_VINFO _IOWR(LINDRA_IOCTL_IDENT, 0x86, struct lindra_argv)
#define LINDRA_IOCTL_GET_BDESCS _IOWR(LINDRA_IOCTL_IDENT, 0x87, struct lindra_argv)
/* The array type matters: five lindra_argv of 24 bytes give an encoded size of 120, or 0x78. */
#define LINDRA_IOCTL_CLEAN_SEGMENTS _IOW(LINDRA_IOCTL_IDENT, 0x88, struct lindra_argv[5])
#define LINDRA_IOCTL_SYNC _IOR(LINDRA_IOCTL_IDENT, 0x8A, uint64_t)
#define LINDRA_IOCTL_RESIZE _IOW(LINDRA_IOCTL_IDENT, 0x8B, uint64_t)
#define LINDRA_IOCTL_SET_ALLOC_RANGE _IOW(LINDRA_IOCTL_IDENT, 0x8C, uint64_t[2])
#define LINDRA_IOCTL_SET_SUINFO _IOW(LINDRA_IOCTL_IDENT, 0x8D, struct lindra_argv)

/* Example of the encoding: 0x40 is the write direction, 0x10 the 16 bytes of lindra_cpmode, 0x6e
   the letter 'n' and 0x80 the command. Platforms that place the direction and size bits
   differently fail to compile here. */
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_CHANGE_CPMODE == 0x40106e80, "CHANGE_CPMODE");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_DELETE_CHECKPOINT == 0x40086e81, "DELETE_CHECKPOINT");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_GET_CPINFO == 0x80186e82, "GET_CPINFO");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_GET_CPSTAT == 0x80186e83, "GET_CPSTAT");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_GET_SUINFO == 0x80186e84, "GET_SUINFO");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_GET_SUSTAT == 0x80306e85, "GET_SUSTAT");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_GET_VINFO == 0xc0186e86, "GET_VINFO");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_GET_BDESCS == 0xc0186e87, "GET_BDESCS");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_CLEAN_SEGMENTS == 0x40786e88, "CLEAN_SEGMENTS");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_SYNC == 0x80086e8a, "SYNC");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_RESIZE == 0x40086e8b, "RESIZE");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_SET_ALLOC_RANGE == 0x40106e8c, "SET_ALLOC_RANGE");
LINDRA_STATIC_ASSERT(LINDRA_IOCTL_SET_SUINFO == 0x40186e8d, "SET_SUINFO");

/* Iterator over the partial segments of a segment read with lindra_get_segment. */
struct lindra_psegment {
	struct lindra_segment_summary *p_segsum;
	uint64_t p_blocknr;
	uint64_t p_segblocknr;
	uint64_t p_nblocks;
	uint64_t p_maxblocks;
	uint64_t p_blksize;
	uint32_t p_seed;
};

/* Iterator over the file entries of a partial segment. */
struct lindra_file {
	struct lindra_finfo *f_finfo;
	uint64_t f_blocknr;
	uint64_t f_offset;
	unsigned int f_index;
	/* Link to the enclosing iterator, not a copy, so the lindra_psegment has to stay alive and in
	   place while its files are walked. */
	const struct lindra_psegment *f_psegment;
};

/* Iterator over the block entries of a file entry. */
struct lindra_block {
	/* Untyped because entries vary in size; those of LINDRA_DAT_INO, for instance, take 8 bytes
	   for data and 16 for nodes. */
	void *b_binfo;
	uint64_t b_blocknr;
	uint64_t b_offset;
	unsigned int b_index;
	uint64_t b_dsize;
	uint64_t b_nsize;
	/* Refers back to the file iterator, which in turn refers to its partial segment; both must
	   outlive this one. */
	const struct lindra_file *b_file;
};

/* True (1) for the mount-table types of a lindra file system: "lindra" and "fuse.lindra". */
int lindra_is_lindra_fstype(const char *type);

/* Needs LINDRA_OPEN_RAW, a mode flag or both. Returns NULL with errno set on failure; release the
   handle with lindra_close. */
struct lindra *lindra_open(const char *dev, const char *dir, int flags);
void lindra_close(struct lindra *lindra);

/* This string and the super block below belong to the handle: don't free them, and don't use them
   after lindra_close. */
const char *lindra_get_dev(const struct lindra *lindra);
struct lindra_super_block *lindra_get_sb(const struct lindra *lindra);
int lindra_read_sb(struct lindra *lindra);
/* 0 means that no super block is loaded, with errno EINVAL; check for it before dividing by the
   result. */
uint64_t lindra_get_block_size(const struct lindra *lindra);
uint64_t lindra_get_reserved_segments(const struct lindra *lindra);

/* Fails with -1 when there is no super block or a segment isn't a whole number of pages; the
   option then keeps its previous state and reads go on as before. */
int lindra_opt_set_mmap(struct lindra *lindra);
void lindra_opt_clear_mmap(struct lindra *lindra);
int lindra_opt_test_mmap(const struct lindra *lindra);
int lindra_opt_set_set_suinfo(struct lindra *lindra);
void lindra_opt_clear_set_suinfo(struct lindra *lindra);
int lindra_opt_test_set_suinfo(const struct lindra *lindra);

int lindra_change_cpmode(struct lindra *lindra, lindra_cno_t cno, int mode);
/* Takes a non-const handle because a successful query may advance n_mincno. */
ssize_t lindra_get_cpinfo(struct lindra *lindra, lindra_cno_t cno, int mode, struct lindra_cpinfo *cpinfo, size_t nci);
int lindra_delete_checkpoint(struct lindra *lindra, lindra_cno_t cno);
int lindra_get_cpstat(const struct lindra *lindra, struct lindra_cpstat *cpstat);
lindra_cno_t lindra_get_oldest_cno(struct lindra *lindra);

/* Returns the number of records filled, or -1. To walk all segments, advance segnum by the
   returned count rather than by nsi. */
ssize_t lindra_get_suinfo(const struct lindra *lindra, uint64_t segnum, struct lindra_suinfo *si, size_t nsi);
int lindra_set_suinfo(const struct lindra *lindra, struct lindra_suinfo_update *sup, size_t nsup);
int lindra_get_sustat(const struct lindra *lindra, struct lindra_sustat *sustat);
ssize_t lindra_get_vinfo(const struct lindra *lindra, struct lindra_vinfo *vinfo, size_t nvi);
ssize_t lindra_get_bdescs(const struct lindra *lindra, struct lindra_bdesc *bdescs, size_t nbdescs);
/* Sizes are counts of array elements, not bytes. Needs a handle opened with a mode flag. */
int lindra_clean_segments(struct lindra *lindra, struct lindra_vdesc *vdescs, size_t nvdescs,
			  struct lindra_period *periods, size_t nperiods, uint64_t *vblocknrs, size_t nvblocknrs,
			  struct lindra_bdesc *bdescs, size_t nbdescs, uint64_t *segnums, size_t nsegs);
int lindra_sync(const struct lindra *lindra, lindra_cno_t *cnop);
int lindra_resize(struct lindra *lindra, uint64_t size);
/* Both bounds travel as a two-element array, start first. */
int lindra_set_alloc_range(struct lindra *lindra, uint64_t start, uint64_t end);

/* Reads segment segnum; *segmentp is released with lindra_put_segment. Segment size or -1. */
ssize_t lindra_get_segment(struct lindra *lindra, uint64_t segnum, void **segmentp);
/* Needs the same handle that produced the segment, since the option and geometry stored there
   decide how the memory is released. */
int lindra_put_segment(struct lindra *lindra, void *segment);
/* ss_seq of the segment's first summary; 0 with errno EINVAL when it lies outside the segment. */
uint64_t lindra_get_segment_seqnum(const struct lindra *lindra, void *segment, uint64_t segnum);

/* Partial segments, files and blocks share one pattern of init, is_end and next. A file iterator
   is set up from a partial segment and a block iterator from a file, so a full walk is three
   nested loops, with the inner iterators set up again for each outer step. */
void lindra_psegment_init(struct lindra_psegment *pseg, uint64_t segnum, void *seg, size_t nblocks,
			  const struct lindra *lindra);
int lindra_psegment_is_end(const struct lindra_psegment *pseg);
void lindra_psegment_next(struct lindra_psegment *pseg);

void lindra_file_init(struct lindra_file *file, const struct lindra_psegment *pseg);
int lindra_file_is_end(const struct lindra_file *file);
void lindra_file_next(struct lindra_file *file);

void lindra_block_init(struct lindra_block *blk, const struct lindra_file *file);
int lindra_block_is_end(const struct lindra_block *blk);
void lindra_block_next(struct lindra_block *blk);

/* The kernel's crc32_le: reflected, polynomial 0xEDB88320, seed as initial value, no final xor. */
uint32_t lindra_crc32_le(uint32_t seed, const void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
