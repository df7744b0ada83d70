/*
 * Paths on the board: where a board path lies (on the running system, or
 * inside an image given with --root), and the one way a file there is
 * opened for reading.
 */
#define _GNU_SOURCE
#include "board_path.h"
#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_LINKS 40

/* The path's first component, len bytes, and the slashes after it gone. */
static void drop_first(char *rest, size_t len)
{
	size_t n = len + strspn(rest + len, "/");

	memmove(rest, rest + n, strlen(rest + n) + 1);
}

/*
 * Where a board path lies: on the running system the path itself; under
 * --root the path inside the root with every symbolic link on the way
 * taken as the board would take it, but inside the root ("/" and ".."
 * never leave it), the last one only when follow_last.  0, or an errno.
 */
int board_path(const struct check *c, const char *path, int follow_last,
	       char *out)
{
	char rest[PATH_MAX], done[PATH_MAX], full[PATH_MAX];
	char target[PATH_MAX], more[PATH_MAX];
	int links = 0;

	if (!c->root[0]) {
		if (snprintf(out, PATH_MAX, "%s", path) >= PATH_MAX)
			return ENAMETOOLONG;
		return 0;
	}
	if (snprintf(rest, sizeof(rest), "%s", path) >= (int)sizeof(rest))
		return ENAMETOOLONG;
	done[0] = '\0';
	while (rest[0]) {
		size_t len = strcspn(rest, "/"), dlen = strlen(done);
		int last = rest[len + strspn(rest + len, "/")] == '\0';
		struct stat st;
		ssize_t n;

		if (len == 0 || (len == 1 && rest[0] == '.')) {
			drop_first(rest, len);
			continue;
		}
		if (len == 2 && rest[0] == '.' && rest[1] == '.') {
			char *slash = strrchr(done, '/');

			if (slash)
				*slash = '\0';
			drop_first(rest, len);
			continue;
		}
		if (dlen + 1 + len >= sizeof(done) ||
		    snprintf(full, sizeof(full), "%s%s/%.*s", c->root, done,
			     (int)len, rest) >= (int)sizeof(full))
			return ENAMETOOLONG;
		if ((!last || follow_last) && lstat(full, &st) == 0 &&
		    S_ISLNK(st.st_mode)) {
			if (++links > MAX_LINKS)
				return ELOOP;
			n = readlink(full, target, sizeof(target) - 1);
			if (n < 0)
				return errno;
			target[n] = '\0';
			if (snprintf(more, sizeof(more), "%s/%s", target,
				     rest + len) >= (int)sizeof(more))
				return ENAMETOOLONG;
			memcpy(rest, more, sizeof(rest));
			if (target[0] == '/')
				done[0] = '\0';
			continue;
		}
		snprintf(done + dlen, sizeof(done) - dlen, "/%.*s", (int)len,
			 rest);
		drop_first(rest, len);
	}
	if (snprintf(out, PATH_MAX, "%s%s", c->root, done[0] ? done : "/") >=
	    PATH_MAX)
		return ENAMETOOLONG;
	return 0;
}

/*
 * Opens a file for reading only where it is a regular file: looked at
 * without following a link, opened without following one and without
 * waiting (a FIFO or node swapped in is never waited on), and the
 * descriptor checked to be the file looked at.  The descriptor, or -1
 * with errno (ESTALE: it changed meanwhile, EINVAL: no regular file).
 */
int open_regular(const char *path, struct stat *seen)
{
	struct stat st;
	int fd;

	if (lstat(path, seen) != 0)
		return -1;
	if (!S_ISREG(seen->st_mode)) {
		errno = EINVAL;
		return -1;
	}
	fd = open(path, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return -1;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_dev != seen->st_dev || st.st_ino != seen->st_ino) {
		close(fd);
		errno = ESTALE;
		return -1;
	}
	return fd;
}
