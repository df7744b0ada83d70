/*
 * The kernel's file layer: each emulated call on a board node, as a
 * kernel's file layer makes it (what it answers before any driver runs,
 * the descriptor's mode, user memory's range), logged and answered as
 * scripted, and handed to the node's driver (driver.h).
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

/*
 * The kernel's file layer, as it answers before any driver does.  A 64-bit
 * x86 kernel adds its large-file flag to every open file, where user space
 * has none of its own.  Counts are cut to what one call moves, and user
 * memory ends below the kernel's.
 */
#if defined(__x86_64__)
#define KERNEL_LARGEFILE 0100000
#define USER_END 0x7ffffffff000ULL
#else
/* Where a 32-bit process lies depends on its kernel's split: only a range
 * past the address space's end is sure to fault. */
#define KERNEL_LARGEFILE 0
#define USER_END 0x100000000ULL
#endif
#define MAX_RW_COUNT ((size_t)0x7ffff000)
#ifndef FIGETBSZ
#define FIGETBSZ _IO(0x00, 2)
#endif
/* What an O_PATH file keeps of its open flags. */
#define PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH)

/* The call's log entry, or NULL (EIO) when its node went in a reset. */
static struct event *call_begin(int fd, enum fb_op op, struct node **n)
{
	*n = file_node(fd_file(fd));
	if (!*n) {
		errno = EIO;
		return NULL;
	}
	return log_call(*n, op);
}

static int flags_can_read(int flags)
{
	return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR;
}

static int flags_can_write(int flags)
{
	return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

static long call_fail(struct event *e, int err)
{
	e->result = -1;
	e->err = err;
	errno = err;
	return -1;
}

/* An O_PATH open: the node is looked at, never opened, so the driver
 * sees nothing; no access is needed. */
static int node_open_path(struct node *n, int flags)
{
	int i, fd = fd_new(flags & O_CLOEXEC, &i);

	if (fd < 0)
		return -1;
	board->files[i] = (struct ofile){
		.node = (int)(n - board->nodes),
		.path_only = 1,
		.mode = S_IFCHR | node_mode(n),
		.major = n->major,
		.minor = n->dev.minor,
		.ino = 1000 + (unsigned int)(n - board->nodes),
		.file = { .flags = flags & PATH_FLAGS },
	};
	fd_hold(fd, i);
	return fd;
}

static int node_open(const char *path, int flags)
{
	struct node *n = node_find(path);
	const struct fb_driver *d;
	struct event *e;
	struct fb_file file = { .flags = flags };
	struct answer a;
	unsigned int need;
	int fd, i, r;

	if (!n) {
		errno = ENOENT;
		return -1;
	}
	if (flags & O_PATH)
		return node_open_path(n, flags);
	d = node_driver(n);
	e = log_call(n, FB_OPEN);
	e->flags = flags;
	/* What the kernel refuses before the driver sees the open. */
	if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return (int)call_fail(e, EEXIST);
	if (flags & O_DIRECTORY)
		return (int)call_fail(e, ENOTDIR);
	/* Access mode 3 checks both and grants neither: for ioctls. */
	need = (flags_can_read(flags) || (flags & O_ACCMODE) == 3 ? FB_R : 0) |
	       (flags_can_write(flags) || (flags & O_ACCMODE) == 3 ? FB_W : 0);
	if ((n->access & need) != need)
		return (int)call_fail(e, EACCES);
	if (answer_take(n, FB_OPEN, &a) && a.result < 0)
		return (int)call_fail(e, a.err);

	fd = fd_new(flags, &i);
	if (fd < 0)
		return (int)call_fail(e, errno);
	r = d->open ? d->open(&n->dev, &file) : 0;
	if (r < 0) {
		libc_close(fd);
		return (int)call_fail(e, -r);
	}
	/* A device has no direct I/O: the kernel finds out once the driver
	 * has opened it, and lets it go again. */
	if (flags & O_DIRECT) {
		if (d->release)
			d->release(&n->dev, &file);
		libc_close(fd);
		call_fail(e, EINVAL);
		log_call(n, FB_CLOSE);
		errno = EINVAL;
		return -1;
	}
	board->files[i] = (struct ofile){
		.node = (int)(n - board->nodes),
		.mode = S_IFCHR | node_mode(n),
		.major = n->major,
		.minor = n->dev.minor,
		.ino = 1000 + (unsigned int)(n - board->nodes),
		.file = file,
	};
	fd_hold(fd, i);
	n->open_count++;
	e->result = fd;
	return fd;
}

/* The kernel's check of a transfer's user memory: the range must lie in
 * user space, or the call faults before any driver runs. */
static int user_range(const void *buf, size_t count)
{
	uint64_t start = (uintptr_t)buf;

	return count <= UINT64_MAX - start && start + count <= USER_END;
}

static ssize_t file_read(int fd, void *buf, size_t count)
{
	struct ofile *f = fd_file(fd);
	const struct fb_driver *d;
	struct node *n;
	struct event *e;
	struct answer a;
	ssize_t r;

	if (f->path_only) {
		errno = EBADF;
		return -1;
	}
	e = call_begin(fd, FB_READ, &n);
	if (!e)
		return -1;
	d = node_driver(n);
	e->count = count;
	if (!flags_can_read(f->file.flags))
		return call_fail(e, EBADF);
	if (!user_range(buf, count))
		return call_fail(e, EFAULT);
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (answer_take(n, FB_READ, &a)) {
		if (a.result < 0)
			return call_fail(e, a.err);
		r = (ssize_t)(a.len < count ? a.len : count);
		if (kshim_copy_to_user(buf, a.data, (size_t)r))
			return call_fail(e, EFAULT);
	} else {
		r = d->read ? d->read(&n->dev, &f->file, buf, count) : -EINVAL;
		if (r < 0)
			return call_fail(e, (int)-r);
	}
	log_keep(e, buf, (size_t)r, 1);
	e->result = r;
	return r;
}

static ssize_t file_write(int fd, const void *buf, size_t count)
{
	struct ofile *f = fd_file(fd);
	const struct fb_driver *d;
	struct node *n;
	struct event *e;
	struct answer a;
	size_t take = count;
	ssize_t r;

	if (f->path_only) {
		errno = EBADF;
		return -1;
	}
	e = call_begin(fd, FB_WRITE, &n);
	if (!e)
		return -1;
	d = node_driver(n);
	e->count = count;
	if (!flags_can_write(f->file.flags))
		return call_fail(e, EBADF);
	if (!user_range(buf, count))
		return call_fail(e, EFAULT);
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	take = count;
	/* Whether the bytes can be read at all is the driver's to say. */
	log_keep(e, buf, count, 1);
	if (answer_take(n, FB_WRITE, &a)) {
		if (a.result < 0)
			return call_fail(e, a.err);
		if ((size_t)a.result < count)
			take = (size_t)a.result;
	}
	r = d->write ? d->write(&n->dev, &f->file, buf, take) : -EINVAL;
	if (r < 0)
		return call_fail(e, (int)-r);
	/* What the device shows does not depend on room in the call log. */
	n->shown_len = (size_t)r < SHOWN_BYTES ? (size_t)r : SHOWN_BYTES;
	kshim_copy_from_user(n->shown, buf, n->shown_len);
	e->result = r;
	return r;
}

/* An int at an ioctl's argument: 0, or -EFAULT. */
static int user_int(unsigned long arg, int *v)
{
	return kshim_copy_from_user(v, (const void *)arg, sizeof(*v)) ? -EFAULT
								       : 0;
}

/*
 * The ioctls the kernel's file layer answers itself for a device: 1 with
 * *r set, 0 for the driver's.  Not logged: no driver sees them.
 */
static int file_generic_ioctl(int fd, struct ofile *f,
			      unsigned long request, unsigned long arg, int *r)
{
	REAL(ioctl, int (*)(int, unsigned long, ...));
	int v, size = PAGE;

	switch (request) {
	case FIOCLEX:
	case FIONCLEX:
		/* The descriptor's own flag: the kernel's. */
		*r = real_ioctl(fd, request, 0);
		return 1;
	case FIONBIO:
		*r = user_int(arg, &v);
		if (!*r)
			f->file.flags = v ? f->file.flags | O_NONBLOCK
					  : f->file.flags & ~O_NONBLOCK;
		break;
	case FIOASYNC:
		/* No driver here takes asynchronous notice. */
		*r = user_int(arg, &v);
		if (!*r && !!v != !!(f->file.flags & O_ASYNC))
			*r = -ENOTTY;
		break;
	case FIOQSIZE:
		*r = -ENOTTY;
		break;
	case FIGETBSZ:
		*r = kshim_copy_to_user((void *)arg, &size, sizeof(size)) ?
			-EFAULT : 0;
		break;
	default:
		return 0;
	}
	if (*r < 0) {
		errno = -*r;
		*r = -1;
	}
	return 1;
}

static int file_ioctl(int fd, unsigned long request, unsigned long arg)
{
	struct ofile *f = fd_file(fd);
	const struct fb_driver *d;
	struct node *n;
	struct event *e;
	struct answer a;
	unsigned int dir = (unsigned int)(request >> 30) & 3;
	size_t size = (request >> 16) & 0x3fff;
	size_t in = (dir & 1) ? size : 0, out = (dir & 2) ? size : 0;
	int answered;
	long r;

	if (f->path_only) {
		errno = EBADF;
		return -1;
	}
	if (file_generic_ioctl(fd, f, request, arg, &answered))
		return answered;
	e = call_begin(fd, FB_IOCTL, &n);
	if (!e)
		return -1;
	d = node_driver(n);
	e->request = request;
	e->arg = arg;
	if (n->ioctl_size >= 0) {
		in = (size_t)n->ioctl_size;
		out = 0;
	} else if (d->ioctl_reads >= 0) {
		in = (size_t)d->ioctl_reads;
	}
	/* Kept as far as it can be read: the driver says whether it
	 * needs it. */
	if (in)
		log_keep(e, (const void *)arg, in, 1);
	answered = answer_take(n, FB_IOCTL, &a);
	if (answered && a.result < 0)
		return (int)call_fail(e, a.err);
	ioctl_running = e;
	r = d->ioctl ? d->ioctl(&n->dev, &f->file, request, arg) : -ENOTTY;
	ioctl_running = NULL;
	if (answered) {
		r = a.result;
		if (out && a.len) {
			size_t len = a.len < out ? a.len : out;

			if (kshim_copy_to_user((void *)arg, a.data, len))
				return (int)call_fail(e, EFAULT);
			log_keep(e, a.data, len, 0);
		}
	} else if (r < 0) {
		return (int)call_fail(e, (int)-r);
	}
	e->result = r;
	return (int)r;
}

static int file_close(int fd)
{
	struct node *n = file_node(fd_file(fd));
	struct event *e = NULL;
	struct answer a;
	int r = 0, err = 0;

	if (n && !fd_file(fd)->path_only) {
		e = log_call(n, FB_CLOSE);
		if (answer_take(n, FB_CLOSE, &a) && a.result < 0) {
			r = -1;
			err = a.err;
		}
	}
	/* As in Linux, the descriptor is gone even when close fails. */
	fd_unhold(fd, 1);
	libc_close(fd);
	if (e) {
		e->result = r;
		e->err = err;
	}
	if (r)
		errno = err;
	return r;
}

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

/* The call just made on node n (NULL: a board path with no node), to the
 * trace with the description of the node's driver. */
static void call_traced(const struct node *n, const char *path,
			struct trace_call *c)
{
	int saved = errno;

	c->err = c->result < 0 ? saved : 0;
	if (c->op == FB_IOCTL)
		c->size = n ? trace_ioctl_size(node_driver(n)->decoder,
					       c->request,
					       n->ioctl_size >= 0 ?
						       n->ioctl_size :
						       node_driver(n)->ioctl_reads) :
			      0;
	trace_write(path && *path ? path : "?",
		    n ? node_driver(n)->decoder : NULL, c);
	errno = saved;
}

static struct node *fd_node(int fd)
{
	return file_node(fd_file(fd));
}

int core_open(const char *path, int flags, int *fd)
{
	struct trace_call c = { .op = FB_OPEN, .flags = flags };

	if (core_paths_shown() && path && strcmp(path, "/proc/devices") == 0) {
		*fd = devices_open(flags);
		return 1;
	}
	if (!path_is_board(path))
		return 0;
	*fd = node_open(path, flags);
	if (trace_on()) {
		c.result = *fd;
		call_traced(node_find(path), path, &c);
	}
	return 1;
}

ssize_t core_read(int fd, void *buf, size_t count)
{
	struct trace_call c = { .op = FB_READ, .fd = fd, .count = count,
				.buf = buf };
	struct node *n = fd_node(fd);

	c.result = file_read(fd, buf, count);
	if (trace_on())
		call_traced(n, n ? n->path : NULL, &c);
	return c.result;
}

ssize_t core_write(int fd, const void *buf, size_t count)
{
	struct trace_call c = { .op = FB_WRITE, .fd = fd, .count = count,
				.buf = buf };
	struct node *n = fd_node(fd);

	c.result = file_write(fd, buf, count);
	if (trace_on())
		call_traced(n, n ? n->path : NULL, &c);
	return c.result;
}

int core_ioctl(int fd, unsigned long request, unsigned long arg)
{
	struct trace_call c = { .op = FB_IOCTL, .fd = fd, .request = request,
				.arg = arg };
	struct node *n = fd_node(fd);

	c.result = file_ioctl(fd, request, arg);
	if (trace_on())
		call_traced(n, n ? n->path : NULL, &c);
	return (int)c.result;
}

int core_close(int fd)
{
	struct trace_call c = { .op = FB_CLOSE, .fd = fd };
	struct node *n = fd_node(fd);

	c.result = file_close(fd);
	if (trace_on())
		call_traced(n, n ? n->path : NULL, &c);
	return (int)c.result;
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
