/*
 * The checks of the compass calibration file: that the library can read
 * it, and that the app, and only the app, can rewrite it.
 */
#define _GNU_SOURCE
#include "check.h"
#include "board_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

/*
 * The values the library's reading takes from the file, read through one
 * descriptor that is known to be the regular file looked at before (a
 * FIFO or a node swapped in is never waited on): the count, or -1 with
 * errno.
 */
static int cal_values(const char *path, const struct stat *seen)
{
	unsigned int v[5];
	struct stat st;
	FILE *f;
	int fd, n;

	fd = open_regular(path, &st);
	if (fd >= 0 && (st.st_dev != seen->st_dev ||
			st.st_ino != seen->st_ino)) {
		close(fd);
		errno = ESTALE;
		return -1;
	}
	if (fd < 0) {
		if (errno == EINVAL || errno == ENOENT)
			errno = ESTALE;
		return -1;
	}
	f = fdopen(fd, "r");
	if (!f) {
		close(fd);
		return -1;
	}
	n = fscanf(f, "%x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4]);
	fclose(f);
	return n < 0 ? 0 : n;
}

/* The library's temporary file (one fixed name, created only afresh),
 * left by a calibration cut short: never read, and removed by the next
 * calibration that may create files there. */
static void check_stale_temporary(struct check *c, const char *dir,
				  const char *subject)
{
	char tmp[PATH_MAX];
	struct stat st;

	if (snprintf(tmp, sizeof(tmp), "%s/%s.new", dir, CAL_NAME) >=
	    (int)sizeof(tmp) || lstat(tmp, &st) != 0)
		return;
	report(c, NOTE, subject,
	       "%s is left from a calibration cut short (%s); it is never "
	       "read, and the next calibration removes it",
	       tmp, kind_of(st.st_mode));
}

/* The set-up that needs no new files in the directory, as advice. */
static void safe_setup(const struct check *c, const char *verb,
		       const char *path, char *out, size_t size)
{
	char gid[24];

	if (c->app_gid >= 0)
		snprintf(gid, sizeof(gid), "%ld", c->app_gid);
	else
		snprintf(gid, sizeof(gid), "APP-GID");
	snprintf(out, size, "%s the app's group, mode 0660 (chown 0:%s %s; "
		 "chmod 0660 %s): the library then rewrites it in place and "
		 "needs no new file", verb, gid, path, path);
}

/*
 * Whether the app may rewrite the file, without making a file to find
 * out: 2 a new file beside it renamed over it, 1 in place only, 0 neither.
 * Run as the app (--open), the kernel's own access check on this user;
 * otherwise the modes, for an app that owns nothing.
 */
static int cal_rewrite_way(const struct check *c, const char *dir,
			   const struct stat *dst, const char *path,
			   const struct stat *file)
{
	int new_file, in_place;

	if (open_decides(c)) {
		/* In a sticky directory only the file's owner may replace. */
		new_file = faccessat(AT_FDCWD, dir, W_OK | X_OK,
				     AT_EACCESS) == 0 &&
			(!(dst->st_mode & S_ISVTX) || !file ||
			 file->st_uid == geteuid());
		in_place = file && faccessat(AT_FDCWD, path, W_OK,
					     AT_EACCESS) == 0;
	} else {
		new_file = app_may(c, dst, 3) && !(dst->st_mode & S_ISVTX);
		in_place = file && app_may(c, file, 2);
	}
	/* The library rewrites in place only a file of one name. */
	if (file && file->st_nlink != 1)
		in_place = 0;
	return new_file ? 2 : in_place;
}

/*
 * Whether others beside the app may replace the files in a directory the
 * app may create files in: one of its group's members, where the group
 * may write there and the directory is not sticky.  Run as the app
 * (--open), the kernel's access check says whether the app may write;
 * otherwise the modes, for an app whose one group is --app-group's.
 */
static int dir_shared_by_group(const struct check *c, const struct stat *dst,
			       const char *dir)
{
	int app_writes;

	if ((dst->st_mode & S_ISVTX) || !(dst->st_mode & S_IWGRP))
		return 0;
	if (open_decides(c))
		app_writes = faccessat(AT_FDCWD, dir, W_OK | X_OK,
				       AT_EACCESS) == 0;
	else
		app_writes = c->app_gid >= 0 &&
			dst->st_gid == (gid_t)c->app_gid;
	return app_writes;
}

void check_calibration(struct check *c)
{
	char path[PATH_MAX], dir[PATH_MAX], subject[PATH_MAX + 32];
	char advice[3 * PATH_MAX], give[3 * PATH_MAX];
	struct stat st, dst;
	struct statvfs vfs;
	int exists, n, way, err;

	snprintf(subject, sizeof(subject), "%s%s (compass calibration)",
		 c->root, CAL_FILE);
	/* /etc may be a link (on the board to /system/etc); the file itself
	 * is never taken through one. */
	err = board_path(c, CAL_DIR, 1, dir);
	if (!err && snprintf(path, sizeof(path), "%s/%s", dir, CAL_NAME) >=
	    (int)sizeof(path))
		err = ENAMETOOLONG;
	if (err) {
		report(c, FAIL, subject, "cannot be looked at: %s",
		       strerror(err));
		return;
	}
	safe_setup(c, "create it ahead for", path, advice, sizeof(advice));
	safe_setup(c, "give it to", path, give, sizeof(give));

	exists = lstat(path, &st) == 0;
	if (!exists && errno != ENOENT) {
		report(c, FAIL, subject, "cannot be looked at: %s",
		       strerror(errno));
		return;
	}
	if (exists && !S_ISREG(st.st_mode)) {
		report(c, FAIL, subject, "is %s, not a file: remove it and %s",
		       kind_of(st.st_mode), advice);
		return;
	}
	if (stat(dir, &dst) != 0) {
		report(c, FAIL, subject, "its directory %s is missing: %s", dir,
		       strerror(errno));
		return;
	}

	if (!exists) {
		report(c, FAIL, subject,
		       "missing: headings fail until a calibration is stored; "
		       "calibrate once from the app");
	} else if (!app_may(c, &st, 4) && !open_decides(c)) {
		report(c, FAIL, subject,
		       "mode %04o (owner %d, group %d) does not let the app "
		       "read it: make it readable for the app (chmod o+r %s)",
		       (unsigned int)(st.st_mode & 07777), (int)st.st_uid,
		       (int)st.st_gid, path);
	} else if ((n = cal_values(path, &st)) < 0) {
		report(c, FAIL, subject, "cannot be read: %s",
		       errno == ESTALE ? "it changed while being checked" :
		       strerror(errno));
	} else if (n < 5) {
		report(c, FAIL, subject,
		       "reads as %d of its five values: calibrate again from "
		       "the app", n);
	} else {
		report(c, OK, subject, "reads as five values");
	}
	check_stale_temporary(c, dir, subject);

	/* Anyone may replace or remove anything in such a directory. */
	if ((dst.st_mode & S_IWOTH) && !(dst.st_mode & S_ISVTX)) {
		report(c, FAIL, subject,
		       "%s is writable by every user and not sticky: any app "
		       "can replace the files there, root's too; chmod o-w %s "
		       "and %s", dir, dir, advice);
		return;
	}
	/* The same for the group's members: another app there could rename
	 * over the file, or swap the library's new file while it waits. */
	if (dir_shared_by_group(c, &dst, dir)) {
		report(c, FAIL, subject,
		       "%s is writable by its group %d and not sticky: any app "
		       "in that group can replace the files there, root's too, "
		       "and the new file while a calibration writes it; chmod "
		       "g-w %s and %s", dir, (int)dst.st_gid, dir, advice);
		return;
	}
	if (statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
		report(c, FAIL, subject,
		       "%s is on a read-only file system: the app can neither "
		       "%s; remount it read-write",
		       dir, exists ? "rewrite it" : "create it");
		return;
	}
	way = cal_rewrite_way(c, dir, &dst, path, exists ? &st : NULL);
	if (way == 2)
		report(c, OK, subject,
		       "the app can %s it: %s lets it create a new file %s",
		       exists ? "rewrite" : "create", dir,
		       exists ? "and rename it over the old one" : "there");
	else if (way == 1)
		report(c, OK, subject,
		       "the app can rewrite it in place: %s refuses new files, "
		       "the file itself is writable", dir);
	else if (exists && st.st_nlink != 1)
		report(c, FAIL, subject,
		       "the app cannot rewrite it: %s refuses new files and "
		       "the file has %lu names (hard links), which the library "
		       "never rewrites in place; remove the other names",
		       dir, (unsigned long)st.st_nlink);
	else if (exists)
		report(c, FAIL, subject,
		       "the app cannot rewrite it: %s refuses new files and "
		       "the file is not writable; %s", dir, give);
	else
		report(c, FAIL, subject,
		       "the app cannot create it: %s refuses new files; %s",
		       dir, advice);
}
