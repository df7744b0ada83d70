/*
 * boardcheck: checks from a shell on the board what the bridge libraries
 * rely on around them, and says what to do where something is wrong.
 * Every check only looks (stat, /proc/devices, reading the calibration
 * file) unless --open asks for the app's own opens, because an open can
 * act on a peripheral: the LED module turns every LED off on each open.
 * Under --root nothing is opened but the image's regular files
 * /proc/devices and the calibration file: a node there would reach this
 * machine's driver, not the board's.
 */
#define _GNU_SOURCE
#include "boardcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define CORELAMP_MAJOR 247
#define CORELAMP_NAME "CORE LAMP"
#define CAL_DIR "/etc"
#define CAL_NAME "compass_cal_data.txt"
#define CAL_FILE CAL_DIR "/" CAL_NAME
/* What makes the LED node: on the board the program, elsewhere the
 * script with the system's own tools. */
#ifdef __arm__
#define START_SCRIPT "corelamp-start"
#else
#define START_SCRIPT "corelamp-start.sh"
#endif
#define MAX_LINKS 40

/* What an open does beyond taking a descriptor, for a driver of its own. */
#define PLAIN_OPEN "nothing is read or written; its driver sees an open " \
	"and a close"

/* Each node as its library opens it: path, flags, and what that does. */
struct node {
	const char *what;
	const char *path;
	const char *lib;	/* the library that opens it */
	int flags;
	const char *how;	/* the flags in words */
	const char *effect;	/* what an open does to the peripheral */
	int major;		/* fixed major, or -1 */
};

static const struct node board_nodes[] = {
	{ "LEDs", "/dev/corelamp", "libcorelamp", O_WRONLY, "write-only",
	  "the module drives all eight LEDs low (off) on every open", 247 },
	{ "buzzer", "/dev/buzzer", "libbuzzer", O_WRONLY, "write-only",
	  PLAIN_OPEN, -1 },
	{ "DIP switches", "/dev/togglebank", "libtogglebank", O_RDONLY,
	  "read-only", PLAIN_OPEN, -1 },
	{ "segment display", "/dev/segment", "libdigitrow", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "digit display", "/dev/boarddigit", "libboarddigit",
	  O_RDWR | O_SYNC, "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "dot-matrix", "/dev/pixelgrid", "libpixelgrid", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "proximity sensor", "/dev/proximity", "libproximity", O_RDONLY,
	  "read-only", PLAIN_OPEN, -1 },
	{ "LCD", "/dev/charpanel", "libcharpanel", O_WRONLY | O_NONBLOCK,
	  "write-only, non-blocking", PLAIN_OPEN, -1 },
	{ "compass", "/dev/magsense_sensor", "libmagsense", O_RDWR,
	  "read-write", PLAIN_OPEN, -1 },
};

/* The library opens the port blocking; boardcheck adds O_NONBLOCK so that
 * a port waiting for its carrier cannot hang the check. */
static const struct node serial_node = {
	"serial port", NULL, "libSerialLine", O_RDWR | O_NOCTTY,
	"read-write, not as the controlling terminal", "most ports raise "
	"their modem lines (DTR, RTS) on open and may drop them on close; "
	"the line settings are left alone", -1
};

enum verdict { OK, NOTE, SKIP, FAIL };
static const char *const verdict_names[] = { "ok", "note", "skip", "FAIL" };

struct check {
	FILE *out;
	int quiet;
	int try_open;
	const char *root;	/* "" for the running system */
	long app_gid;		/* the app's group, or -1 */
	int problems;
};

/* Text from an image (a driver's name, a link's target) as it may be
 * shown: a byte that is no printable ASCII becomes '?', so that no
 * terminal control reaches the screen. */
static void make_printable(char *s)
{
	for (; *s; s++)
		if ((unsigned char)*s < 0x20 || (unsigned char)*s >= 0x7f)
			*s = '?';
}

/* One line of the report, shown as printable text whatever it names. */
static void say(struct check *c, enum verdict v, const char *subject,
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
static int board_path(const struct check *c, const char *path,
		      int follow_last, char *out)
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

/* The subject of a board path's lines: where it lies, as given. */
static void subject_of(const struct check *c, const char *path,
		       const char *what, char *out, size_t size)
{
	snprintf(out, size, "%s%s (%s)", c->root, path, what);
}

/* The open by the app decides where boardcheck runs as an app would, on
 * the running system; root opens anything, so for root the mode bits
 * decide, and under --root nothing is opened. */
static int open_decides(const struct check *c)
{
	return c->try_open && geteuid() != 0 && !c->root[0];
}

/* Whether the app, a user that owns nothing here and is in no group but
 * --app-group, gets the access bits want (4 read, 2 write, 1 search). */
static int app_may(const struct check *c, const struct stat *st, int want)
{
	int bits = c->app_gid >= 0 && st->st_gid == (gid_t)c->app_gid ?
		(st->st_mode >> 3) & 7 : st->st_mode & 7;

	return (bits & want) == want;
}

static const char *kind_of(mode_t mode)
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

/*
 * Opens a file for reading only where it is a regular file: looked at
 * without following a link, opened without following one and without
 * waiting (a FIFO or node swapped in is never waited on), and the
 * descriptor checked to be the file looked at.  The descriptor, or -1
 * with errno (ESTALE: it changed meanwhile, EINVAL: no regular file).
 */
static int open_regular(const char *path, struct stat *seen)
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

/* The name under which a character major is registered, from
 * /proc/devices: 1 found, 0 not registered, -1 no /proc/devices. */
static int chrdev_name(const struct check *c, unsigned int major, char *name,
		       size_t size)
{
	char path[PATH_MAX], line[256];
	int in_chr = 0, found = 0;
	struct stat st;
	FILE *f;
	int fd;

	if (board_path(c, "/proc/devices", 1, path))
		return -1;
	/* An image's file may be anything: never a node's open. */
	fd = open_regular(path, &st);
	if (fd < 0)
		return -1;
	f = fdopen(fd, "r");
	if (!f) {
		close(fd);
		return -1;
	}
	while (!found && fgets(line, sizeof(line), f)) {
		unsigned int m;
		int n;

		line[strcspn(line, "\n")] = '\0';
		if (strcmp(line, "Character devices:") == 0) {
			in_chr = 1;
		} else if (strchr(line, ':')) {
			in_chr = 0;
		} else if (in_chr && sscanf(line, " %u %n", &m, &n) == 1 &&
			   m == major) {
			snprintf(name, size, "%s", line + n);
			make_printable(name);
			found = 1;
		}
	}
	fclose(f);
	return found;
}

static const char *access_words(int want)
{
	switch (want) {
	case 4: return "readable";
	case 2: return "writable";
	default: return "readable and writable";
	}
}

static const char *chmod_bits(int want)
{
	switch (want) {
	case 4: return "r";
	case 2: return "w";
	default: return "rw";
	}
}

static int wanted_bits(int flags)
{
	switch (flags & O_ACCMODE) {
	case O_RDONLY: return 4;
	case O_WRONLY: return 2;
	default: return 6;
	}
}

/* Whether the node's driver is there: the LED module by its fixed major
 * and name, any other by its major being registered at all. */
static void check_driver(struct check *c, const struct node *n,
			 const char *subject, const struct stat *st)
{
	unsigned int major = major(st->st_rdev);
	char name[200];
	int r = chrdev_name(c, major, name, sizeof(name));

	if (r < 0) {
		say(c, SKIP, subject, "no %s/proc/devices, so whether a driver "
		    "serves major %u is not known", c->root, major);
	} else if (n->major == CORELAMP_MAJOR && r == 0) {
		say(c, FAIL, subject, "major %d is not registered: the corelamp "
		    "module is not loaded; run %s", CORELAMP_MAJOR,
		    START_SCRIPT);
	} else if (n->major == CORELAMP_MAJOR && strcmp(name, CORELAMP_NAME)) {
		say(c, FAIL, subject, "major %d belongs to \"%s\", so the "
		    "corelamp module cannot load; free the major (unload or "
		    "leave out that driver), then run %s", CORELAMP_MAJOR,
		    name, START_SCRIPT);
	} else if (n->major == CORELAMP_MAJOR) {
		say(c, OK, subject, "major %d is the corelamp module (\"%s\")",
		    CORELAMP_MAJOR, CORELAMP_NAME);
	} else if (r == 0) {
		say(c, FAIL, subject, "no driver is registered for major %u: "
		    "load the %s driver", major, n->what);
	} else {
		say(c, OK, subject, "major %u is served by \"%s\"", major,
		    name);
	}
}

/* What the node must be, for the advice on a missing or wrong one. */
static void node_wanted(const struct node *n, char *out, size_t size)
{
	if (n->major == CORELAMP_MAJOR)
		snprintf(out, size, "run %s, which makes it", START_SCRIPT);
	else
		snprintf(out, size, "it must be the character device of the "
			 "%s driver, which %s opens %s", n->what, n->lib,
			 n->how);
}

/* The app's own open of the node, then closed at once. */
static void try_node_open(struct check *c, const struct node *n,
			  const char *subject, const char *path, int mode_ok)
{
	int serial = n == &serial_node;
	int fd, err;

	if (c->root[0]) {
		say(c, SKIP, subject, "not opened under --root: the node would "
		    "reach this machine's driver, not the board's");
		return;
	}
	fd = open(path, n->flags | (serial ? O_NONBLOCK : 0));
	err = errno;
	if (fd < 0) {
		const char *hint = "";

		if (err == EBUSY && n->major == CORELAMP_MAJOR)
			hint = ": another process holds the LED node (the "
			       "module admits one holder at a time)";
		else if (err == ENXIO || err == ENODEV)
			hint = n->major == CORELAMP_MAJOR ?
			       ": no driver behind the node; run "
			       START_SCRIPT : ": no driver behind the node";
		else if (err == EACCES || err == EPERM)
			hint = ": make the node accessible for the app";
		say(c, FAIL, subject, "the app's open (%s) fails: %s%s",
		    n->how, strerror(err), hint);
		return;
	}
	/* Root opens what the app may not: the mode above still decides. */
	const char *as = geteuid() == 0 && !mode_ok ?
		" as root (root passes the mode check; the app does not, "
		"see above)" : "";
	if (serial) {
		struct termios t;

		if (tcgetattr(fd, &t) != 0)
			say(c, FAIL, subject, "opens, but is not a terminal: "
			    "the app's line settings would not take");
		else
			say(c, OK, subject, "the app's open (%s) succeeds%s; "
			    "it is a terminal", n->how, as);
	} else {
		say(c, OK, subject, "the app's open (%s) succeeds%s", n->how,
		    as);
	}
	close(fd);
}

static void check_node(struct check *c, const struct node *n,
		       const char *app_path)
{
	char path[PATH_MAX], subject[PATH_MAX + 64], wanted[200];
	struct stat st;
	int want = wanted_bits(n->flags);
	int led = n->major == CORELAMP_MAJOR, mode_ok, err;

	subject_of(c, app_path, n->what, subject, sizeof(subject));
	node_wanted(n, wanted, sizeof(wanted));
	err = board_path(c, app_path, 1, path);
	if (!err && strcmp(path + strlen(c->root), app_path) != 0)
		say(c, NOTE, subject, "a symbolic link, taken inside %s as the "
		    "board would: %s", c->root, path);
	if (!err && stat(path, &st) != 0)
		err = errno;
	if (err) {
		if (err != ENOENT)
			say(c, FAIL, subject, "cannot be looked at: %s",
			    strerror(err));
		else
			say(c, FAIL, subject, "missing: %s", wanted);
		return;
	}
	/* Never open anything else: a FIFO's open would wait for a peer. */
	if (!S_ISCHR(st.st_mode)) {
		say(c, FAIL, subject, "is %s, not a character device: %s%s",
		    kind_of(st.st_mode), led ? "remove it and " : "", wanted);
		return;
	}
	if (led && major(st.st_rdev) != CORELAMP_MAJOR) {
		say(c, FAIL, subject, "is character device %u:%u, not major "
		    "%d: remove it and run %s", major(st.st_rdev),
		    minor(st.st_rdev), CORELAMP_MAJOR, START_SCRIPT);
		return;
	}
	say(c, OK, subject, "character device %u:%u", major(st.st_rdev),
	    minor(st.st_rdev));
	check_driver(c, n, subject, &st);

	mode_ok = app_may(c, &st, want);
	if (mode_ok)
		say(c, OK, subject, "mode %04o lets the app open it %s",
		    (unsigned int)(st.st_mode & 07777), n->how);
	else if (open_decides(c))
		say(c, NOTE, subject, "mode %04o does not let others open it "
		    "%s; the open as uid %d decides",
		    (unsigned int)(st.st_mode & 07777), n->how, (int)geteuid());
	else
		say(c, FAIL, subject, "mode %04o (owner %d, group %d) does not "
		    "let the app open it %s: make the node %s for the app "
		    "(chmod o+%s %s%s)", (unsigned int)(st.st_mode & 07777),
		    (int)st.st_uid, (int)st.st_gid, n->how,
		    access_words(want), chmod_bits(want), path,
		    led ? ", or run " START_SCRIPT : "");

	if (c->try_open)
		try_node_open(c, n, subject, path, mode_ok);
	else
		say(c, SKIP, subject, "open not tried (--open tries it: %s)",
		    n->effect);
}

/* ---- the compass calibration file ---- */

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
	say(c, NOTE, subject, "%s is left from a calibration cut short (%s); "
	    "it is never read, and the next calibration removes it", tmp,
	    kind_of(st.st_mode));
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

static void check_calibration(struct check *c)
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
		say(c, FAIL, subject, "cannot be looked at: %s",
		    strerror(err));
		return;
	}
	safe_setup(c, "create it ahead for", path, advice, sizeof(advice));
	safe_setup(c, "give it to", path, give, sizeof(give));

	exists = lstat(path, &st) == 0;
	if (!exists && errno != ENOENT) {
		say(c, FAIL, subject, "cannot be looked at: %s",
		    strerror(errno));
		return;
	}
	if (exists && !S_ISREG(st.st_mode)) {
		say(c, FAIL, subject, "is %s, not a file: remove it and %s",
		    kind_of(st.st_mode), advice);
		return;
	}
	if (stat(dir, &dst) != 0) {
		say(c, FAIL, subject, "its directory %s is missing: %s", dir,
		    strerror(errno));
		return;
	}

	if (!exists) {
		say(c, FAIL, subject, "missing: headings fail until a "
		    "calibration is stored; calibrate once from the app");
	} else if (!app_may(c, &st, 4) && !open_decides(c)) {
		say(c, FAIL, subject, "mode %04o (owner %d, group %d) does not "
		    "let the app read it: make it readable for the app "
		    "(chmod o+r %s)", (unsigned int)(st.st_mode & 07777),
		    (int)st.st_uid, (int)st.st_gid, path);
	} else if ((n = cal_values(path, &st)) < 0) {
		say(c, FAIL, subject, "cannot be read: %s", errno == ESTALE ?
		    "it changed while being checked" : strerror(errno));
	} else if (n < 5) {
		say(c, FAIL, subject, "reads as %d of its five values: "
		    "calibrate again from the app", n);
	} else {
		say(c, OK, subject, "reads as five values");
	}
	check_stale_temporary(c, dir, subject);

	/* Anyone may replace or remove anything in such a directory. */
	if ((dst.st_mode & S_IWOTH) && !(dst.st_mode & S_ISVTX)) {
		say(c, FAIL, subject, "%s is writable by every user and not "
		    "sticky: any app can replace the files there, root's too; "
		    "chmod o-w %s and %s", dir, dir, advice);
		return;
	}
	/* The same for the group's members: another app there could rename
	 * over the file, or swap the library's new file while it waits. */
	if (dir_shared_by_group(c, &dst, dir)) {
		say(c, FAIL, subject, "%s is writable by its group %d and not "
		    "sticky: any app in that group can replace the files "
		    "there, root's too, and the new file while a calibration "
		    "writes it; chmod g-w %s and %s", dir, (int)dst.st_gid,
		    dir, advice);
		return;
	}
	if (statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
		say(c, FAIL, subject, "%s is on a read-only file system: the "
		    "app can neither %s; remount it read-write", dir,
		    exists ? "rewrite it" : "create it");
		return;
	}
	way = cal_rewrite_way(c, dir, &dst, path, exists ? &st : NULL);
	if (way == 2)
		say(c, OK, subject, "the app can %s it: %s lets it create a "
		    "new file %s", exists ? "rewrite" : "create", dir,
		    exists ? "and rename it over the old one" : "there");
	else if (way == 1)
		say(c, OK, subject, "the app can rewrite it in place: %s "
		    "refuses new files, the file itself is writable", dir);
	else if (exists && st.st_nlink != 1)
		say(c, FAIL, subject, "the app cannot rewrite it: %s refuses "
		    "new files and the file has %lu names (hard links), which "
		    "the library never rewrites in place; remove the other "
		    "names", dir, (unsigned long)st.st_nlink);
	else if (exists)
		say(c, FAIL, subject, "the app cannot rewrite it: %s refuses "
		    "new files and the file is not writable; %s", dir, give);
	else
		say(c, FAIL, subject, "the app cannot create it: %s refuses "
		    "new files; %s", dir, advice);
}
/* ---- the command line ---- */

static const char usage[] =
	"usage: boardcheck [--open] [--quiet] [--root DIR] [--app-group GID]\n"
	"                  [SERIAL-DEVICE]\n";

/* Text from column 21 on, folded to fit 80 columns. */
static void folded(FILE *out, const char *text)
{
	const int indent = 21, width = 79;
	int col = indent;

	fprintf(out, "%*s", indent, "");
	while (*text) {
		size_t len = strcspn(text, " ");

		if (col > indent && col + 1 + (int)len > width) {
			fprintf(out, "\n%*s", indent, "");
			col = indent;
		} else if (col > indent) {
			fputc(' ', out);
			col++;
		}
		fprintf(out, "%.*s", (int)len, text);
		col += len;
		text += len + strspn(text + len, " ");
	}
	fputc('\n', out);
}

static void help(FILE *out)
{
	char line[300];

	fputs(usage, out);
	fputs("\nChecks the board's device nodes, the LED module's major 247, "
	      "the serial device\n"
	      "named (if any) and the compass calibration file " CAL_FILE
	      ".\n"
	      "Exit status 0 only when everything the app needs is there, 1 "
	      "when not, 2 for\n"
	      "a wrong command line.\n\n"
	      "  --open           also open each node as its library does, "
	      "then close it:\n", out);
	for (size_t i = 0; i < sizeof(board_nodes) / sizeof(*board_nodes);
	     i++) {
		snprintf(line, sizeof(line), "%s (%s): %s",
			 board_nodes[i].path, board_nodes[i].what,
			 board_nodes[i].effect);
		folded(out, line);
	}
	snprintf(line, sizeof(line), "the serial device: %s; it is opened "
		 "non-blocking too, so that a port waiting for its carrier "
		 "cannot hang the check", serial_node.effect);
	folded(out, line);
	fputs("  --quiet          print only the problems\n"
	      "  --root DIR       check DIR as the board's root (an image, a "
	      "mounted rootfs):\n"
	      "                   its links are taken inside DIR, and nothing "
	      "there is opened\n"
	      "                   but the regular files /proc/devices and the "
	      "calibration\n"
	      "                   file, since a node would reach this machine's "
	      "driver\n"
	      "  --app-group GID  the app's processes are in group GID\n\n"
	      "Run as the app's user with --open, the app's own opens decide "
	      "and no file is\n"
	      "made; run as root, the modes are judged for an app that owns "
	      "nothing and is in\n"
	      "no group but --app-group.\n", out);
}

static int usage_error(const char *fmt, const char *arg)
{
	fputs("boardcheck: ", stderr);
	fprintf(stderr, fmt, arg);
	fputs("\n", stderr);
	fputs(usage, stderr);
	return 2;
}

int boardcheck_main(int argc, char **argv, FILE *out)
{
	struct check c = { out, 0, 0, "", -1, 0 };
	const char *serial = NULL;
	char root[PATH_MAX];
	struct stat st;
	int i;

	for (i = 1; i < argc; i++) {
		const char *a = argv[i];
		char *end;

		if (strcmp(a, "--open") == 0) {
			c.try_open = 1;
		} else if (strcmp(a, "--quiet") == 0) {
			c.quiet = 1;
		} else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
			help(out);
			return 0;
		} else if (strcmp(a, "--root") == 0) {
			if (i + 1 >= argc)
				return usage_error("%s needs a directory", a);
			a = argv[++i];
			/* Room for the longest board path below it. */
			if (strlen(a) + 64 >= sizeof(root))
				return usage_error("--root is longer than a "
						   "path can be (%.40s...)", a);
			if (stat(a, &st) != 0) {
				fprintf(stderr, "boardcheck: --root %s: %s\n",
					a, strerror(errno));
				return 2;
			}
			if (!S_ISDIR(st.st_mode))
				return usage_error("--root %s is not a "
						   "directory", a);
			snprintf(root, sizeof(root), "%s", a);
			/* "/" and "dir/" name the same root as "" and "dir". */
			for (size_t n = strlen(root); n && root[n - 1] == '/';)
				root[--n] = '\0';
			c.root = root;
		} else if (strcmp(a, "--app-group") == 0) {
			if (i + 1 >= argc)
				return usage_error("%s needs a group id", a);
			errno = 0;
			c.app_gid = strtol(argv[++i], &end, 10);
			if (errno || *end || end == argv[i] || c.app_gid < 0 ||
			    c.app_gid > 0x7fffffffL)
				return usage_error("--app-group takes a "
						   "numeric group id, not '%s'",
						   argv[i]);
		} else if (a[0] == '-') {
			return usage_error("unknown option '%s'", a);
		} else if (serial) {
			return usage_error("one serial device only, not also "
					   "'%s'", a);
		} else if (strlen(a) + 1 >= PATH_MAX - 64) {
			return usage_error("the serial device's name is longer "
					   "than a path can be (%.40s...)", a);
		} else {
			serial = a;
		}
	}

	/* Under --root the device is named by its absolute path. */
	if (serial && c.root[0] && serial[0] != '/')
		return usage_error("under --root the serial device is named by "
				   "its path on the board, '/%s'", serial);
	if (geteuid() == 0)
		say(&c, NOTE, "as root", "root opens and writes anything, so "
		    "the modes are judged for an app that owns nothing and is in "
		    "no group but %s", c.app_gid >= 0 ? "--app-group's" :
		    "one given with --app-group");
	for (size_t n = 0; n < sizeof(board_nodes) / sizeof(*board_nodes); n++)
		check_node(&c, &board_nodes[n], board_nodes[n].path);
	if (serial)
		check_node(&c, &serial_node, serial);
	else
		say(&c, SKIP, "serial port", "none named: boardcheck DEVICE "
		    "checks the one the app opens");
	check_calibration(&c);

	if (!c.quiet) {
		if (c.problems)
			fprintf(out, "boardcheck: %d problem%s\n", c.problems,
				c.problems == 1 ? "" : "s");
		else
			fprintf(out, "boardcheck: everything the app needs "
				"is there\n");
	}
	return c.problems ? 1 : 0;
}
