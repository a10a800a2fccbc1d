/* Finding the mount of a lindra file system in the kernel's mount table. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lindra-utils/lib/lindra_internal.h"

/* Looks up a mounted lindra file system by reading a mount table line by line. Each line is split
   in place and filtered by type, directory, device and option, and the first line that passes
   supplies the strings kept in the handle. Names are compared in canonical form, so a link or an
   odd spelling still matches, while the stored strings keep the table's own spelling, decoded. */
#define LINDRA_MOUNTS "/proc/mounts"

/* Fields of a mount-table line: device, directory, type, options, dump, pass. */
#define MNT_FSNAME 0
#define MNT_DIR 1
#define MNT_TYPE 2
#define MNT_OPTS 3
#define MNT_NFIELDS 6

int lindra_is_lindra_fstype(const char *type)
{
	return type != NULL && (strcmp(type, "lindra") == 0 || strcmp(type, "fuse.lindra") == 0);
}

int tokenize(char *line, char **tokens, int ntoks)
{
	char *p = line;
	int n = 0;

	while (n < ntoks) {
		while (*p != '\0' && isspace((unsigned char)*p))
			p++;
		if (*p == '\0')
			break;
		tokens[n++] = p;
		while (*p != '\0' && !isspace((unsigned char)*p))
			p++;
		if (*p == '\0')
			break;
		*p++ = '\0';
	}
	return n;
}

void lindra_mnt_unescape(char *field)
{
	/* The write pointer never passes the read pointer, which makes decoding in place possible. The
	   first digit stops at 3 to keep the value within a byte: \134 gives 64 + 24 + 4 = 92, a
	   backslash. */
	char *r = field, *w = field;

	while (*r != '\0') {
		if (r[0] == '\\' && r[1] >= '0' && r[1] <= '3' && r[2] >= '0' && r[2] <= '7' && r[3] >= '0' &&
		    r[3] <= '7') {
			*w++ = (char)(((r[1] - '0') << 6) | ((r[2] - '0') << 3) | (r[3] - '0'));
			r += 4;
		} else {
			*w++ = *r++;
		}
	}
	*w = '\0';
}

int has_mntopt(const char *opts, const char *opt)
{
	size_t optlen = strlen(opt);
	const char *p = opts;

	for (;;) {
		const char *q = strchr(p, ',');
		size_t len = q ? (size_t)(q - p) : strlen(p);

		/* Comparing the lengths as well keeps rwx from matching rw. */
		if (len == optlen && strncmp(p, opt, len) == 0)
			return 1;
		if (q == NULL)
			return 0;
		p = q + 1;
	}
}

/* Canonical form of name in buf, or name itself when it cannot be resolved. */
static const char *canonical(const char *name, char *buf)
{
	return myrealpath(name, buf, LINDRA_REALPATH_MAX) ? buf : name;
}

int lindra_find_fs_in(struct lindra *lindra, const char *table_path, const char *dev, const char *dir, const char *opt)
{
	char *devbuf = NULL, *dirbuf = NULL, *linebuf = NULL, *line = NULL;
	const char *cdev = NULL, *cdir = NULL;
	size_t linecap = 0;
	FILE *fp;
	int ret = -1, err = ENOENT;

	fp = fopen(table_path, "re");
	if (fp == NULL)
		return -1;

	devbuf = malloc(LINDRA_REALPATH_MAX);
	dirbuf = malloc(LINDRA_REALPATH_MAX);
	linebuf = malloc(LINDRA_REALPATH_MAX);
	if (devbuf == NULL || dirbuf == NULL || linebuf == NULL) {
		err = ENOMEM;
		goto out;
	}
	if (dev != NULL)
		cdev = canonical(dev, devbuf);
	if (dir != NULL)
		cdir = canonical(dir, dirbuf);

	while (getline(&line, &linecap, fp) >= 0) {
		char *fields[MNT_NFIELDS];
		char *newdev, *newioc;

		/* At least four fields are needed; dump and pass may be missing. */
		if (tokenize(line, fields, MNT_NFIELDS) <= MNT_OPTS)
			continue;
		if (!lindra_is_lindra_fstype(fields[MNT_TYPE]))
			continue;
		lindra_mnt_unescape(fields[MNT_FSNAME]);
		lindra_mnt_unescape(fields[MNT_DIR]);
		/* linebuf serves both comparisons, as each result is used up before the next call
		   overwrites it. */
		if (cdir != NULL && strcmp(canonical(fields[MNT_DIR], linebuf), cdir) != 0)
			continue;
		if (cdev != NULL && strcmp(canonical(fields[MNT_FSNAME], linebuf), cdev) != 0)
			continue;
		if (!has_mntopt(fields[MNT_OPTS], opt))
			continue;

		/* Both copies exist before the old strings are freed, so running out of memory leaves the
		   handle unchanged. */
		newdev = strdup(fields[MNT_FSNAME]);
		newioc = strdup(fields[MNT_DIR]);
		if (newdev == NULL || newioc == NULL) {
			free(newdev);
			free(newioc);
			err = ENOMEM;
			goto out;
		}
		free(lindra->n_dev);
		free(lindra->n_ioc);
		lindra->n_dev = newdev;
		lindra->n_ioc = newioc;
		ret = 0;
		break;
	}
	if (ret < 0 && ferror(fp))
		err = errno ? errno : EIO;

out:
	free(line);
	free(linebuf);
	free(dirbuf);
	free(devbuf);
	fclose(fp);
	/* Set last, because the cleanup calls above may change errno. */
	if (ret < 0)
		errno = err;
	return ret;
}

int lindra_find_fs(struct lindra *lindra, const char *dev, const char *dir, const char *opt)
{
	return lindra_find_fs_in(lindra, LINDRA_MOUNTS, dev, dir, opt);
}
