/*
 * What an open file of a board node answers besides its calls, as a
 * kernel's file layer has it: what a wait sees, its position, its status
 * flags, the device fstat shows.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

/* A 64-bit x86 kernel adds its large-file flag to every open file, where
 * user space has none of its own. */
#if defined(__x86_64__)
#define KERNEL_LARGEFILE 0100000
#else
#define KERNEL_LARGEFILE 0
#endif

/* What a wait sees on an emulated descriptor right now. */
short core_ready(int fd, short events)
{
	struct ofile *f = fd_file(fd);
	struct node *n = file_node(f);
	const struct fb_driver *d;
	unsigned int mask;

	if (!n)
		return POLLERR;
	if (f->path_only)
		return POLLNVAL;
	d = node_driver(n);
	mask = d->poll ? d->poll(&n->dev, &f->file) : DEFAULT_POLLMASK;
	/* A scripted read answers at once. */
	if (answer_queued(n, FB_READ))
		mask |= POLLIN | POLLRDNORM;
	return (short)(mask & ((unsigned short)events | POLLERR | POLLHUP));
}

/* The kernel's default seek for a device without one of its own: the
 * file's position moves, a device has size 0.  A position the caller's
 * type cannot hold is moved to all the same, and refused. */
long long core_lseek(int fd, long long off, int whence, size_t width)
{
	struct ofile *f = fd_file(fd);

	if (f->path_only) {
		errno = EBADF;
		return -1;
	}
	switch (whence) {
	case SEEK_SET: break;
	case SEEK_CUR: off += f->pos; break;
	case SEEK_END: break;
	/* All of a device's size 0 lies behind any offset. */
	case SEEK_DATA:
	case SEEK_HOLE:
		if (off >= 0) {
			errno = ENXIO;
			return -1;
		}
		break;
	default: errno = EINVAL; return -1;
	}
	if (off < 0) {
		errno = EINVAL;
		return -1;
	}
	f->pos = off;
	if (width < sizeof(off) && off > INT32_MAX) {
		errno = EOVERFLOW;
		return -1;
	}
	return off;
}

int core_status(int fd, int set, int flags)
{
	struct ofile *f = fd_file(fd);
	/* What F_SETFL may change, as in Linux. */
	const int settable = O_APPEND | O_NONBLOCK | O_ASYNC | O_DIRECT |
			     O_NOATIME;

	if (f->path_only) {
		if (!set)
			return f->file.flags;
		errno = EBADF;
		return -1;
	}
	if (!set)
		return (f->file.flags &
			~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_CLOEXEC)) |
		       KERNEL_LARGEFILE;
	/* A device has no direct I/O. */
	if (flags & O_DIRECT) {
		errno = EINVAL;
		return -1;
	}
	f->file.flags = (f->file.flags & ~settable) | (flags & settable);
	return 0;
}

void core_device(int fd, unsigned int *mode, unsigned int *major,
		 unsigned int *minor, unsigned int *ino)
{
	const struct ofile *f = fd_file(fd);

	*mode = f->mode;
	*major = f->major;
	*minor = f->minor;
	*ino = f->ino;
}
