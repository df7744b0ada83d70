/*
 * What every check of boardcheck shares: the report's lines, and how the
 * app's access is judged.
 */
#include "check.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

static const char *const verdict_names[] = { "ok", "note", "skip", "FAIL" };

/* Text from an image (a driver's name, a link's target) as it may be
 * shown: a byte that is no printable ASCII becomes '?', so that no
 * terminal control reaches the screen. */
void make_printable(char *s)
{
	for (; *s; s++)
		if ((unsigned char)*s < 0x20 || (unsigned char)*s >= 0x7f)
			*s = '?';
}

/* One line of the report, shown as printable text whatever it names. */
void report(struct check *c, enum verdict v, const char *subject,
	    const char *fmt, ...)
{
	static char line[4 * PATH_MAX + 1024];
	va_list ap;
	int n;

	if (v == FAIL)
		c->problems++;
	if (c->quiet && v != FAIL)
		return;
	n = snprintf(line, sizeof(line), "%-5s %s: ", verdict_names[v],
		     subject);
	va_start(ap, fmt);
	if (n >= 0 && (size_t)n < sizeof(line))
		vsnprintf(line + n, sizeof(line) - n, fmt, ap);
	va_end(ap);
	make_printable(line);
	fprintf(c->out, "%s\n", line);
}

/* The open by the app decides where boardcheck runs as an app would, on
 * the running system; root opens anything, so for root the mode bits
 * decide, and under --root nothing is opened. */
int open_decides(const struct check *c)
{
	return c->try_open && geteuid() != 0 && !c->root[0];
}

/* Whether the app, a user that owns nothing here and is in no group but
 * --app-group, gets the access bits want (4 read, 2 write, 1 search). */
int app_may(const struct check *c, const struct stat *st, int want)
{
	int bits = c->app_gid >= 0 && st->st_gid == (gid_t)c->app_gid ?
		(st->st_mode >> 3) & 7 : st->st_mode & 7;

	return (bits & want) == want;
}

const char *kind_of(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG: return "a regular file";
	case S_IFDIR: return "a directory";
	case S_IFBLK: return "a block device";
	case S_IFIFO: return "a FIFO";
	case S_IFSOCK: return "a socket";
	case S_IFLNK: return "a symbolic link";
	case S_IFCHR: return "a character device";
	default: return "not a device";
	}
}
