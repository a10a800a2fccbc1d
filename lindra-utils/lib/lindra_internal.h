/* Internal functions of liblindra, exported for its tests. */
#ifndef QUORV_LINDRA_INTERNAL_H
#define QUORV_LINDRA_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "lindra-utils/lib/lindra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the lindra mount of dev and/or dir with option opt in /proc/mounts; sets n_dev and n_ioc. */
int lindra_find_fs(struct lindra *lindra, const char *dev, const char *dir, const char *opt);
/* The same over the mount table at table_path. */
int lindra_find_fs_in(struct lindra *lindra, const char *table_path, const char *dev, const char *dir, const char *opt);
/* 1 when the comma-separated opts hold opt exactly. */
int has_mntopt(const char *opts, const char *opt);
/* Splits line in place at white space into at most ntoks tokens; returns the count. */
int tokenize(char *line, char **tokens, int ntoks);
/* Decodes the octal escapes (\040 and the like) of a mount-table field in place. */
void lindra_mnt_unescape(char *field);
int lindra_open_sem(struct lindra *lindra);
uint64_t lindra_binfo_total_size(uint64_t offset, uint64_t blksize, uint64_t binfosize, uint64_t blkcnt);
uint64_t lindra_file_info_size(const struct lindra_file *file);

#ifdef __cplusplus
}
#endif

#endif
