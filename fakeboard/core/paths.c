/*
 * The nodes by path, on the virtual board: stat of a node says what
 * fstat of an open one says, and /proc/devices is the board kernel's,
 * with its drivers on their majors.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int paths_shown;
/* This process's /proc/devices: a memory file, rewritten at each open. */
static int devices_fd = -1;
static dev_t devices_dev;
static ino_t devices_ino;

void core_show_paths(void)
{
	__atomic_store_n(&paths_shown, 1, __ATOMIC_RELEASE);
}

int core_paths_shown(void)
{
	return __atomic_load_n(&paths_shown, __ATOMIC_ACQUIRE);
}

/* Whether the board has major m: 1 with the name /proc/devices shows for
 * it (a registered driver's, as the corelamp module's, else that of a node
 * whose driver has no major of its own; empty while its driver is not
 * registered), or 0. */
static int major_name(unsigned int m, char *name, size_t size)
{
	int mine = 0;

	name[0] = '\0';
	for (int i = 0; i < MAX_NODES; i++) {
		const struct node *n = &board->nodes[i];

		if (!n->used || n->major != m)
			continue;
		if (!node_driver(n)->major) {
			snprintf(name, size, "%s", strrchr(n->path, '/') + 1);
			return 1;
		}
		mine = 1;
	}
	return kshim_chrdev_name(m, name, size) || mine;
}

/* The board's lines with majors from *next up to below, in order. */
static void majors_list(char *buf, size_t cap, size_t *len,
			 unsigned int *next, unsigned int below)
{
	char name[64];

	for (; *next < below && *next < KSHIM_MAX_MAJOR; (*next)++) {
		int n;

		if (!major_name(*next, name, sizeof(name)) || !name[0])
			continue;
		n = snprintf(buf + *len, cap - *len, "%3u %s\n", *next, name);
		if (n > 0 && (size_t)n < cap - *len)
			*len += (size_t)n;
	}
}

/* /proc/devices as the board's kernel has it: the machine's, but on
 * every major a board node has, the board's driver or none. */
static size_t devices_text(char *buf, size_t cap)
{
	static char host[16384];
	char name[64];
	unsigned int next = 0;
	size_t len = 0, got = 0;
	int in_chr = 0;
	int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/devices",
			      O_RDONLY | O_CLOEXEC);

	for (ssize_t n = 1; fd >= 0 && n > 0 && got < sizeof(host) - 1;
	     got += n > 0 ? (size_t)n : 0)
		n = syscall(SYS_read, fd, host + got, sizeof(host) - 1 - got);
	if (fd >= 0)
		syscall(SYS_close, fd);
	host[got] = '\0';
	if (!got)
		snprintf(host, sizeof(host), "Character devices:\n\n");
	for (char *line = host, *end; *line; line = end) {
		unsigned int m;
		int n;

		end = line + strcspn(line, "\n");
		end += *end == '\n';
		if (in_chr && sscanf(line, " %u", &m) == 1) {
			majors_list(buf, cap, &len, &next, m);
			if (m < KSHIM_MAX_MAJOR && major_name(m, name, sizeof(name)))
				continue;
		} else if (in_chr) {
			majors_list(buf, cap, &len, &next, KSHIM_MAX_MAJOR);
			in_chr = 0;
		}
		n = snprintf(buf + len, cap - len, "%.*s", (int)(end - line), line);
		if (n > 0 && (size_t)n < cap - len)
			len += (size_t)n;
		in_chr |= strncmp(line, "Character devices:", 18) == 0;
	}
	if (in_chr)
		majors_list(buf, cap, &len, &next, KSHIM_MAX_MAJOR);
	return len;
}

/* This process's memory file for /proc/devices, made on first use or
 * again when the program closed or replaced it: its descriptor, or -1. */
static int devices_file(void)
{
	REAL(fstat, int (*)(int, struct stat *));
	struct stat st;
	int fd;

	if (devices_fd >= 0 && real_fstat(devices_fd, &st) == 0 &&
	    st.st_dev == devices_dev && st.st_ino == devices_ino)
		return devices_fd;
	fd = memfd_create("proc-devices", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	fd = fd_keep_high(fd);
	if (fd < 0 || syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC) ||
	    fchmod(fd, 0444) || real_fstat(fd, &st)) {
		if (fd >= 0)
			syscall(SYS_close, fd);
		return -1;
	}
	devices_fd = fd;
	devices_dev = st.st_dev;
	devices_ino = st.st_ino;
	return fd;
}

/* An open of /proc/devices: a file of its own over the text as it is now. */
int devices_open(int flags)
{
	static char text[16384];
	char self[32];
	int fd = devices_file();
	size_t len;

	if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
		errno = EEXIST;
		return -1;
	}
	if ((flags & O_ACCMODE) != O_RDONLY) {
		errno = EACCES;
		return -1;
	}
	if (flags & O_DIRECTORY) {
		errno = ENOTDIR;
		return -1;
	}
	if (fd < 0) {
		errno = ENOENT;
		return -1;
	}
	len = devices_text(text, sizeof(text));
	if (syscall(SYS_ftruncate, fd, 0) || syscall(SYS_lseek, fd, 0, SEEK_SET) ||
	    syscall(SYS_write, fd, text, len) != (long)len)
		return -1;
	snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
	return (int)syscall(SYS_openat, AT_FDCWD, self,
			    O_RDONLY | (flags & (O_CLOEXEC | O_NONBLOCK)));
}

int core_path(const char *path, unsigned int *mode, unsigned int *major,
	      unsigned int *minor, unsigned int *ino, int *fd)
{
	const struct node *n;

	if (!core_paths_shown() || !path)
		return 0;
	if (strcmp(path, "/proc/devices") == 0) {
		*fd = devices_file();
		if (*fd < 0) {
			errno = ENOENT;
			return -1;
		}
		return 2;
	}
	if (!path_is_board(path))
		return 0;
	n = node_find(path);
	if (!n) {
		errno = ENOENT;
		return -1;
	}
	*mode = S_IFCHR | node_mode(n);
	*major = n->major;
	*minor = n->dev.minor;
	*ino = 1000 + (unsigned int)(n - board->nodes);
	return 1;
}
