/*
 * What boardcheck's checks share: the run's settings and count of
 * problems, the report's lines, how the app's access is judged, and the
 * checks the command line runs.
 */
#ifndef BOARDCHECK_CHECK_H
#define BOARDCHECK_CHECK_H

#include <stdio.h>
#include <sys/stat.h>

#define CAL_DIR "/etc"
#define CAL_NAME "compass_cal_data.txt"
#define CAL_FILE CAL_DIR "/" CAL_NAME

enum verdict { OK, NOTE, SKIP, FAIL };

struct check {
	FILE *out;
	int quiet;
	int try_open;
	const char *root;	/* "" for the running system */
	long app_gid;		/* the app's group, or -1 */
	int problems;
};

struct node;

/* Text from an image (a driver's name, a link's target) made printable. */
void make_printable(char *s);
/* One line of the report; a FAIL counts as a problem. */
void report(struct check *c, enum verdict v, const char *subject,
	    const char *fmt, ...) __attribute__((format(printf, 4, 5)));
/* Whether the app's own open decides, rather than the mode bits. */
int open_decides(const struct check *c);
/* Whether the app gets the access bits want (4 read, 2 write, 1 search). */
int app_may(const struct check *c, const struct stat *st, int want);
/* A file's type in words ("a regular file"). */
const char *kind_of(mode_t mode);

/* The node at app_path (its path on the board), as n says it must be. */
void check_node(struct check *c, const struct node *n, const char *app_path);
/* The compass calibration file, CAL_FILE. */
void check_calibration(struct check *c);

#endif
