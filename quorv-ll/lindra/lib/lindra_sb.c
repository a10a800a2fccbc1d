/* Reads and validates the two super-block copies of a lindra block device. */
#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "quorv-ll/lindra/lib/lindra_sb.h"

/* Largest s_log_block_size whose block size still fits in 64 bits. */
#define LINDRA_MAX_LOG_BLOCK_SIZE 53

/* Finds a usable super block on a block device that keeps two copies. The main reader sizes the
   device, reads each copy at its own offset, drops those that fail validation and succeeds if one
   remains; a thin wrapper then prefers the primary. Surviving copies belong to the caller. The
   block size computed here also serves validation, with 0 standing for an out-of-range exponent. */
uint64_t lindra_sb_block_size(const struct lindra_super_block *sb)
{
	uint32_t log = le32toh(sb->s_log_block_size);

	if (log > LINDRA_MAX_LOG_BLOCK_SIZE)
		return 0;
	/* An exponent of 2 gives 1 << 12 = 4096 bytes; 53 gives 2^63, the last that fits. */
	return (uint64_t)1 << (log + 10);
}

static int lindra_sb_is_valid(const struct lindra_super_block *sb)
{
	return le16toh(sb->s_magic) == LINDRA_SUPER_MAGIC && le16toh(sb->s_bytes) <= LINDRA_SB_SIZE &&
	       lindra_sb_block_size(sb) != 0;
}

/* The secondary copy must lie beyond the area its own segments cover. */
static int lindra_sb2_is_valid(const struct lindra_super_block *sb, uint64_t sb2off)
{
	uint64_t area;

	if (!lindra_sb_is_valid(sb))
		return 0;
	/* An overflowing product is refused, since a wrapped, small area would let a bad secondary
	   pass the final comparison. */
	if (__builtin_mul_overflow(le64toh(sb->s_nsegments), (uint64_t)le32toh(sb->s_blocks_per_segment), &area))
		return 0;
	if (__builtin_mul_overflow(area, lindra_sb_block_size(sb), &area))
		return 0;
	return sb2off >= area;
}

/* Reads one copy; 0 when 1024 bytes were read (a short read leaves zeros), -1 with errno. */
static int lindra_sb_read_copy(int devfd, struct lindra_super_block *sb, uint64_t offset)
{
	size_t done = 0;
	char *p = (char *)sb;

	memset(sb, 0, sizeof(*sb));
	while (done < sizeof(*sb)) {
		ssize_t n = pread(devfd, p + done, sizeof(*sb) - done, (off_t)(offset + done));

		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		/* End of device is not an error: the missing tail stays zero from the memset, and
		   validation decides. */
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return 0;
}

int __lindra_sb_read(int devfd, struct lindra_super_block **copies, uint64_t *offsets)
{
	uint64_t devsize, sb2off = 0;
	int have_sb2off, err = 0;
	int sb1_invalid = 0, sb2_read = 0;

	copies[0] = calloc(1, sizeof(struct lindra_super_block));
	copies[1] = calloc(1, sizeof(struct lindra_super_block));
	if (copies[0] == NULL || copies[1] == NULL)
		goto failed;

	if (ioctl(devfd, BLKGETSIZE64, &devsize) != 0)
		goto failed;

	if (lindra_sb_read_copy(devfd, copies[0], LINDRA_SB_OFFSET_BYTES) < 0) {
		err = errno;
		free(copies[0]);
		copies[0] = NULL;
	} else if (!lindra_sb_is_valid(copies[0])) {
		free(copies[0]);
		copies[0] = NULL;
		sb1_invalid = 1;
	}

	/* A device too small for a secondary copy has none. */
	have_sb2off = (devsize & ~(uint64_t)0xfff) >= 4096;
	/* A size of 10,000,000 rounds down to 9,998,336, so the copy is read at 9,994,240. Below 4096
	   the subtraction would wrap. */
	if (have_sb2off)
		sb2off = LINDRA_SB2_OFFSET_BYTES(devsize);
	if (offsets) {
		offsets[0] = LINDRA_SB_OFFSET_BYTES;
		offsets[1] = sb2off;
	}

	if (!have_sb2off) {
		free(copies[1]);
		copies[1] = NULL;
	} else if (lindra_sb_read_copy(devfd, copies[1], sb2off) < 0) {
		err = errno;
		free(copies[1]);
		copies[1] = NULL;
	} else {
		sb2_read = 1;
		if (!lindra_sb2_is_valid(copies[1], sb2off)) {
			free(copies[1]);
			copies[1] = NULL;
		}
	}

	if (copies[0] != NULL || copies[1] != NULL)
		return 0;

	/* EINVAL wins if either copy was read but rejected; a read error is reported when no copy
	   could be read. */
	if (sb2_read || sb1_invalid || err == 0)
		errno = EINVAL;
	else
		errno = err;
	return -1;

failed:
	/* free may change errno, so it is saved across the cleanup. */
	err = errno;
	free(copies[0]);
	free(copies[1]);
	copies[0] = copies[1] = NULL;
	errno = err;
	return -1;
}

struct lindra_super_block *lindra_sb_read(int devfd)
{
	struct lindra_super_block *sbp[2];

	if (__lindra_sb_read(devfd, sbp, NULL) < 0)
		return NULL;
	if (sbp[0] != NULL) {
		free(sbp[1]);
		return sbp[0];
	}
	/* Not NULL here, as a return of 0 means at least one copy was valid. */
	return sbp[1];
}
