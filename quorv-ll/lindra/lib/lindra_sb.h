/* Super block of a lindra device and the path resolver used by the mount lookup. */
#ifndef QUORV_LINDRA_SB_H
#define QUORV_LINDRA_SB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LINDRA_SUPER_MAGIC 0x8888
#define LINDRA_SB_SIZE 1024
/* Byte offset of the primary copy; the secondary lies at (size & ~0xfff) - 4096. */
#define LINDRA_SB_OFFSET_BYTES 1024
#define LINDRA_SB2_OFFSET_BYTES(devsize) ((((uint64_t)(devsize)) & ~(uint64_t)0xfff) - 4096)
/* Buffer size callers pass to myrealpath: a path limit of 4096 plus 2. */
#define LINDRA_REALPATH_MAX 4098

/* On-disk super block, 1024 bytes, every integer little-endian. */
struct lindra_super_block {
	uint32_t s_rev_level;
	uint16_t s_minor_rev_level;
	uint16_t s_magic;
	uint16_t s_bytes;
	uint16_t s_flags;
	uint32_t s_crc_seed;
	uint32_t s_sum;
	uint32_t s_log_block_size;
	uint64_t s_nsegments;
	uint64_t s_dev_size;
	uint64_t s_first_data_block;
	uint32_t s_blocks_per_segment;
	uint32_t s_r_segments_percentage;
	uint64_t s_last_cno;
	uint64_t s_last_pseg;
	uint64_t s_last_seq;
	uint64_t s_free_blocks_count;
	uint64_t s_ctime;
	uint64_t s_mtime;
	uint64_t s_wtime;
	uint16_t s_mnt_count;
	uint16_t s_max_mnt_count;
	uint16_t s_state;
	uint16_t s_errors;
	uint64_t s_lastcheck;
	uint32_t s_checkinterval;
	uint32_t s_creator_os;
	uint16_t s_def_resuid;
	uint16_t s_def_resgid;
	uint32_t s_first_ino;
	uint16_t s_inode_size;
	uint16_t s_dat_entry_size;
	uint16_t s_checkpoint_size;
	uint16_t s_segment_usage_size;
	uint8_t s_uuid[16];
	char s_volume_name[80];
	uint32_t s_c_interval;
	uint32_t s_c_block_max;
	uint64_t s_feature_compat;
	uint64_t s_feature_compat_ro;
	uint64_t s_feature_incompat;
	uint32_t s_reserved[186];
};

#ifdef __cplusplus
#define LINDRA_STATIC_ASSERT static_assert
#else
#define LINDRA_STATIC_ASSERT _Static_assert
#endif
#define LINDRA_SB_ASSERT_OFF(f, o) LINDRA_STATIC_ASSERT(offsetof(struct lindra_super_block, f) == (o), "offset of " #f)
LINDRA_STATIC_ASSERT(sizeof(struct lindra_super_block) == 1024, "super block size");
LINDRA_SB_ASSERT_OFF(s_rev_level, 0);
LINDRA_SB_ASSERT_OFF(s_minor_rev_level, 4);
LINDRA_SB_ASSERT_OFF(s_magic, 6);
LINDRA_SB_ASSERT_OFF(s_bytes, 8);
LINDRA_SB_ASSERT_OFF(s_flags, 10);
LINDRA_SB_ASSERT_OFF(s_crc_seed, 12);
LINDRA_SB_ASSERT_OFF(s_sum, 16);
LINDRA_SB_ASSERT_OFF(s_log_block_size, 20);
LINDRA_SB_ASSERT_OFF(s_nsegments, 24);
LINDRA_SB_ASSERT_OFF(s_dev_size, 32);
LINDRA_SB_ASSERT_OFF(s_first_data_block, 40);
LINDRA_SB_ASSERT_OFF(s_blocks_per_segment, 48);
LINDRA_SB_ASSERT_OFF(s_r_segments_percentage, 52);
LINDRA_SB_ASSERT_OFF(s_last_cno, 56);
LINDRA_SB_ASSERT_OFF(s_last_pseg, 64);
LINDRA_SB_ASSERT_OFF(s_last_seq, 72);
LINDRA_SB_ASSERT_OFF(s_free_blocks_count, 80);
LINDRA_SB_ASSERT_OFF(s_ctime, 88);
LINDRA_SB_ASSERT_OFF(s_mtime, 96);
LINDRA_SB_ASSERT_OFF(s_wtime, 104);
LINDRA_SB_ASSERT_OFF(s_mnt_count, 112);
LINDRA_SB_ASSERT_OFF(s_max_mnt_count, 114);
LINDRA_SB_ASSERT_OFF(s_state, 116);
LINDRA_SB_ASSERT_OFF(s_errors, 118);
LINDRA_SB_ASSERT_OFF(s_lastcheck, 120);
LINDRA_SB_ASSERT_OFF(s_checkinterval, 128);
LINDRA_SB_ASSERT_OFF(s_creator_os, 132);
LINDRA_SB_ASSERT_OFF(s_def_resuid, 136);
LINDRA_SB_ASSERT_OFF(s_def_resgid, 138);
LINDRA_SB_ASSERT_OFF(s_first_ino, 140);
LINDRA_SB_ASSERT_OFF(s_inode_size, 144);
LINDRA_SB_ASSERT_OFF(s_dat_entry_size, 146);
LINDRA_SB_ASSERT_OFF(s_checkpoint_size, 148);
LINDRA_SB_ASSERT_OFF(s_segment_usage_size, 150);
LINDRA_SB_ASSERT_OFF(s_uuid, 152);
LINDRA_SB_ASSERT_OFF(s_volume_name, 168);
LINDRA_SB_ASSERT_OFF(s_c_interval, 248);
LINDRA_SB_ASSERT_OFF(s_c_block_max, 252);
LINDRA_SB_ASSERT_OFF(s_feature_compat, 256);
LINDRA_SB_ASSERT_OFF(s_feature_compat_ro, 264);
LINDRA_SB_ASSERT_OFF(s_feature_incompat, 272);
LINDRA_SB_ASSERT_OFF(s_reserved, 280);

/*
 * Reads both copies of the super block of devfd. copies[0] (primary) and copies[1] (secondary) are
 * set to malloc'ed copies, NULL for an invalid one; offsets, when not NULL, receive their byte
 * positions. Returns 0 when at least one copy is valid, else -1 with errno (both freed).
 */
int __lindra_sb_read(int devfd, struct lindra_super_block **copies, uint64_t *offsets);

/* The primary copy if valid, else the secondary; NULL with errno when neither is. Caller frees. */
struct lindra_super_block *lindra_sb_read(int devfd);

/* Block size of a super block, 0 when s_log_block_size is out of range. */
uint64_t lindra_sb_block_size(const struct lindra_super_block *sb);

/*
 * Canonical absolute form of path in resolved (maxlen bytes), following symbolic links; each
 * component is looked up. Returns resolved, or NULL with errno (ENAMETOOLONG, ELOOP, ENOENT, ...).
 */
char *myrealpath(const char *path, char *resolved, size_t maxlen);

#ifdef __cplusplus
}
#endif

#endif
