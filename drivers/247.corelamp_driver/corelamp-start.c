/*
 * corelamp-start - loads the corelamp module and creates its node
 * "/dev/corelamp" (character device 247:0), which the module itself does
 * not create.  Safe to run again.
 *
 *   corelamp-start [corelamp.ko]
 *
 * The module file defaults to corelamp.ko beside the program.
 * CORELAMP_MODE sets the node's mode (octal, default 0666: any app may
 * drive the LEDs); CORELAMP_GROUP, if set, becomes the node's group (a
 * number, or a name from /etc/group).
 *
 * Linked statically and calling the kernel directly, it needs nothing
 * from the board's userland: no shell, no insmod, no mknod.  Every message
 * goes to standard error and to the kernel log, since Android's init sends
 * a service's output nowhere.  Exit status 0 when the node is ready, 1
 * otherwise.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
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

/* The kernel log's node, and where to make one when there is none. */
#define KMSG		"/dev/kmsg"
#define KMSG_SPARE	"/dev/.corelamp-start-kmsg"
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
	kmsg_fd = open(KMSG, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (kmsg_fd >= 0 || errno != ENOENT)
		return;
	if (mknod(KMSG_SPARE, S_IFCHR | 0600,
		  makedev(KMSG_MAJOR, KMSG_MINOR)) < 0)
		return;
	kmsg_fd = open(KMSG_SPARE, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
	unlink(KMSG_SPARE);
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

static void load_module(const char *ko)
{
	const char *holder;
	struct stat st;
	void *image;
	int fd, err;
	long r;

	fd = open(ko, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("no module file at %s: %s", ko, strerror(errno));
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
		fail("%s is not a module file", ko);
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
	if (strspn(s, "01234567") != strlen(s) || strlen(s) > 5 ||
	    mode > 07777)
		fail("CORELAMP_MODE '%s' is not an octal mode", s);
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

int main(int argc, char **argv)
{
	const char *ko, *holder;
	unsigned int mode;
	struct stat st;
	long group;

	/* Modes are set exactly as asked. */
	umask(0);
	kmsg_open();
	if (argc > 2)
		fail("usage: corelamp-start [corelamp.ko]");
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

	/* Keep a node that is already right; never replace something else,
	 * never follow a symbolic link. */
	if (lstat(NODE, &st) == 0) {
		if (S_ISLNK(st.st_mode))
			fail("%s is a symbolic link, not character device "
			     "%d:%d; remove it first", NODE, MAJOR, MINOR);
		if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != MAJOR ||
		    minor(st.st_rdev) != MINOR)
			fail("%s exists but is not character device %d:%d; "
			     "remove it first", NODE, MAJOR, MINOR);
		/* Checked just above: only root can swap it meanwhile. */
		if ((st.st_mode & 07777) != mode && chmod(NODE, mode) < 0)
			fail("cannot set mode %04o on %s: %s", mode, NODE,
			     strerror(errno));
	} else if (errno != ENOENT) {
		fail("cannot look at %s: %s", NODE, strerror(errno));
	} else if (mknod(NODE, S_IFCHR | mode, makedev(MAJOR, MINOR)) < 0) {
		fail("cannot create %s: %s", NODE, strerror(errno));
	}
	if (group >= 0 &&
	    fchownat(AT_FDCWD, NODE, -1, group, AT_SYMLINK_NOFOLLOW) < 0)
		fail("cannot set group %ld on %s: %s", group, NODE,
		     strerror(errno));

	if (group >= 0)
		say(LOG_INFO, "%s ready (character %d:%d, mode %04o, group %ld)",
		    NODE, MAJOR, MINOR, mode, group);
	else
		say(LOG_INFO, "%s ready (character %d:%d, mode %04o)", NODE,
		    MAJOR, MINOR, mode);
	return 0;
}
