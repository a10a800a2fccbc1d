/* Canonical absolute path, following symbolic links and looking up every component. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorv-ll/lindra/lib/lindra_sb.h"

/* Looked-up components allowed before ELOOP. */
#define MYREALPATH_MAX_COMPONENTS 32
/* Longest link text accepted is one byte less than this: a result that fills the whole limit may
   have been cut, so it is refused. */
#define MYREALPATH_LINK_MAX 4096

char *myrealpath(const char *path, char *resolved, size_t maxlen)
{
	char linkbuf[MYREALPATH_LINK_MAX + 1];
	char *expanded = NULL; /* current text when a link was expanded */
	const char *p = path;
	size_t len;
	unsigned int count = 0;
	int err;

	if (path == NULL || resolved == NULL) {
		errno = EINVAL;
		return NULL;
	}
	/* Both limits below use maxlen - 2, which would wrap around for an unsigned maxlen of 0 or 1. */
	if (maxlen < 3) {
		errno = ENAMETOOLONG;
		return NULL;
	}

	if (*p == '/') {
		resolved[0] = '/';
		len = 1;
		p++;
	} else {
		if (getcwd(resolved, maxlen - 2) == NULL)
			return NULL;
		len = strlen(resolved);
		if (len == 0 || resolved[len - 1] != '/')
			resolved[len++] = '/';
	}

	while (*p != '\0') {
		const char *q;
		size_t clen, start;
		ssize_t n;

		if (*p == '/') {
			p++;
			continue;
		}
		for (q = p; *q != '\0' && *q != '/'; q++)
			;
		clen = (size_t)(q - p);

		if (clen == 1 && p[0] == '.') {
			p = q;
			continue;
		}
		if (clen == 2 && p[0] == '.' && p[1] == '.') {
			if (len > 1) {
				len--; /* the trailing "/" */
				while (len > 1 && resolved[len - 1] != '/')
					len--;
			}
			p = q;
			continue;
		}

		start = len;
		for (; p < q; p++) {
			/* Holds back two bytes for the "/" and the NUL: with maxlen 10 a component may end at
			   len 8, "/" goes to index 8 and the NUL to 9. */
			if (len >= maxlen - 2) {
				err = ENAMETOOLONG;
				goto failed;
			}
			resolved[len++] = *p;
		}

		/* Tested before the increment, so 33 lookups pass and the 34th fails. Components from link
		   targets count too, which ends link loops. */
		if (count > MYREALPATH_MAX_COMPONENTS) {
			err = ELOOP;
			goto failed;
		}
		count++;

		resolved[len] = '\0';
		n = readlink(resolved, linkbuf, MYREALPATH_LINK_MAX);
		if (n < 0) {
			/* EINVAL means the name exists but is no link. */
			if (errno != EINVAL) {
				err = errno;
				goto failed;
			}
		} else {
			char *next;
			size_t restlen = strlen(q);

			if (n >= MYREALPATH_LINK_MAX) {
				err = ENAMETOOLONG;
				goto failed;
			}
			linkbuf[n] = '\0';
			/* A relative target replaces only the link's name: for "/a/l" pointing to "../b", len
			   returns to 3 ("/a/") and ".." then leads to "/b". */
			len = linkbuf[0] == '/' ? 1 : start;

			next = malloc((size_t)n + restlen + 1);
			if (next == NULL) {
				err = ENOMEM;
				goto failed;
			}
			memcpy(next, linkbuf, (size_t)n);
			memcpy(next + n, q, restlen + 1);
			/* q may point into the old text, so it is freed only after the rest has been copied. */
			free(expanded);
			expanded = next;
			p = expanded;
			continue;
		}

		/* room is kept: len <= maxlen - 2 here, and the NUL fits after the "/" */
		resolved[len++] = '/';
	}

	if (len > 1 && resolved[len - 1] == '/')
		len--;
	resolved[len] = '\0';
	free(expanded);
	return resolved;

failed:
	free(expanded);
	errno = err;
	return NULL;
}
