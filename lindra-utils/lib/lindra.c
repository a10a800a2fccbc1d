/* liblindra: the handle, options, checkpoint and segment queries, raw segments. */
#define _GNU_SOURCE
#include <assert.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lindra-utils/lib/lindra_internal.h"

/* Turns the flags of lindra_open into up to three resources: a raw device descriptor with its
   super block, a descriptor for ioctl, and a named semaphore; lindra_close releases whichever were
   acquired. Checkpoint, segment usage and cleaning calls pack their arguments into a small record
   and send it through n_iocfd. Raw segment reads use n_devfd instead and take their geometry from
   n_sb, so the two kinds of access need different open flags. Two pieces of state carry over
   between calls: n_opts, which decides how a segment is obtained and released, and n_mincno, a
   cached lower bound for checkpoint numbers. */
#define LINDRA_OPEN_MODES (LINDRA_OPEN_RDONLY | LINDRA_OPEN_WRONLY | LINDRA_OPEN_RDWR)
#define LINDRA_SEM_NAME_LEN 251

/* n_iocfd stays -1 unless the handle was opened with a mode flag; callers pass the failure on with
   EBADF instead of issuing the ioctl. */
static int lindra_need_ioc(const struct lindra *lindra)
{
	if (lindra->n_iocfd < 0) {
		errno = EBADF;
		return -1;
	}
	return 0;
}

/* 0, or -1 with errno EINVAL when the handle was opened without the super block. */
static int lindra_need_sb(const struct lindra *lindra)
{
	if (lindra->n_sb == NULL) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

/* argv counts are 32-bit. */
static uint32_t lindra_argv_count(size_t n)
{
	/* Clamping avoids a wrapped count: 2^32 + 5 becomes 4294967295, where a plain cast would give
	   5. */
	return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

/* Derives the semaphore name from the identity of n_dev, not its path, so processes that reach the
   same device through different paths share one semaphore. n_dev must be set before the call. */
int lindra_open_sem(struct lindra *lindra)
{
	char name[LINDRA_SEM_NAME_LEN];
	struct stat st;
	sem_t *sem;

	if (stat(lindra->n_dev, &st) < 0)
		return -1;
	if (S_ISBLK(st.st_mode)) {
		snprintf(name, sizeof(name), "/lindra-cleaner-%llu", (unsigned long long)st.st_rdev);
	} else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
		/* An image file or directory has no device number of its own, so the pair of containing
		   device and inode identifies it. The longest result is 16 + 20 + 1 + 20 = 57 characters,
		   well within name. */
		snprintf(name, sizeof(name), "/lindra-cleaner-%llu-%llu", (unsigned long long)st.st_dev,
			 (unsigned long long)st.st_ino);
	} else {
		errno = EINVAL;
		return -1;
	}
	/* The initial value 1 applies only when the semaphore is created; an existing one keeps its
	   current value. */
	sem = sem_open(name, O_CREAT, S_IRWXU, 1);
	if (sem == SEM_FAILED) {
		/* SEM_FAILED must not be stored, because lindra_close passes any non-NULL entry to
		   sem_close. */
		lindra->n_sems[0] = NULL;
		return -1;
	}
	lindra->n_sems[0] = sem;
	return 0;
}

/* Acquires resources in the order raw device, ioctl directory, semaphore. A failure at any step
   releases the earlier ones through lindra_close and returns NULL with the errno of that step. */
struct lindra *lindra_open(const char *dev, const char *dir, int flags)
{
	struct lindra *lindra;
	int err;

	/* LINDRA_OPEN_GCLK on its own is rejected here, since the semaphore name needs a device found
	   by one of the other flags. */
	if (!(flags & (LINDRA_OPEN_RAW | LINDRA_OPEN_MODES))) {
		errno = EINVAL;
		return NULL;
	}

	lindra = calloc(1, sizeof(*lindra));
	if (lindra == NULL)
		return NULL;
	/* Set before the first jump to failed: lindra_close treats 0 as an open descriptor, so the
	   zeroes from calloc would make it close standard input. */
	lindra->n_devfd = -1;
	lindra->n_iocfd = -1;
	lindra->n_mincno = 1;

	if (flags & LINDRA_OPEN_RAW) {
		if (dev == NULL) {
			if (lindra_find_fs(lindra, dev, dir, "rw") < 0)
				goto failed;
		} else {
			lindra->n_dev = strdup(dev);
			if (lindra->n_dev == NULL)
				goto failed;
		}
		lindra->n_devfd = open(lindra->n_dev, O_RDONLY | O_CLOEXEC);
		if (lindra->n_devfd < 0)
			goto failed;
		lindra->n_sb = lindra_sb_read(lindra->n_devfd);
		if (lindra->n_sb == NULL)
			goto failed;
		/* Any incompatible feature bit refuses the handle, since none is supported here. */
		if (le64toh(lindra->n_sb->s_feature_incompat) != 0) {
			errno = ENOTSUP;
			goto failed;
		}
	}

	if (flags & LINDRA_OPEN_MODES) {
		if (lindra_find_fs(lindra, dev, dir, "rw") < 0) {
			/* The second lookup for a read-only mount happens only when the caller asked for
			   LINDRA_OPEN_RDONLY and the first one failed with ENOENT; other errors are reported
			   as they are. */
			if (!(flags & LINDRA_OPEN_RDONLY) || errno != ENOENT ||
			    lindra_find_fs(lindra, dev, dir, "ro") < 0)
				goto failed;
		}
		/* Read-only even for the write modes: a directory can't be opened for writing, and the
		   descriptor serves only to carry ioctl requests. */
		lindra->n_iocfd = open(lindra->n_ioc, O_RDONLY | O_CLOEXEC);
		if (lindra->n_iocfd < 0)
			goto failed;
	}

	if (flags & LINDRA_OPEN_GCLK) {
		if (lindra_open_sem(lindra) < 0)
			goto failed;
	}
	return lindra;

failed:
	/* Closing and freeing may overwrite errno, so the original cause is saved around the cleanup. */
	err = errno;
	lindra_close(lindra);
	errno = err;
	return NULL;
}

/* Accepts NULL and partly built handles, which is why lindra_open can use it on its error path.
   The semaphore is closed but not unlinked, so its name remains for other processes. */
void lindra_close(struct lindra *lindra)
{
	if (lindra == NULL)
		return;
	if (lindra->n_sems[0] != NULL)
		sem_close(lindra->n_sems[0]);
	if (lindra->n_devfd >= 0)
		close(lindra->n_devfd);
	if (lindra->n_iocfd >= 0)
		close(lindra->n_iocfd);
	free(lindra->n_dev);
	free(lindra->n_ioc);
	free(lindra->n_sb);
	free(lindra);
}

const char *lindra_get_dev(const struct lindra *lindra)
{
	return lindra->n_dev;
}

struct lindra_super_block *lindra_get_sb(const struct lindra *lindra)
{
	return lindra->n_sb;
}

/* Requires a handle without a super block: overwriting n_sb would leak the earlier allocation. */
int lindra_read_sb(struct lindra *lindra)
{
	assert(lindra->n_sb == NULL);
	lindra->n_sb = lindra_sb_read(lindra->n_devfd);
	return lindra->n_sb == NULL ? -1 : 0;
}

uint64_t lindra_get_block_size(const struct lindra *lindra)
{
	if (lindra_need_sb(lindra) < 0)
		return 0;
	return lindra_sb_block_size(lindra->n_sb);
}

uint64_t lindra_get_reserved_segments(const struct lindra *lindra)
{
	const struct lindra_super_block *sb = lindra->n_sb;
	uint64_t r;

	if (lindra_need_sb(lindra) < 0)
		return 0;
	/* Adding 99 makes the division by 100 round up, and 8 is the floor. With 5 percent, 1001
	   segments give 5005 + 99 = 5104 and so 51, while 100 segments give 599, below 800, and so 8. */
	r = (uint64_t)le32toh(sb->s_r_segments_percentage) * le64toh(sb->s_nsegments) + 99;
	return r >= 800 ? r / 100 : 8;
}

/* Bytes of one segment, 0 when the geometry overflows or there is no super block. */
static uint64_t lindra_segment_size(const struct lindra *lindra)
{
	uint64_t size;

	if (lindra_need_sb(lindra) < 0)
		return 0;
	/* An overflow returns 0 without touching errno, so callers that need an error code set it
	   themselves. */
	if (__builtin_mul_overflow((uint64_t)le32toh(lindra->n_sb->s_blocks_per_segment), lindra_get_block_size(lindra),
				   &size))
		return 0;
	return size;
}

int lindra_opt_set_mmap(struct lindra *lindra)
{
	long pagesize = sysconf(_SC_PAGESIZE);
	uint64_t segsize;

	if (lindra_need_sb(lindra) < 0)
		return -1;
	segsize = lindra_segment_size(lindra);
	/* Segment n is mapped at byte n * segsize, and mmap accepts only page-aligned offsets. With
	   4096-byte pages a segment of 2048 bytes is refused, because segment 1 would start in the
	   middle of a page. */
	if (pagesize <= 0 || segsize == 0 || segsize % (uint64_t)pagesize != 0)
		return -1;
	lindra->n_opts |= LINDRA_OPT_MMAP;
	return 0;
}

void lindra_opt_clear_mmap(struct lindra *lindra)
{
	lindra->n_opts &= ~LINDRA_OPT_MMAP;
}

int lindra_opt_test_mmap(const struct lindra *lindra)
{
	return !!(lindra->n_opts & LINDRA_OPT_MMAP);
}

int lindra_opt_set_set_suinfo(struct lindra *lindra)
{
	lindra->n_opts |= LINDRA_OPT_SET_SUINFO;
	return 0;
}

void lindra_opt_clear_set_suinfo(struct lindra *lindra)
{
	lindra->n_opts &= ~LINDRA_OPT_SET_SUINFO;
}

int lindra_opt_test_set_suinfo(const struct lindra *lindra)
{
	return !!(lindra->n_opts & LINDRA_OPT_SET_SUINFO);
}

int lindra_change_cpmode(struct lindra *lindra, lindra_cno_t cno, int mode)
{
	struct lindra_cpmode cpmode;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	if (cno == 0) {
		errno = EINVAL;
		return -1;
	}
	/* Also clears cm_pad, so no leftover stack bytes reach the kernel. */
	memset(&cpmode, 0, sizeof(cpmode));
	cpmode.cm_cno = cno;
	cpmode.cm_mode = (uint32_t)mode;
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_CHANGE_CPMODE, &cpmode);
}

/* Fills cpinfo with up to nci records starting at cno and returns the count the kernel left in
   v_nmembs. In LINDRA_CHECKPOINT mode it also uses and advances n_mincno. */
ssize_t lindra_get_cpinfo(struct lindra *lindra, lindra_cno_t cno, int mode, struct lindra_cpinfo *cpinfo, size_t nci)
{
	struct lindra_argv argv;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	memset(&argv, 0, sizeof(argv));
	argv.v_base = (uint64_t)(uintptr_t)cpinfo;
	argv.v_nmembs = lindra_argv_count(nci);
	argv.v_size = sizeof(struct lindra_cpinfo);
	argv.v_flags = (uint16_t)mode;

	if (mode == LINDRA_CHECKPOINT) {
		if (cno == 0) {
			errno = EINVAL;
			return -1;
		}
		/* Numbers below the known minimum are skipped: with n_mincno at 57, a request from 10
		   starts at 57. */
		if (cno < lindra->n_mincno)
			cno = lindra->n_mincno;
	}
	argv.v_index = cno;

	if (ioctl(lindra->n_iocfd, LINDRA_IOCTL_GET_CPINFO, &argv) < 0)
		return -1;

	/* Only a query that began at the minimum can raise it. If it began at 1 and the first record
	   is 57, nothing lies between them, so 57 becomes the new minimum; a query from 80 says
	   nothing about older ones. */
	if (mode == LINDRA_CHECKPOINT && argv.v_nmembs > 0 && cno == lindra->n_mincno &&
	    cpinfo[0].ci_cno > lindra->n_mincno)
		lindra->n_mincno = cpinfo[0].ci_cno;
	return argv.v_nmembs;
}

int lindra_delete_checkpoint(struct lindra *lindra, lindra_cno_t cno)
{
	uint64_t arg = cno;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_DELETE_CHECKPOINT, &arg);
}

int lindra_get_cpstat(const struct lindra *lindra, struct lindra_cpstat *cpstat)
{
	if (lindra_need_ioc(lindra) < 0)
		return -1;
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_GET_CPSTAT, cpstat);
}

/* Asks for a single record from n_mincno onward and advances the cache if that record is newer.
   When the ioctl fails or finds nothing, the cached value is still returned, so a nonzero result
   doesn't prove that the query succeeded. */
lindra_cno_t lindra_get_oldest_cno(struct lindra *lindra)
{
	struct lindra_cpinfo cpinfo;
	struct lindra_argv argv;
	lindra_cno_t start;

	if (lindra->n_iocfd < 0) {
		errno = EBADF;
		return lindra->n_mincno;
	}
	if (lindra->n_mincno == 0) {
		errno = EINVAL;
		return 0;
	}
	start = lindra->n_mincno;
	memset(&argv, 0, sizeof(argv));
	memset(&cpinfo, 0, sizeof(cpinfo));
	argv.v_base = (uint64_t)(uintptr_t)&cpinfo;
	argv.v_nmembs = 1;
	argv.v_size = sizeof(cpinfo);
	argv.v_flags = LINDRA_CHECKPOINT;
	argv.v_index = start;
	if (ioctl(lindra->n_iocfd, LINDRA_IOCTL_GET_CPINFO, &argv) == 0 && argv.v_nmembs > 0 &&
	    start == lindra->n_mincno && cpinfo.ci_cno > lindra->n_mincno)
		lindra->n_mincno = cpinfo.ci_cno;
	return lindra->n_mincno;
}

/* Common path for queries that fill an array of fixed-size records. Returns the number of records
   reported by the kernel, which may be smaller than n, or -1. */
static ssize_t lindra_argv_query(const struct lindra *lindra, unsigned long cmd, void *base, size_t n, uint16_t size,
				 uint64_t index)
{
	struct lindra_argv argv;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	memset(&argv, 0, sizeof(argv));
	argv.v_base = (uint64_t)(uintptr_t)base;
	argv.v_nmembs = lindra_argv_count(n);
	argv.v_size = size;
	argv.v_flags = 0;
	argv.v_index = index;
	if (ioctl(lindra->n_iocfd, cmd, &argv) < 0)
		return -1;
	return argv.v_nmembs;
}

ssize_t lindra_get_suinfo(const struct lindra *lindra, uint64_t segnum, struct lindra_suinfo *si, size_t nsi)
{
	return lindra_argv_query(lindra, LINDRA_IOCTL_GET_SUINFO, si, nsi, sizeof(*si), segnum);
}

int lindra_set_suinfo(const struct lindra *lindra, struct lindra_suinfo_update *sup, size_t nsup)
{
	struct lindra_argv argv;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	memset(&argv, 0, sizeof(argv));
	argv.v_base = (uint64_t)(uintptr_t)sup;
	argv.v_nmembs = lindra_argv_count(nsup);
	argv.v_size = sizeof(*sup);
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_SET_SUINFO, &argv);
}

int lindra_get_sustat(const struct lindra *lindra, struct lindra_sustat *sustat)
{
	if (lindra_need_ioc(lindra) < 0)
		return -1;
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_GET_SUSTAT, sustat);
}

ssize_t lindra_get_vinfo(const struct lindra *lindra, struct lindra_vinfo *vinfo, size_t nvi)
{
	return lindra_argv_query(lindra, LINDRA_IOCTL_GET_VINFO, vinfo, nvi, sizeof(*vinfo), 0);
}

ssize_t lindra_get_bdescs(const struct lindra *lindra, struct lindra_bdesc *bdescs, size_t nbdescs)
{
	return lindra_argv_query(lindra, LINDRA_IOCTL_GET_BDESCS, bdescs, nbdescs, sizeof(*bdescs), 0);
}

static void lindra_fill_argv(struct lindra_argv *argv, void *base, size_t n, uint16_t size)
{
	memset(argv, 0, sizeof(*argv));
	argv->v_base = (uint64_t)(uintptr_t)base;
	argv->v_nmembs = lindra_argv_count(n);
	argv->v_size = size;
}

/* Sends the five arrays in one ioctl. Their order in argv is part of the interface: vdescs,
   periods, vblocknrs, bdescs, segnums; swapping two would make the kernel read one record type as
   another. */
int lindra_clean_segments(struct lindra *lindra, struct lindra_vdesc *vdescs, size_t nvdescs,
			  struct lindra_period *periods, size_t nperiods, uint64_t *vblocknrs, size_t nvblocknrs,
			  struct lindra_bdesc *bdescs, size_t nbdescs, uint64_t *segnums, size_t nsegs)
{
	struct lindra_argv argv[5];

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	lindra_fill_argv(&argv[0], vdescs, nvdescs, sizeof(struct lindra_vdesc));
	lindra_fill_argv(&argv[1], periods, nperiods, sizeof(struct lindra_period));
	lindra_fill_argv(&argv[2], vblocknrs, nvblocknrs, sizeof(uint64_t));
	lindra_fill_argv(&argv[3], bdescs, nbdescs, sizeof(struct lindra_bdesc));
	lindra_fill_argv(&argv[4], segnums, nsegs, sizeof(uint64_t));
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_CLEAN_SEGMENTS, argv);
}

int lindra_sync(const struct lindra *lindra, lindra_cno_t *cnop)
{
	uint64_t cno = 0;
	int ret;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	ret = ioctl(lindra->n_iocfd, LINDRA_IOCTL_SYNC, &cno);
	/* The caller's variable is left untouched on failure, and NULL is allowed when the number
	   isn't wanted. */
	if (ret == 0 && cnop != NULL)
		*cnop = cno;
	return ret;
}

int lindra_resize(struct lindra *lindra, uint64_t size)
{
	uint64_t arg = size;

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_RESIZE, &arg);
}

int lindra_set_alloc_range(struct lindra *lindra, uint64_t start, uint64_t end)
{
	uint64_t range[2] = {start, end};

	if (lindra_need_ioc(lindra) < 0)
		return -1;
	return ioctl(lindra->n_iocfd, LINDRA_IOCTL_SET_ALLOC_RANGE, range);
}

/* Hands out either a shared read-only mapping or a malloc buffer, depending on LINDRA_OPT_MMAP.
   Segment n starts at byte n * segsize, so with 8 MiB segments number 3 begins at 25165824. */
ssize_t lindra_get_segment(struct lindra *lindra, uint64_t segnum, void **segmentp)
{
	uint64_t segsize, offset;
	size_t done = 0;
	char *buf;

	if (lindra->n_devfd < 0) {
		errno = EBADF;
		return -1;
	}
	if (lindra->n_sb == NULL || segnum >= le64toh(lindra->n_sb->s_nsegments)) {
		errno = EINVAL;
		return -1;
	}
	segsize = lindra_segment_size(lindra);
	/* The size must fit the ssize_t result and the end of the segment must fit a signed 64-bit
	   file offset; the subtraction tests the latter without overflowing. */
	if (segsize == 0 || segsize > SSIZE_MAX || __builtin_mul_overflow(segnum, segsize, &offset) ||
	    offset > (uint64_t)LLONG_MAX - segsize) {
		errno = EINVAL;
		return -1;
	}

	if (lindra_opt_test_mmap(lindra)) {
		void *seg = mmap(NULL, segsize, PROT_READ, MAP_SHARED, lindra->n_devfd, (off_t)offset);

		if (seg == MAP_FAILED)
			return -1;
		*segmentp = seg;
		return (ssize_t)segsize;
	}

	buf = malloc(segsize);
	if (buf == NULL)
		return -1;
	/* pread may return less than asked, so the loop continues from done until the segment is full. */
	while (done < segsize) {
		ssize_t n = pread(lindra->n_devfd, buf + done, segsize - done, (off_t)(offset + done));

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			/* End of file sets no errno, so a device shorter than its geometry is reported as EIO. */
			if (n == 0)
				errno = EIO;
			free(buf);
			return -1;
		}
		done += (size_t)n;
	}
	*segmentp = buf;
	return (ssize_t)segsize;
}

/* Picks munmap or free from the current option, not from how the segment was obtained, so
   LINDRA_OPT_MMAP must not change between lindra_get_segment and this call. The mapping length is
   recomputed from n_sb. */
int lindra_put_segment(struct lindra *lindra, void *segment)
{
	if (lindra_opt_test_mmap(lindra))
		return munmap(segment, lindra_segment_size(lindra));
	free(segment);
	return 0;
}

uint64_t lindra_get_segment_seqnum(const struct lindra *lindra, void *segment, uint64_t segnum)
{
	const struct lindra_super_block *sb = lindra->n_sb;
	uint64_t blkoff = 0, seq;

	if (lindra_need_sb(lindra) < 0)
		return 0;
	/* The first segment also covers the blocks ahead of the first data block, so its summary
	   starts later. With s_first_data_block 1 and 4096-byte blocks, ss_seq is read at 4096 + 16 =
	   4112. */
	if (segnum == 0) {
		blkoff = le64toh(sb->s_first_data_block);
		/* the summary header must lie inside the segment */
		if (blkoff >= le32toh(sb->s_blocks_per_segment)) {
			errno = EINVAL;
			return 0;
		}
	}
	/* Copying the bytes avoids any alignment demand on the segment pointer. */
	memcpy(&seq,
	       (const char *)segment + blkoff * lindra_get_block_size(lindra) +
		       offsetof(struct lindra_segment_summary, ss_seq),
	       sizeof(seq));
	return le64toh(seq);
}
