/*
 * boardcheck: checks from a shell on the board what the bridge libraries
 * rely on around them, and says what to do where something is wrong.
 * Every check only looks (stat, /proc/devices, reading the calibration
 * file) unless --open asks for the app's own opens, because an open can
 * act on a peripheral: the LED module turns every LED off on each open.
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
#define CAL_FILE "/etc/compass_cal_data.txt"
#define START_SCRIPT "corelamp-start.sh"

/* What an open does beyond taking a descriptor, for a driver of its own. */
#define PLAIN_OPEN "nothing is read or written; its driver sees an open " \
	"and a close"

/* Each node as its library opens it: path, flags, and what that does. */
struct node {
	const char *what;
	const char *path;
	int flags;
	const char *how;	/* the flags in words */
	const char *effect;	/* what an open does to the peripheral */
	int major;		/* fixed major, or -1 */
};

static const struct node board_nodes[] = {
	{ "LEDs", "/dev/corelamp", O_WRONLY, "write-only",
	  "the module drives all eight LEDs low (off) on every open", 247 },
	{ "buzzer", "/dev/buzzer", O_WRONLY, "write-only", PLAIN_OPEN, -1 },
	{ "DIP switches", "/dev/togglebank", O_RDONLY, "read-only",
	  PLAIN_OPEN, -1 },
	{ "segment display", "/dev/segment", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "digit display", "/dev/boarddigit", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "dot-matrix", "/dev/pixelgrid", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "proximity sensor", "/dev/proximity", O_RDONLY, "read-only",
	  PLAIN_OPEN, -1 },
	{ "LCD", "/dev/charpanel", O_WRONLY | O_NONBLOCK,
	  "write-only, non-blocking", PLAIN_OPEN, -1 },
	{ "compass", "/dev/magsense_sensor", O_RDWR, "read-write",
	  PLAIN_OPEN, -1 },
};

/* The library opens the port blocking; boardcheck adds O_NONBLOCK so that
 * a port waiting for its carrier cannot hang the check. */
static const struct node serial_node = {
	"serial port", NULL, O_RDWR | O_NOCTTY, "read-write, not as the "
	"controlling terminal", "most ports raise their modem lines (DTR, "
	"RTS) on open and may drop them on close; the line settings are left "
	"alone", -1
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

static void say(struct check *c, enum verdict v, const char *subject,
		const char *fmt, ...)
{
	va_list ap;

	if (v == FAIL)
		c->problems++;
	if (c->quiet && v != FAIL)
		return;
	fprintf(c->out, "%-5s %s: ", verdict_names[v], subject);
	va_start(ap, fmt);
	vfprintf(c->out, fmt, ap);
	va_end(ap);
	fputc('\n', c->out);
}

static void under_root(const struct check *c, const char *path, char *out)
{
	snprintf(out, PATH_MAX, "%s%s", c->root, path);
}

/* The open by the app decides where boardcheck runs as an app would;
 * root opens anything, so for root the mode bits decide. */
static int open_decides(const struct check *c)
{
	return c->try_open && geteuid() != 0;
}

/* Whether the app, a user that owns nothing here and is in no group but
 * --app-group, gets the access bits want (4 read, 2 write, 1 search). */
static int app_may(const struct check *c, const struct stat *st, int want)
{
	int bits = c->app_gid >= 0 && st->st_gid == (gid_t)c->app_gid ?
		(st->st_mode >> 3) & 7 : st->st_mode & 7;

	return (bits & want) == want;
}

static const char *kind(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG: return "a regular file";
	case S_IFDIR: return "a directory";
	case S_IFBLK: return "a block device";
	case S_IFIFO: return "a FIFO";
	case S_IFSOCK: return "a socket";
	case S_IFLNK: return "a symbolic link";
	default: return "not a device";
	}
}

/* The name under which a character major is registered, from
 * /proc/devices: 1 found, 0 not registered, -1 no /proc/devices. */
static int chrdev_name(const struct check *c, unsigned int major, char *name,
		       size_t size)
{
	char path[PATH_MAX], line[256];
	int in_chr = 0, found = 0;
	FILE *f;

	under_root(c, "/proc/devices", path);
	f = fopen(path, "r");
	if (!f)
		return -1;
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

/* The app's own open of the node, then closed at once. */
static void try_node_open(struct check *c, const struct node *n,
			  const char *subject, const char *path)
{
	int serial = n == &serial_node;
	int fd = open(path, n->flags | (serial ? O_NONBLOCK : 0));
	int err = errno;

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
	if (serial) {
		struct termios t;

		if (tcgetattr(fd, &t) != 0)
			say(c, FAIL, subject, "opens, but is not a terminal: "
			    "the app's line settings would not take");
		else
			say(c, OK, subject, "the app's open (%s) succeeds; "
			    "it is a terminal", n->how);
	} else {
		say(c, OK, subject, "the app's open (%s) succeeds", n->how);
	}
	close(fd);
}

static void check_node(struct check *c, const struct node *n,
		       const char *app_path)
{
	char path[PATH_MAX], subject[PATH_MAX + 64];
	struct stat st;
	int want = wanted_bits(n->flags);
	int led = n->major == CORELAMP_MAJOR;

	under_root(c, app_path, path);
	snprintf(subject, sizeof(subject), "%s (%s)", path, n->what);
	if (stat(path, &st) != 0) {
		if (errno != ENOENT)
			say(c, FAIL, subject, "cannot be looked at: %s",
			    strerror(errno));
		else if (led)
			say(c, FAIL, subject, "missing: run %s",
			    START_SCRIPT);
		else
			say(c, FAIL, subject, "missing: create the node of "
			    "the %s driver", n->what);
		return;
	}
	/* Never open anything else: a FIFO's open would wait for a peer. */
	if (!S_ISCHR(st.st_mode)) {
		say(c, FAIL, subject, "is %s, not a character device: %s",
		    kind(st.st_mode), led ? "remove it and run " START_SCRIPT
		    : "replace it with the driver's node");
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

	if (app_may(c, &st, want))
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
		try_node_open(c, n, subject, path);
	else
		say(c, SKIP, subject, "open not tried (--open tries it: %s)",
		    n->effect);
}

/* ---- the compass calibration file ---- */

/* The values the library's reading takes from the file, -1 unreadable. */
static int cal_values(const char *path)
{
	unsigned int v[5];
	FILE *f = fopen(path, "r");
	int n;

	if (!f)
		return -1;
	n = fscanf(f, "%x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4]);
	fclose(f);
	return n < 0 ? 0 : n;
}

/* The library writes a new file beside the old one and renames it over,
 * or, where the directory refuses new files, rewrites the file in place.
 * By the modes: 2 a new file and rename work, 1 in place only, 0 neither. */
static int cal_rewrite_modes(const struct check *c, const struct stat *dir,
			     const struct stat *file)
{
	/* In a sticky directory only the file's owner may replace it. */
	if (app_may(c, dir, 3) && !(dir->st_mode & S_ISVTX))
		return 2;
	return file && S_ISREG(file->st_mode) && app_may(c, file, 2);
}

/* The same two ways tried as this user, leaving the file as it was. */
static int cal_rewrite_tried(const char *dir, const char *path, int *err)
{
	char tmp[PATH_MAX];
	int fd;

	snprintf(tmp, sizeof(tmp), "%s/.boardcheck.XXXXXX", dir);
	fd = mkstemp(tmp);
	if (fd >= 0) {
		close(fd);
		unlink(tmp);
		return 2;
	}
	*err = errno;
	fd = open(path, O_WRONLY | O_NOCTTY);
	if (fd >= 0) {
		close(fd);
		return 1;
	}
	return 0;
}

static void check_calibration(struct check *c)
{
	char path[PATH_MAX], dir[PATH_MAX], subject[PATH_MAX + 32];
	struct stat st, dst;
	struct statvfs vfs;
	int exists, n, way, err = 0;

	under_root(c, CAL_FILE, path);
	snprintf(dir, sizeof(dir), "%s", path);
	*strrchr(dir, '/') = '\0';
	snprintf(subject, sizeof(subject), "%s (compass calibration)", path);

	exists = stat(path, &st) == 0;
	if (!exists && errno != ENOENT) {
		say(c, FAIL, subject, "cannot be looked at: %s",
		    strerror(errno));
		return;
	}
	if (exists && !S_ISREG(st.st_mode)) {
		say(c, FAIL, subject, "is %s, not a file: remove it and "
		    "calibrate once from the app", kind(st.st_mode));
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
	} else if ((n = cal_values(path)) < 0) {
		say(c, FAIL, subject, "cannot be read: %s", strerror(errno));
	} else if (n < 5) {
		say(c, FAIL, subject, "reads as %d of its five values: "
		    "calibrate again from the app", n);
	} else {
		say(c, OK, subject, "reads as five values");
	}

	if (statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
		say(c, FAIL, subject, "%s is on a read-only file system: the "
		    "app can neither %s; remount it read-write", dir,
		    exists ? "rewrite it" : "create it");
		return;
	}
	if (open_decides(c)) {
		way = cal_rewrite_tried(dir, path, &err);
	} else {
		way = cal_rewrite_modes(c, &dst, exists ? &st : NULL);
		if (c->try_open && !cal_rewrite_tried(dir, path, &err))
			say(c, NOTE, subject, "as root, neither a new file in %s "
			    "nor writing the file works: %s", dir,
			    strerror(err));
	}
	if (way == 2)
		say(c, OK, subject, "the app can %s it: %s lets it create a "
		    "new file %s", exists ? "rewrite" : "create", dir,
		    exists ? "and rename it over the old one" : "there");
	else if (way == 1)
		say(c, OK, subject, "the app can rewrite it in place: %s "
		    "refuses new files, the file itself is writable", dir);
	else if (exists)
		say(c, FAIL, subject, "the app cannot rewrite it: %s refuses "
		    "new files and the file is not writable; make it writable "
		    "for the app (chmod o+w %s)", dir, path);
	else
		say(c, FAIL, subject, "the app cannot create it: %s refuses "
		    "new files; create it writable for the app, or let the "
		    "app create files in %s", dir, dir);
}

/* ---- the command line ---- */

static const char usage[] =
	"usage: boardcheck [--open] [--quiet] [--root DIR] [--app-group GID] "
	"[SERIAL-DEVICE]\n";

static void help(FILE *out)
{
	fputs(usage, out);
	fputs("\nChecks the board's device nodes, the LED module's major "
	      "247, the serial device\n"
	      "named (if any) and the compass calibration file " CAL_FILE
	      ".\n"
	      "Exit status 0 only when everything the app needs is there.\n\n"
	      "  --open           also open each node as its library does, "
	      "then close it:\n", out);
	for (size_t i = 0; i < sizeof(board_nodes) / sizeof(*board_nodes);
	     i++)
		fprintf(out, "                     %s (%s): %s\n",
			board_nodes[i].path, board_nodes[i].what,
			board_nodes[i].effect);
	fprintf(out, "                     the serial device: %s;\n"
		"                     it is opened non-blocking too, so that a "
		"port waiting for\n"
		"                     its carrier cannot hang the check\n"
		"                   and try, leaving it as it was, both ways "
		"the calibration\n"
		"                   file is rewritten (a new file beside it, "
		"the file itself)\n"
		"  --quiet          print only the problems\n"
		"  --root DIR       check DIR as the board's root (an image, a "
		"mounted rootfs);\n"
		"                   --open then opens its nodes on this "
		"machine's kernel\n"
		"  --app-group GID  the app's processes are in group GID\n",
		serial_node.effect);
}

int boardcheck_main(int argc, char **argv, FILE *out)
{
	struct check c = { out, 0, 0, "", -1, 0 };
	const char *serial = NULL;
	char root[PATH_MAX];
	int i;

	for (i = 1; i < argc; i++) {
		const char *a = argv[i];
		char *end;

		if (strcmp(a, "--open") == 0) {
			c.try_open = 1;
		} else if (strcmp(a, "--quiet") == 0) {
			c.quiet = 1;
		} else if (strcmp(a, "--help") == 0) {
			help(out);
			return 0;
		} else if (strcmp(a, "--root") == 0 && i + 1 < argc) {
			snprintf(root, sizeof(root), "%s", argv[++i]);
			/* "/" and "dir/" name the same root as "" and "dir". */
			for (size_t n = strlen(root); n && root[n - 1] == '/';)
				root[--n] = '\0';
			c.root = root;
		} else if (strcmp(a, "--app-group") == 0 && i + 1 < argc) {
			errno = 0;
			c.app_gid = strtol(argv[++i], &end, 10);
			if (errno || *end || end == argv[i] || c.app_gid < 0) {
				fprintf(stderr, "boardcheck: --app-group takes a "
					"numeric group id\n");
				return 2;
			}
		} else if (a[0] == '-' || serial) {
			fputs(usage, stderr);
			return 2;
		} else {
			serial = a;
		}
	}

	/* Under --root the device is named by its absolute path. */
	if (serial && c.root[0] && serial[0] != '/') {
		fputs(usage, stderr);
		return 2;
	}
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
