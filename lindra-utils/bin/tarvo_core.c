/* Options, the four listings and the reverse checkpoint search of tarvo. */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lindra-utils/bin/tarvo_core.h"
#include "lindra-utils/lib/lindra.h"

/* Parses tarvo's options, opens the file system and prints a table of checkpoints or snapshots in
   either direction. tarvo_main fills one struct tarvo, reads the totals once and passes both to
   one of four listing functions. These fetch records in batches through tarvo_get_cpinfo into the
   shared cpinfos buffer, so a batch must be used up before the next query. Going forward, the last
   record tells where to continue; going backward, the code guesses windows of numbers, since
   queries return records upwards from a start number. */
#define TARVO_NCPINFO 512
/* Floor for a reverse window. With -n 3 the search still asks for 64 records, since some may be
   minor or too new to print. */
#define TARVO_MIN_WINDOW 64

/* Lives on the heap and starts zeroed. A param_index or param_lines of 0 means that no index or
   limit was given. */
struct tarvo {
	const char *progname;
	FILE *out;
	FILE *err;
	int show_all;
	int show_block_count;
	uint64_t param_index;
	uint64_t param_lines;
	int mode;
	int rvs;
	struct lindra_cpinfo cpinfos[TARVO_NCPINFO];
};

/* Each long name maps to its short letter, so a single switch handles both forms. */
static const struct option tarvo_long_options[] = {
	{"all", no_argument, NULL, 'a'},
	{"show-block-count", no_argument, NULL, 'b'},
	{"show-increment", no_argument, NULL, 'g'},
	{"reverse", no_argument, NULL, 'r'},
	{"snapshot", no_argument, NULL, 's'},
	{"index", required_argument, NULL, 'i'},
	{"lines", required_argument, NULL, 'n'},
	{"help", no_argument, NULL, 'h'},
	{"version", no_argument, NULL, 'V'},
	{NULL, 0, NULL, 0},
};

static void tarvo_usage(const struct tarvo *t)
{
	fprintf(t->err,
		"Usage: %s [OPTION]... [DEVICE]\n"
		"  -a, --all\t\tshow all checkpoints\n"
		"  -b, --show-block-count\t\tshow block count\n"
		"  -g, --show-increment\t\tshow increment count\n"
		"  -r, --reverse\t\treverse order\n"
		"  -s, --snapshot\tlist only snapshots\n"
		"  -i, --index\t\tcp/ss index\n"
		"  -n, --lines\t\tlines\n"
		"  -h, --help\t\tdisplay this help and exit\n"
		"  -V, --version\t\tdisplay version and exit\n",
		t->progname);
}

static void tarvo_error(const struct tarvo *t, const char *msg)
{
	fprintf(t->err, "%s: %s\n", t->progname, msg);
}

/* A decimal unsigned 64-bit number, nothing else. */
static int tarvo_parse_number(const char *text, uint64_t *value)
{
	unsigned long long v;
	char *end;

	/* strtoull would accept leading blanks and signs and turn "-3" into a huge number, so the
	   first character must be a digit. */
	if (text[0] < '0' || text[0] > '9')
		return -1;
	/* Overflow shows only through errno, which strtoull leaves alone on success; an old value
	   would look like a failure. */
	errno = 0;
	v = strtoull(text, &end, 10);
	if (errno != 0 || *end != '\0')
		return -1;
	*value = v;
	return 0;
}

static int tarvo_is_listable(const struct tarvo *t, const struct lindra_cpinfo *ci)
{
	if (t->show_all)
		return 1;
	return !((ci->ci_flags & LINDRA_CPINFO_MINOR) && !(ci->ci_flags & LINDRA_CPINFO_SNAPSHOT));
}

static void tarvo_print_header(const struct tarvo *t)
{
	fprintf(t->out, "                 CNO        DATE     TIME  MODE  FLG     %s       ICNT\n",
		t->show_block_count ? " BLKCNT" : "NBLKINC");
}

static void tarvo_print_cpinfo(const struct tarvo *t, const struct lindra_cpinfo *ci)
{
	/* Stays empty when the time cannot be converted, so the row is still printed. */
	char timebuf[64] = "";
	time_t ts = (time_t)ci->ci_create;
	struct tm tm;

	if (localtime_r(&ts, &tm) != NULL)
		strftime(timebuf, sizeof(timebuf), "%F %T", &tm);
	fprintf(t->out, "%20llu  %s   %s    %s %12llu %10llu\n", (unsigned long long)ci->ci_cno, timebuf,
		(ci->ci_flags & LINDRA_CPINFO_SNAPSHOT) ? "ss" : "cp", (ci->ci_flags & LINDRA_CPINFO_MINOR) ? "i" : "-",
		(unsigned long long)(t->show_block_count ? ci->ci_blocks_count : ci->ci_nblk_inc),
		(unsigned long long)ci->ci_inodes_count);
}

/* Caps the request at the size of cpinfos and overwrites what the previous query left there. */
static ssize_t tarvo_get_cpinfo(struct tarvo *t, struct lindra *lindra, uint64_t start, int mode, uint64_t count)
{
	return lindra_get_cpinfo(lindra, start, mode, t->cpinfos,
				 count > TARVO_NCPINFO ? TARVO_NCPINFO : (size_t)count);
}

static uint64_t tarvo_limit(const struct tarvo *t, uint64_t total)
{
	return (t->param_lines && t->param_lines < total) ? t->param_lines : total;
}

/* Upper end, exclusive: -i 100 gives 101, so checkpoint 100 is included. An index at or above
   cs_cno falls back to cs_cno, which also keeps the + 1 from overflowing. */
static uint64_t tarvo_end_index(const struct tarvo *t, const struct lindra_cpstat *cpstat)
{
	if (t->param_index && t->param_index < cpstat->cs_cno)
		return t->param_index + 1;
	return cpstat->cs_cno;
}

static int tarvo_forward_cpinfo(struct tarvo *t, struct lindra *lindra, const struct lindra_cpstat *cpstat)
{
	/* Counts rows still to print, not records read: a hidden minor checkpoint does not use up the
	   limit. */
	uint64_t rest = tarvo_limit(t, cpstat->cs_ncps);
	uint64_t start = t->param_index ? t->param_index : 1;

	while (rest > 0 && start < cpstat->cs_cno) {
		ssize_t n = tarvo_get_cpinfo(t, lindra, start, LINDRA_CHECKPOINT, rest);

		if (n < 0)
			return -1;
		if (n == 0)
			break;
		for (ssize_t i = 0; i < n && rest > 0; i++) {
			if (tarvo_is_listable(t, &t->cpinfos[i])) {
				tarvo_print_cpinfo(t, &t->cpinfos[i]);
				rest--;
			}
		}
		/* Continues after the last number actually returned, so a gap costs no extra queries. */
		start = t->cpinfos[n - 1].ci_cno + 1;
	}
	return 0;
}

static uint64_t tarvo_window(uint64_t rest)
{
	if (rest < TARVO_MIN_WINDOW)
		return TARVO_MIN_WINDOW;
	if (rest > TARVO_NCPINFO)
		return TARVO_NCPINFO;
	return rest;
}

/* Looks at [sidx, eidx) and moves it downwards. A query has no upper bound, so over a gap it
   returns records that were already seen; a first record equal to prev_head means that the window
   is empty. Empty windows make delta double while probes fetch a single record: 64, 128, 256
   numbers and so on. When a probe lands on older records, delta is halved from the same eidx until
   a normal window can list them without skipping any. */
static int tarvo_backward_cpinfo(struct tarvo *t, struct lindra *lindra, const struct lindra_cpstat *cpstat)
{
	uint64_t rest = tarvo_limit(t, cpstat->cs_ncps);
	uint64_t eidx, sidx, count, base, delta, prev_head = 0;
	enum tarvo_state state = TARVO_INIT_ST;
	ssize_t n;

	/* Needed because the print loop decrements before testing; a zero would wrap around. */
	if (rest == 0)
		return 0;
	eidx = tarvo_end_index(t, cpstat);
	base = tarvo_window(rest);
	delta = base;

	while (eidx > 1) {
		sidx = (eidx <= delta || state == TARVO_INIT_ST) ? 1 : eidx - delta;
		/* While searching a gap, one record is enough to tell whether the window is empty. */
		count = state == TARVO_NORMAL_ST ? eidx - sidx : 1;

		n = tarvo_get_cpinfo(t, lindra, sidx, LINDRA_CHECKPOINT, count);
		if (n < 0)
			return -1;
		if (n == 0)
			break;

		if (state == TARVO_INIT_ST) {
			/* The first query fetched the oldest checkpoint. If that is not below eidx, nothing
			   can be listed: with -i 5 and oldest 17, 17 >= 6 ends the search. */
			if (t->cpinfos[0].ci_cno >= eidx)
				break;
			state = TARVO_NORMAL_ST;
			continue;
		}

		if (t->cpinfos[0].ci_cno == prev_head) {
			/* nothing new in this window */
			if (sidx == 1)
				break;
			if (state == TARVO_DECEL_ST) {
				state = TARVO_NORMAL_ST;
				delta = base;
			} else {
				state = TARVO_ACCEL_ST;
				if (delta <= UINT64_MAX / 2)
					delta *= 2;
			}
			eidx = sidx;
			continue;
		}

		/* If the record found is directly below prev_head, nothing can lie between them, and it is
		   printed without narrowing. */
		if ((state == TARVO_ACCEL_ST || state == TARVO_DECEL_ST) && prev_head > t->cpinfos[n - 1].ci_cno + 1) {
			/* overshot: checkpoints may lie between this window and prev_head */
			delta /= 2;
			if (base >= delta) {
				state = TARVO_NORMAL_ST;
				delta = base;
			} else {
				state = TARVO_DECEL_ST;
			}
			/* eidx stays as it was, so the same upper end is tried again with the smaller delta. */
			continue;
		}

		for (ssize_t i = n - 1; i >= 0; i--) {
			/* Across a gap the batch can reach past the window, so records at or above eidx are
			   left out here. */
			if (t->cpinfos[i].ci_cno < eidx && tarvo_is_listable(t, &t->cpinfos[i])) {
				tarvo_print_cpinfo(t, &t->cpinfos[i]);
				if (--rest == 0)
					return 0;
			}
		}

		state = TARVO_NORMAL_ST;
		prev_head = t->cpinfos[0].ci_cno;
		/* Resized to the rows still wanted; this also ends any enlarged step. */
		base = tarvo_window(rest);
		delta = base;
		eidx = sidx;
	}
	return 0;
}

/* First snapshot numbered at least param_index: 1 and *start when found, 0 when none, -1 on error. */
static int tarvo_search_snapshot(struct tarvo *t, struct lindra *lindra, const struct lindra_cpstat *cpstat,
				 uint64_t *start)
{
	/* The first query asks for one record, which is enough when the index itself is a snapshot. */
	uint64_t cno = t->param_index, count = 1;

	while (cno < cpstat->cs_cno) {
		ssize_t n = tarvo_get_cpinfo(t, lindra, cno, LINDRA_CHECKPOINT, count);

		if (n < 0)
			return -1;
		if (n == 0)
			return 0;
		for (ssize_t i = 0; i < n; i++) {
			if (t->cpinfos[i].ci_flags & LINDRA_CPINFO_SNAPSHOT) {
				*start = t->cpinfos[i].ci_cno;
				return 1;
			}
		}
		/* n ascending numbers from cno on reach at least cno + n - 1, so this step skips none,
		   though across a gap a record may be read again. */
		cno += (uint64_t)n;
		count = cpstat->cs_cno - cno;
	}
	return 0;
}

static int tarvo_forward_ssinfo(struct tarvo *t, struct lindra *lindra, const struct lindra_cpstat *cpstat)
{
	uint64_t rest = tarvo_limit(t, cpstat->cs_nsss);
	uint64_t start = 0;

	if (rest == 0 || t->param_index >= cpstat->cs_cno)
		return 0;
	if (t->param_index) {
		int found = tarvo_search_snapshot(t, lindra, cpstat, &start);

		if (found <= 0)
			return found;
	}

	while (start < cpstat->cs_cno) {
		ssize_t n = tarvo_get_cpinfo(t, lindra, start, LINDRA_SNAPSHOT, rest);

		if (n < 0)
			return -1;
		if (n == 0)
			break;
		for (ssize_t i = 0; i < n; i++)
			tarvo_print_cpinfo(t, &t->cpinfos[i]);
		rest = (uint64_t)n < rest ? rest - (uint64_t)n : 0;
		/* Snapshots are chained through ci_next, and 0 marks the last one. */
		start = t->cpinfos[n - 1].ci_next;
		if (start == 0 || rest == 0)
			break;
	}
	return 0;
}

static int tarvo_backward_ssinfo(struct tarvo *t, struct lindra *lindra, const struct lindra_cpstat *cpstat)
{
	uint64_t rest = tarvo_limit(t, cpstat->cs_nsss);
	/* Never less than the number of snapshots still below eidx, so a query for rns records from
	   the start covers them all. */
	uint64_t rns = cpstat->cs_nsss;
	uint64_t eidx = tarvo_end_index(t, cpstat);
	ssize_t n;

	while (rest > 0 && eidx > 1) {
		/* One query suffices once at most 512 snapshots remain, or once so few numbers lie below
		   eidx that no more could fit. */
		if (rns <= TARVO_NCPINFO || eidx <= TARVO_NCPINFO + 1) {
			n = tarvo_get_cpinfo(t, lindra, 0, LINDRA_SNAPSHOT, rns);
			if (n < 0)
				return -1;
			for (ssize_t i = n - 1; i >= 0 && rest > 0; i--) {
				if (t->cpinfos[i].ci_cno < eidx) {
					tarvo_print_cpinfo(t, &t->cpinfos[i]);
					rest--;
				}
			}
			break;
		}

		/* Otherwise 512 checkpoint numbers are scanned for snapshots. With 5000 checkpoints and
		   every third a snapshot, seven such windows bring rns from 1666 to 472, and a single
		   query does the rest. */
		uint64_t sidx = eidx - TARVO_NCPINFO;

		n = tarvo_get_cpinfo(t, lindra, sidx, LINDRA_CHECKPOINT, TARVO_NCPINFO);
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		for (ssize_t i = n - 1; i >= 0 && rest > 0; i--) {
			const struct lindra_cpinfo *ci = &t->cpinfos[i];

			if ((ci->ci_flags & LINDRA_CPINFO_SNAPSHOT) && ci->ci_cno < eidx) {
				tarvo_print_cpinfo(t, ci);
				rest--;
				rns--;
				eidx = ci->ci_cno;
			}
		}
		eidx = sidx;
	}
	return 0;
}

int tarvo_main(int argc, char **argv, FILE *out, FILE *err)
{
	struct tarvo *t;
	struct lindra *lindra;
	struct lindra_cpstat cpstat;
	const char *dev = NULL;
	const char *slash;
	int c, ret, status = 1;

	t = calloc(1, sizeof(*t));
	if (t == NULL) {
		fprintf(err, "tarvo: %s\n", strerror(errno));
		return 1;
	}
	t->out = out;
	t->err = err;
	t->progname = argc > 0 && argv[0] != NULL ? argv[0] : "tarvo";
	slash = strrchr(t->progname, '/');
	if (slash != NULL)
		t->progname = slash + 1;
	/* Block counts are the default, so -b matters only for undoing an earlier -g. */
	t->show_block_count = 1;
	t->mode = LINDRA_CHECKPOINT;

	/* Silences getopt's own messages; the default case writes them to err instead. */
	opterr = 0;
	optind = 0; /* full re-initialisation, so that tarvo_main can run more than once */
	while ((c = getopt_long(argc, argv, "abgrsi:n:hV", tarvo_long_options, NULL)) >= 0) {
		switch (c) {
		case 'a':
			t->show_all = 1;
			break;
		case 'b':
			t->show_block_count = 1;
			break;
		case 'g':
			t->show_block_count = 0;
			break;
		case 'r':
			t->rvs = 1;
			break;
		case 's':
			t->mode = LINDRA_SNAPSHOT;
			break;
		case 'i':
		case 'n':
			if (tarvo_parse_number(optarg, c == 'i' ? &t->param_index : &t->param_lines) < 0) {
				fprintf(err, "%s: invalid %s: %s\n", t->progname,
					c == 'i' ? "index" : "number of lines", optarg);
				goto out;
			}
			break;
		case 'h':
			tarvo_usage(t);
			status = 0;
			goto out;
		case 'V':
			fprintf(out, "%s (%s %s)\n", t->progname, TARVO_PACKAGE, TARVO_VERSION);
			status = 0;
			goto out;
		default:
			/* getopt_long leaves optopt at 0 for an unknown long option, and argv[optind - 1] is
			   then the word just consumed. */
			if (optopt != 0)
				fprintf(err, "%s: invalid option -- %c\n", t->progname, optopt);
			else
				fprintf(err, "%s: unrecognized option '%s'\n", t->progname, argv[optind - 1]);
			goto out;
		}
	}

	/* getopt_long has moved the operands to the end, so more than one left over means more than
	   one device. */
	if (optind < argc - 1) {
		tarvo_error(t, "too many arguments");
		goto out;
	}
	if (optind == argc - 1)
		dev = argv[optind];

	lindra = lindra_open(dev, NULL, LINDRA_OPEN_RDONLY);
	if (lindra == NULL) {
		fprintf(err, "%s: cannot open LINDRA on %s: %s\n", t->progname, dev ? dev : "device", strerror(errno));
		goto out;
	}

	memset(&cpstat, 0, sizeof(cpstat));
	if (lindra_get_cpstat(lindra, &cpstat) < 0) {
		tarvo_error(t, strerror(errno));
		lindra_close(lindra);
		goto out;
	}
	/* Printed only after the totals were read, so a failure up to there leaves out empty. */
	tarvo_print_header(t);

	if (t->mode == LINDRA_CHECKPOINT)
		ret = t->rvs ? tarvo_backward_cpinfo(t, lindra, &cpstat) : tarvo_forward_cpinfo(t, lindra, &cpstat);
	else
		ret = t->rvs ? tarvo_backward_ssinfo(t, lindra, &cpstat) : tarvo_forward_ssinfo(t, lindra, &cpstat);
	/* Reported before lindra_close, which could change errno. */
	if (ret < 0)
		tarvo_error(t, strerror(errno));
	lindra_close(lindra);
	status = ret < 0 ? 1 : 0;

/* Releases only t and flushes the streams, which stay the caller's. Paths that opened the file
   system must close it before coming here. */
out:
	fflush(out);
	fflush(err);
	free(t);
	return status;
}
