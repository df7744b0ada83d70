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
#include "check.h"
#include "nodes.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
	for (size_t i = 0; i < board_node_count;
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
		report(&c, NOTE, "as root",
		       "root opens and writes anything, so the modes are "
		       "judged for an app that owns nothing and is in no group "
		       "but %s", c.app_gid >= 0 ? "--app-group's" :
		       "one given with --app-group");
	for (size_t n = 0; n < board_node_count; n++)
		check_node(&c, &board_nodes[n], board_nodes[n].path);
	if (serial)
		check_node(&c, &serial_node, serial);
	else
		report(&c, SKIP, "serial port",
		       "none named: boardcheck DEVICE checks the one the app "
		       "opens");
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
