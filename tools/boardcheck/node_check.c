/*
 * The checks of one node: that it is the character device its library
 * expects, that its driver is there, that its mode lets the app open it,
 * and with --open the app's own open.
 */
#define _GNU_SOURCE
#include "check.h"
#include "board_path.h"
#include "nodes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define CORELAMP_NAME "CORE LAMP"
/* What makes the LED node: on the board the program, elsewhere the
 * script with the system's own tools. */
#ifdef __arm__
#define START_SCRIPT "corelamp-start"
#else
#define START_SCRIPT "corelamp-start.sh"
#endif

/* The subject of a board path's lines: where it lies, as given. */
static void subject_of(const struct check *c, const char *path,
		       const char *what, char *out, size_t size)
{
	snprintf(out, size, "%s%s (%s)", c->root, path, what);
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
		report(c, SKIP, subject,
		       "no %s/proc/devices, so whether a driver serves major "
		       "%u is not known", c->root, major);
	} else if (n->major == CORELAMP_MAJOR && r == 0) {
		report(c, FAIL, subject,
		       "major %d is not registered: the corelamp module is not "
		       "loaded; run %s", CORELAMP_MAJOR, START_SCRIPT);
	} else if (n->major == CORELAMP_MAJOR && strcmp(name, CORELAMP_NAME)) {
		report(c, FAIL, subject,
		       "major %d belongs to \"%s\", so the corelamp module "
		       "cannot load; free the major (unload or leave out that "
		       "driver), then run %s",
		       CORELAMP_MAJOR, name, START_SCRIPT);
	} else if (n->major == CORELAMP_MAJOR) {
		report(c, OK, subject,
		       "major %d is the corelamp module (\"%s\")",
		       CORELAMP_MAJOR, CORELAMP_NAME);
	} else if (r == 0) {
		report(c, FAIL, subject,
		       "no driver is registered for major %u: load the %s "
		       "driver", major, n->what);
	} else {
		report(c, OK, subject, "major %u is served by \"%s\"", major,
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
		report(c, SKIP, subject,
		       "not opened under --root: the node would reach this "
		       "machine's driver, not the board's");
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
		report(c, FAIL, subject, "the app's open (%s) fails: %s%s",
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
			report(c, FAIL, subject,
			       "opens, but is not a terminal: the app's line "
			       "settings would not take");
		else
			report(c, OK, subject,
			       "the app's open (%s) succeeds%s; it is a "
			       "terminal", n->how, as);
	} else {
		report(c, OK, subject, "the app's open (%s) succeeds%s", n->how,
		       as);
	}
	close(fd);
}

void check_node(struct check *c, const struct node *n, const char *app_path)
{
	char path[PATH_MAX], subject[PATH_MAX + 64], wanted[200];
	struct stat st;
	int want = wanted_bits(n->flags);
	int led = n->major == CORELAMP_MAJOR, mode_ok, err;

	subject_of(c, app_path, n->what, subject, sizeof(subject));
	node_wanted(n, wanted, sizeof(wanted));
	err = board_path(c, app_path, 1, path);
	if (!err && strcmp(path + strlen(c->root), app_path) != 0)
		report(c, NOTE, subject,
		       "a symbolic link, taken inside %s as the board would: "
		       "%s", c->root, path);
	if (!err && stat(path, &st) != 0)
		err = errno;
	if (err) {
		if (err != ENOENT)
			report(c, FAIL, subject, "cannot be looked at: %s",
			       strerror(err));
		else
			report(c, FAIL, subject, "missing: %s", wanted);
		return;
	}
	/* Never open anything else: a FIFO's open would wait for a peer. */
	if (!S_ISCHR(st.st_mode)) {
		report(c, FAIL, subject, "is %s, not a character device: %s%s",
		       kind_of(st.st_mode), led ? "remove it and " : "",
		       wanted);
		return;
	}
	if (led && major(st.st_rdev) != CORELAMP_MAJOR) {
		report(c, FAIL, subject,
		       "is character device %u:%u, not major %d: remove it and "
		       "run %s",
		       major(st.st_rdev), minor(st.st_rdev), CORELAMP_MAJOR,
		       START_SCRIPT);
		return;
	}
	report(c, OK, subject, "character device %u:%u", major(st.st_rdev),
	       minor(st.st_rdev));
	check_driver(c, n, subject, &st);

	mode_ok = app_may(c, &st, want);
	if (mode_ok)
		report(c, OK, subject, "mode %04o lets the app open it %s",
		       (unsigned int)(st.st_mode & 07777), n->how);
	else if (open_decides(c))
		report(c, NOTE, subject,
		       "mode %04o does not let others open it %s; the open as "
		       "uid %d decides",
		       (unsigned int)(st.st_mode & 07777), n->how,
		       (int)geteuid());
	else
		report(c, FAIL, subject,
		       "mode %04o (owner %d, group %d) does not let the app "
		       "open it %s: make the node %s for the app (chmod o+%s "
		       "%s%s)",
		       (unsigned int)(st.st_mode & 07777), (int)st.st_uid,
		       (int)st.st_gid, n->how, access_words(want),
		       chmod_bits(want), path,
		       led ? ", or run " START_SCRIPT : "");

	if (c->try_open)
		try_node_open(c, n, subject, path, mode_ok);
	else
		report(c, SKIP, subject, "open not tried (--open tries it: %s)",
		       n->effect);
}
