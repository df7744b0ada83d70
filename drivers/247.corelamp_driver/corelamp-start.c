/*
 * corelamp-start - loads the corelamp module and creates its node
 * "/dev/corelamp" (character device 247:0), which the module itself does
 * not create.  Safe to run again.
 *
 *   corelamp-start [corelamp.ko]
 *
 * The module file defaults to corelamp.ko beside the program; it and its
 * directory must be root's and writable by nobody else, since whoever can
 * change the file runs code in the kernel.  CORELAMP_MODE sets the node's
 * mode (octal, at most 0777, default 0666: any app may drive the LEDs,
 * and one holding the node open keeps every other app out);
 * CORELAMP_GROUP, if set, becomes the node's group (a number, or a name
 * from /etc/group).  The node is always root's.
 *
 * A node is never changed by path after it was checked: a new one is made
 * under a name of this run's own in /dev with no access, given its owner
 * and group, then its mode, then linked (where none is) or renamed (over a
 * right node whose mode, owner or group is not as asked) into place.  What
 * killed runs left under such names is removed first.
 *
 * Linked statically and calling the kernel directly, it needs nothing
 * from the board's userland: no shell, no insmod, no mknod.  Every message
 * goes to standard error and to the kernel log, since Android's init sends
 * a service's output nowhere.  Exit status 0 when the node is ready, 1
 * otherwise.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define NODE		"/dev/corelamp"
#define MAJOR		247
#define MINOR		0
#define DRIVER_NAME	"CORE LAMP"
#define MODULE_NAME	"corelamp"
#define DEFAULT_MODE	0666

/* The kernel log's node, and where to make one when there is none: a
 * name of this run's own, so that neither a second run at the same moment
 * nor a node left by a killed one can take it. */
#define KMSG		"/dev/kmsg"
#define KMSG_SPARE	"/dev/.corelamp-start-kmsg.%ld"
/* The new node before it goes into place, also of this run's own. */
#define NODE_NEW	"/dev/.corelamp-start-node.%ld"
/* The two names above as they lie in /dev, less their process number. */
#define DEV		"/dev"
#define KMSG_SPARE_NAME	".corelamp-start-kmsg."
#define NODE_NEW_NAME	".corelamp-start-node."
#define MAX_MODE	0777
#define KMSG_MAJOR	1
#define KMSG_MINOR	11

#define LOG_ERR		3
#define LOG_INFO	6

static int kmsg_fd = -1;

/*
 * Android's init makes no /dev/kmsg of its own: without one, a private
 * node is made and unlinked at once, as init does for its own log.
 */
static void kmsg_open(void)
{
	char spare[64];
	int tries;

	kmsg_fd = open(KMSG, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (kmsg_fd >= 0 || errno != ENOENT)
		return;
	snprintf(spare, sizeof(spare), KMSG_SPARE, (long)getpid());
	/* One left by a killed run of the same number is removed. */
	for (tries = 0; tries < 2; tries++) {
		if (mknod(spare, S_IFCHR | 0600,
			  makedev(KMSG_MAJOR, KMSG_MINOR)) == 0)
			break;
		if (errno != EEXIST || unlink(spare) < 0)
			return;
	}
	kmsg_fd = open(spare, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
	unlink(spare);
}

static void say(int level, const char *fmt, ...)
{
	char text[512], line[600];
	va_list ap;
	int n;

	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);

	n = snprintf(line, sizeof(line), "corelamp-start: %s\n", text);
	if (write(STDERR_FILENO, line, n) < 0) {
		/* Nothing better to do: the kernel log still gets it. */
	}
	/* One write is one kernel log record, at this level. */
	n = snprintf(line, sizeof(line), "<%d>corelamp-start: %s\n", level,
		     text);
	if (kmsg_fd >= 0 && write(kmsg_fd, line, n) < 0) {
		/* Standard error has it. */
	}
}

static void __attribute__((noreturn)) fail(const char *fmt, ...)
{
	char text[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	say(LOG_ERR, "%s", text);
	exit(1);
}

/*
 * Calls fn on every line of a file until it returns non-zero; that
 * value is the result, -1 when the file cannot be read.  Lines longer
 * than the buffer are cut: only their starts matter here.
 */
static int each_line(const char *path, int (*fn)(const char *line, void *arg),
		     void *arg)
{
	char buf[4096], line[256];
	size_t len = 0;
	ssize_t n, i;
	int fd, ret = 0;

	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	while (!ret && (n = read(fd, buf, sizeof(buf))) > 0) {
		for (i = 0; i < n && !ret; i++) {
			if (buf[i] != '\n') {
				if (len < sizeof(line) - 1)
					line[len++] = buf[i];
				continue;
			}
			line[len] = '\0';
			len = 0;
			ret = fn(line, arg);
		}
	}
	if (n < 0)
		ret = -1;
	else if (!ret && len) {
		line[len] = '\0';
		ret = fn(line, arg);
	}
	close(fd);
	return ret;
}

static int is_module_line(const char *line, void *arg)
{
	(void)arg;
	return !strncmp(line, MODULE_NAME " ", strlen(MODULE_NAME) + 1);
}

struct holder {
	int in_chars;		/* inside "Character devices:" */
	char name[128];
};

/* The name of the character driver on MAJOR; block majors are another
 * numbering and do not count. */
static int find_holder(const char *line, void *arg)
{
	struct holder *h = arg;
	char *end;
	long major;

	if (!strcmp(line, "Character devices:")) {
		h->in_chars = 1;
		return 0;
	}
	if (!h->in_chars)
		return 0;
	if (line[0] == '\0' || !strcmp(line, "Block devices:"))
		return 2;		/* the section is over */
	major = strtol(line, &end, 10);
	if (end == line || major != MAJOR || *end != ' ')
		return 0;
	snprintf(h->name, sizeof(h->name), "%s", end + 1);
	return 1;
}

/* The holder of MAJOR, "" for none. */
static const char *major_holder(void)
{
	static struct holder h;

	memset(&h, 0, sizeof(h));
	if (each_line("/proc/devices", find_holder, &h) < 0)
		fail("cannot read /proc/devices: %s", strerror(errno));
	return h.name;
}

/* Root's and writable by nobody else, or fail naming what. */
static void root_only(const char *what, const char *path, const struct stat *st)
{
	if (st->st_uid != 0)
		fail("%s %s belongs to uid %d, not root: refused", what, path,
		     (int)st->st_uid);
	if (st->st_mode & 022)
		fail("%s %s is writable by %s (mode %04o): refused", what, path,
		     st->st_mode & 002 ? "others" : "its group",
		     (unsigned int)(st->st_mode & 07777));
}

/* The module file, opened through its directory, both checked: whoever
 * could change either would choose what runs in the kernel. */
static int open_module(const char *ko, struct stat *st)
{
	char dir[4096];
	const char *slash = strrchr(ko, '/'), *name;
	struct stat dst;
	int dfd, fd;

	if (!slash) {
		snprintf(dir, sizeof(dir), ".");
		name = ko;
	} else if (slash == ko) {
		snprintf(dir, sizeof(dir), "/");
		name = ko + 1;
	} else {
		if ((size_t)(slash - ko) >= sizeof(dir))
			fail("no module file at %s: %s", ko,
			     strerror(ENAMETOOLONG));
		snprintf(dir, sizeof(dir), "%.*s", (int)(slash - ko), ko);
		name = slash + 1;
	}
	dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0)
		fail("no module file at %s: %s", ko, strerror(errno));
	if (fstat(dfd, &dst) < 0)
		fail("cannot look at %s: %s", dir, strerror(errno));
	root_only("the module's directory", dir, &dst);
	fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		fail("no module file at %s: %s", ko, strerror(errno));
	close(dfd);
	if (fstat(fd, st) < 0 || !S_ISREG(st->st_mode) || st->st_size == 0)
		fail("%s is not a module file", ko);
	root_only("the module file", ko, st);
	return fd;
}

static void load_module(const char *ko)
{
	const char *holder;
	struct stat st;
	void *image;
	int fd, err;
	long r;

	fd = open_module(ko, &st);
	image = mmap(NULL, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
	if (image == MAP_FAILED)
		fail("cannot read %s: %s", ko, strerror(errno));
	/* init_module, not finit_module: the board's 2.6.32 has only it. */
	r = syscall(SYS_init_module, image, (unsigned long)st.st_size, "");
	err = errno;
	munmap(image, st.st_size);
	close(fd);
	if (r == 0) {
		say(LOG_INFO, "module loaded from %s", ko);
		return;
	}
	if (err == EEXIST) {
		say(LOG_INFO, "module already loaded");
		return;
	}
	holder = major_holder();
	if (holder[0] && strcmp(holder, DRIVER_NAME))
		fail("cannot load %s: major %d already belongs to '%s'", ko,
		     MAJOR, holder);
	fail("cannot load %s: %s (see the kernel log)", ko, strerror(err));
}

static unsigned int node_mode(void)
{
	const char *s = getenv("CORELAMP_MODE");
	unsigned long mode;

	if (!s || !s[0])
		return DEFAULT_MODE;
	mode = strtoul(s, NULL, 8);
	if (strspn(s, "01234567") != strlen(s) || strlen(s) > 5)
		fail("CORELAMP_MODE '%s' is not an octal mode", s);
	/* Set-id and sticky bits mean nothing on a node. */
	if (mode > MAX_MODE)
		fail("CORELAMP_MODE '%s' is above 0777: a node takes only the "
		     "read and write bits", s);
	return mode;
}

struct group_lookup {
	const char *name;
	char gid[16];
};

static int find_group(const char *line, void *arg)
{
	struct group_lookup *g = arg;
	size_t len = strlen(g->name);
	const char *gid;

	/* name:password:gid:members */
	if (strncmp(line, g->name, len) || line[len] != ':')
		return 0;
	gid = strchr(line + len + 1, ':');
	if (!gid)
		return 0;
	snprintf(g->gid, sizeof(g->gid), "%.*s", (int)strcspn(gid + 1, ":"),
		 gid + 1);
	return 1;
}

static int is_number(const char *s)
{
	/* Up to 9 digits: any gid short of -1, which means "unchanged". */
	size_t len = strlen(s);

	return len > 0 && len <= 9 && strspn(s, "0123456789") == len;
}

/* The group to give the node, -1 for none. */
static long node_group(void)
{
	const char *s = getenv("CORELAMP_GROUP");
	struct group_lookup g;

	if (!s || !s[0])
		return -1;
	if (is_number(s))
		return strtol(s, NULL, 10);
	/* No name service here: /etc/group read as it stands. */
	g.name = s;
	if (each_line("/etc/group", find_group, &g) != 1)
		fail("unknown group '%s' (CORELAMP_GROUP takes a number or a "
		     "name from /etc/group)", s);
	if (!is_number(g.gid))
		fail("group '%s' has no usable number in /etc/group", s);
	return strtol(g.gid, NULL, 10);
}

/* Where the module file lies by default: beside this program. */
static const char *default_module(void)
{
	static char path[4096];
	ssize_t n;
	char *slash;

	n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	if (n <= 0)
		return MODULE_NAME ".ko";
	path[n] = '\0';
	slash = strrchr(path, '/');
	if (!slash || (size_t)(slash - path) + sizeof("/" MODULE_NAME ".ko") >
	    sizeof(path))
		return MODULE_NAME ".ko";
	strcpy(slash + 1, MODULE_NAME ".ko");
	return path;
}

/* The process number of a run's own name in /dev, 0 for another name. */
static pid_t run_of(const char *name)
{
	static const char *const prefixes[] = { NODE_NEW_NAME,
						KMSG_SPARE_NAME };
	const char *digits = NULL;
	unsigned int i;

	for (i = 0; i < sizeof(prefixes) / sizeof(prefixes[0]); i++)
		if (!strncmp(name, prefixes[i], strlen(prefixes[i])))
			digits = name + strlen(prefixes[i]);
	if (!digits || digits[0] < '1' || digits[0] > '9' ||
	    strspn(digits, "0123456789") != strlen(digits) ||
	    strlen(digits) > 9)
		return 0;
	return (pid_t)strtol(digits, NULL, 10);
}

/*
 * A run killed between making a node and putting it in place left it
 * under its own name.  Removed: only such names, only of processes that
 * are gone, only character devices, the name itself and never what a
 * link there points at.
 */
static void remove_leftovers(void)
{
	struct dirent *d;
	struct stat st;
	pid_t pid;
	DIR *dir;
	int dfd;

	dfd = open(DEV, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	dir = dfd < 0 ? NULL : fdopendir(dfd);
	if (!dir) {
		say(LOG_INFO, "cannot look for nodes earlier runs left in %s: "
		    "%s", DEV, strerror(errno));
		if (dfd >= 0)
			close(dfd);
		return;
	}
	while ((d = readdir(dir))) {
		pid = run_of(d->d_name);
		if (!pid || pid == getpid() || kill(pid, 0) == 0 ||
		    errno != ESRCH)
			continue;
		if (fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 ||
		    !S_ISCHR(st.st_mode))
			continue;
		if (unlinkat(dfd, d->d_name, 0) == 0)
			say(LOG_INFO, "removed %s/%s, left by a run that was "
			    "killed", DEV, d->d_name);
		else if (errno != ENOENT)
			say(LOG_INFO, "cannot remove %s/%s, left by a run that "
			    "was killed: %s", DEV, d->d_name, strerror(errno));
	}
	closedir(dir);
}

/*
 * A new node 247:0 under this run's own name: made with no access, so
 * that a run killed now leaves nothing an app may open; then root's with
 * the group asked, and only then the mode asked, so that it never grants
 * more than asked.  It is never opened; chown takes no link, and chmod
 * takes a name of this run's own in a directory only root may change.
 */
static void make_new_node(const char *name, unsigned int mode, long group)
{
	int tries, err;

	for (tries = 0; tries < 2; tries++) {
		if (mknod(name, S_IFCHR, makedev(MAJOR, MINOR)) == 0)
			break;
		/* Left by a killed run of the same number. */
		if (errno != EEXIST || tries || unlink(name) < 0)
			fail("cannot create %s: %s", name, strerror(errno));
	}
	if (fchownat(AT_FDCWD, name, 0, group >= 0 ? (gid_t)group : 0,
		     AT_SYMLINK_NOFOLLOW) < 0) {
		err = errno;
		unlink(name);
		fail("cannot set owner root and group %ld on %s: %s",
		     group >= 0 ? group : 0, NODE, strerror(err));
	}
	if (chmod(name, mode) < 0) {
		err = errno;
		unlink(name);
		fail("cannot set mode %04o on %s: %s", mode, NODE,
		     strerror(err));
	}
}

/*
 * Puts a right node at NODE: one there already kept as it is, or a new
 * one put into place.  Never replaces anything but a node 247:0, never
 * follows a link.
 */
static void place_node(unsigned int mode, long group)
{
	gid_t want_gid = group >= 0 ? (gid_t)group : 0;
	char name[64];
	struct stat st;
	int tries;

	snprintf(name, sizeof(name), NODE_NEW, (long)getpid());
	/* A second run at the same moment may put its node there between a
	 * look and the link: look again. */
	for (tries = 0; tries < 5; tries++) {
		if (lstat(NODE, &st) == 0) {
			if (S_ISLNK(st.st_mode))
				fail("%s is a symbolic link, not character "
				     "device %d:%d; remove it first", NODE,
				     MAJOR, MINOR);
			if (!S_ISCHR(st.st_mode) ||
			    major(st.st_rdev) != MAJOR ||
			    minor(st.st_rdev) != MINOR)
				fail("%s exists but is not character device "
				     "%d:%d; remove it first", NODE, MAJOR,
				     MINOR);
			if ((st.st_mode & 07777) == mode && st.st_uid == 0 &&
			    st.st_gid == want_gid)
				return;
			/* Owner, group or mode to mend: a new node goes over
			 * it, so an earlier owner keeps no access. */
			make_new_node(name, mode, group);
			if (rename(name, NODE) == 0)
				return;
			unlink(name);
			fail("cannot put a new %s in place: %s", NODE,
			     strerror(errno));
		}
		if (errno != ENOENT)
			fail("cannot look at %s: %s", NODE, strerror(errno));
		make_new_node(name, mode, group);
		if (link(name, NODE) == 0) {
			unlink(name);
			return;
		}
		if (errno != EEXIST) {
			int err = errno;

			unlink(name);
			fail("cannot create %s: %s", NODE, strerror(err));
		}
		unlink(name);
	}
	fail("%s keeps changing while it is made; is another start-up "
	     "running?", NODE);
}

int main(int argc, char **argv)
{
	const char *ko, *holder;
	unsigned int mode;
	long group;

	/* Modes are set exactly as asked. */
	umask(0);
	if (argc == 2 && (!strcmp(argv[1], "--help") ||
			  !strcmp(argv[1], "-h"))) {
		printf("usage: corelamp-start [corelamp.ko]\n"
		       "Loads the corelamp module (default: corelamp.ko beside "
		       "this program) and\n"
		       "makes %s, character %d:%d, owner root.  CORELAMP_MODE "
		       "(octal, at most\n"
		       "0777, default %04o) and CORELAMP_GROUP (a number or a "
		       "name from /etc/group)\n"
		       "set its mode and group.  Exit status 0 when the node "
		       "is ready.\n", NODE, MAJOR, MINOR, DEFAULT_MODE);
		return 0;
	}
	kmsg_open();
	if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
		fail("usage: corelamp-start [corelamp.ko] (--help says more)");
	ko = argc > 1 ? argv[1] : default_module();

	if (geteuid() != 0)
		fail("needs root to load the module and create %s", NODE);
	mode = node_mode();
	group = node_group();

	switch (each_line("/proc/modules", is_module_line, NULL)) {
	case 1:
		say(LOG_INFO, "module already loaded");
		break;
	case 0:
		load_module(ko);
		break;
	default:
		fail("cannot read /proc/modules: %s", strerror(errno));
	}

	holder = major_holder();
	if (strcmp(holder, DRIVER_NAME))
		fail("major %d is not registered as '%s' (%s)", MAJOR,
		     DRIVER_NAME, holder[0] ? holder : "nothing holds it");

	remove_leftovers();
	place_node(mode, group);

	if (group >= 0)
		say(LOG_INFO, "%s ready (character %d:%d, mode %04o, group %ld)",
		    NODE, MAJOR, MINOR, mode, group);
	else
		say(LOG_INFO, "%s ready (character %d:%d, mode %04o)", NODE,
		    MAJOR, MINOR, mode);
	return 0;
}
