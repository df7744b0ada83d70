/*
 * Paths on the board: on the running system the paths themselves, under
 * --root the paths inside the image as the board would take them.
 */
#ifndef BOARDCHECK_BOARD_PATH_H
#define BOARDCHECK_BOARD_PATH_H

#include <sys/stat.h>

struct check;

/* Where path lies on the board, into out (PATH_MAX bytes); the last
 * component's link taken only when follow_last.  0, or an errno. */
int board_path(const struct check *c, const char *path, int follow_last,
	       char *out);
/* A descriptor of the regular file at path, which is what lstat saw in
 * *seen; -1 with errno (ESTALE: it changed, EINVAL: no regular file). */
int open_regular(const char *path, struct stat *seen);

#endif
