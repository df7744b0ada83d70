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
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/*
 * The kernel's file layer, as it answers before any driver does.  Counts
 * are cut to what one call moves, and user memory ends below the kernel's.
 */
#if defined(__x86_64__)
#define USER_END 0x7ffffffff000ULL
#else
/* Where a 32-bit process lies depends on its kernel's split: only a range
 * past the address space's end is sure to fault. */
#define USER_END 0x100000000ULL
#endif
#define MAX_RW_COUNT ((size_t)0x7ffff000)
#ifndef FIGETBSZ
#define FIGETBSZ _IO(0x00, 2)
#endif
/* What an O_PATH file keeps of its open flags. */
#define PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH)

/* The call's log entry, or NULL (EIO) when its node went in a reset. */
static struct event *call_begin(struct call_record *c, struct node *n)
{
	if (!n) {
		errno = EIO;
		return NULL;
	}
	return log_call(n, c->op);
}

static int flags_can_read(int flags)
{
	return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR;
}

static int flags_can_write(int flags)
{
	return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

/* The record's bytes are those the call's log entry holds. */
static void call_bytes(struct call_record *c, const struct event *e)
{
	c->data = e->len ? board->arena + e->at % ARENA_BYTES : NULL;
	c->len = e->len;
}

static long call_done(struct call_record *c, struct event *e, long result)
{
	e->result = result;
	call_bytes(c, e);
	return result;
}

static long call_fail(struct call_record *c, struct event *e, int err)
{
	e->result = -1;
	e->err = err;
	call_bytes(c, e);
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

static int node_open(struct call_record *c, struct node *n)
{
	const struct fb_driver *d;
	struct event *e;
	struct fb_file file = { .flags = c->flags };
	struct answer a;
	unsigned int need;
	int flags = c->flags, fd, i, r;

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
		return (int)call_fail(c, e, EEXIST);
	if (flags & O_DIRECTORY)
		return (int)call_fail(c, e, ENOTDIR);
	/* Access mode 3 checks both and grants neither: for ioctls. */
	need = (flags_can_read(flags) || (flags & O_ACCMODE) == 3 ? FB_R : 0) |
	       (flags_can_write(flags) || (flags & O_ACCMODE) == 3 ? FB_W : 0);
	if ((n->access & need) != need)
		return (int)call_fail(c, e, EACCES);
	if (answer_take(n, FB_OPEN, &a) && a.result < 0)
		return (int)call_fail(c, e, a.err);

	fd = fd_new(flags, &i);
	if (fd < 0)
		return (int)call_fail(c, e, errno);
	r = d->open ? d->open(&n->dev, &file) : 0;
	if (r < 0) {
		libc_close(fd);
		return (int)call_fail(c, e, -r);
	}
	/* A device has no direct I/O: the kernel finds out once the driver
	 * has opened it, and lets it go again. */
	if (flags & O_DIRECT) {
		if (d->release)
			d->release(&n->dev, &file);
		libc_close(fd);
		call_fail(c, e, EINVAL);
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
	return (int)call_done(c, e, fd);
}

/* The kernel's check of a transfer's user memory: the range must lie in
 * user space, or the call faults before any driver runs. */
static int user_range(const void *buf, size_t count)
{
	uint64_t start = (uintptr_t)buf;

	return count <= UINT64_MAX - start && start + count <= USER_END;
}

/*
 * What the kernel checks of a read or a write before any driver runs: the
 * call's log entry, with *count what one call may move, or NULL (errno set,
 * and the call logged as failed once it has an entry).
 */
static struct event *transfer_begin(struct call_record *c, struct ofile *f,
				    struct node *n, int allowed, size_t *count)
{
	struct event *e;

	if (f->path_only) {
		errno = EBADF;
		return NULL;
	}
	e = call_begin(c, n);
	if (!e)
		return NULL;
	e->count = c->count;
	if (!allowed || !user_range(c->buf, c->count)) {
		call_fail(c, e, allowed ? EFAULT : EBADF);
		return NULL;
	}
	*count = c->count < MAX_RW_COUNT ? c->count : MAX_RW_COUNT;
	return e;
}

static ssize_t file_read(struct call_record *c, struct ofile *f,
			 struct node *n)
{
	const struct fb_driver *d;
	struct event *e;
	struct answer a;
	size_t count;
	ssize_t r;

	e = transfer_begin(c, f, n, flags_can_read(f->file.flags), &count);
	if (!e)
		return -1;
	d = node_driver(n);
	if (answer_take(n, FB_READ, &a)) {
		if (a.result < 0)
			return call_fail(c, e, a.err);
		r = (ssize_t)(a.len < count ? a.len : count);
		if (kshim_copy_to_user((void *)c->buf, a.data, (size_t)r))
			return call_fail(c, e, EFAULT);
	} else {
		/* A read's buffer is the caller's to fill. */
		void *buf = (void *)c->buf;

		r = d->read ? d->read(&n->dev, &f->file, buf, count) : -EINVAL;
		if (r < 0)
			return call_fail(c, e, (int)-r);
	}
	log_keep(e, c->buf, (size_t)r, 1);
	return call_done(c, e, r);
}

/* What a node shows of its last write (a display's digits), from the
 * record where it holds them. */
static void node_shows(struct node *n, const struct call_record *c,
		       size_t len)
{
	n->shown_len = len < SHOWN_BYTES ? len : SHOWN_BYTES;
	if (!n->shown_len)
		return;
	if (c->len >= n->shown_len)
		memcpy(n->shown, c->data, n->shown_len);
	else
		kshim_copy_from_user(n->shown, c->buf, n->shown_len);
}

static ssize_t file_write(struct call_record *c, struct ofile *f,
			  struct node *n)
{
	const struct fb_driver *d;
	struct event *e;
	struct answer a;
	size_t count, take;
	ssize_t r;

	e = transfer_begin(c, f, n, flags_can_write(f->file.flags), &count);
	if (!e)
		return -1;
	d = node_driver(n);
	take = count;
	/* Whether the bytes can be read at all is the driver's to say. */
	log_keep(e, c->buf, count, 1);
	call_bytes(c, e);
	if (answer_take(n, FB_WRITE, &a)) {
		if (a.result < 0)
			return call_fail(c, e, a.err);
		if ((size_t)a.result < count)
			take = (size_t)a.result;
	}
	/* The driver's copies of the bytes read those the log fetched. */
	if (c->len)
		kshim_fetched(c->buf, c->data, c->len);
	r = d->write ? d->write(&n->dev, &f->file, c->buf, take) : -EINVAL;
	if (c->len)
		kshim_fetched(NULL, NULL, 0);
	if (r < 0)
		return call_fail(c, e, (int)-r);
	/* What the device shows does not depend on room in the call log. */
	node_shows(n, c, (size_t)r);
	return call_done(c, e, r);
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

static int file_ioctl(struct call_record *c, struct ofile *f, struct node *n,
		      const struct fb_ioctl_arg *arg)
{
	const struct fb_driver *d;
	struct event *e;
	struct answer a;
	int answered;
	long r;

	if (f->path_only) {
		errno = EBADF;
		return -1;
	}
	if (file_generic_ioctl(c->fd, f, c->request, c->arg, &answered))
		return answered;
	e = call_begin(c, n);
	if (!e)
		return -1;
	d = node_driver(n);
	e->request = c->request;
	e->arg = c->arg;
	/* Kept as far as it can be read: the driver says whether it
	 * needs it. */
	if (arg->in && arg->size)
		log_keep(e, (const void *)c->arg, arg->size, 1);
	call_bytes(c, e);
	answered = answer_take(n, FB_IOCTL, &a);
	if (answered && a.result < 0)
		return (int)call_fail(c, e, a.err);
	ioctl_running = e;
	if (c->len)
		kshim_fetched((const void *)c->arg, c->data, c->len);
	r = d->ioctl ? d->ioctl(&n->dev, &f->file, c->request, c->arg) :
		       -ENOTTY;
	if (c->len)
		kshim_fetched(NULL, NULL, 0);
	ioctl_running = NULL;
	if (answered) {
		r = a.result;
		if (arg->out && arg->size && a.len) {
			size_t len = a.len < arg->size ? a.len : arg->size;

			if (kshim_copy_to_user((void *)c->arg, a.data, len))
				return (int)call_fail(c, e, EFAULT);
			log_keep(e, a.data, len, 0);
		}
	} else if (r < 0) {
		return (int)call_fail(c, e, (int)-r);
	}
	return (int)call_done(c, e, r);
}

static int file_close(struct call_record *c, struct ofile *f, struct node *n)
{
	struct event *e = NULL;
	struct answer a;
	int r = 0, err = 0;

	if (n && !f->path_only) {
		e = log_call(n, FB_CLOSE);
		if (answer_take(n, FB_CLOSE, &a) && a.result < 0) {
			r = -1;
			err = a.err;
		}
	}
	/* As in Linux, the descriptor is gone even when close fails. */
	fd_unhold(c->fd, 1);
	libc_close(c->fd);
	if (e) {
		e->result = r;
		e->err = err;
	}
	if (r)
		errno = err;
	return r;
}

int core_open(struct call_record *c)
{
	struct node *n;

	if (core_paths_shown() && c->path &&
	    strcmp(c->path, "/proc/devices") == 0) {
		/* No node: nothing to trace. */
		c->result = devices_open(c->flags);
		c->err = c->result < 0 ? errno : 0;
		return 1;
	}
	n = node_find(c->path);
	if (!n && !path_is_boards_own(c->path))
		return 0;
	c->node = c->path;
	c->decoder = n ? node_driver(n)->decoder : NULL;
	c->result = node_open(c, n);
	c->err = c->result < 0 ? errno : 0;
	return 1;
}

void core_call(struct call_record *c)
{
	struct ofile *f = fd_file(c->fd);
	struct node *n = file_node(f);
	const struct fb_driver *d = n ? node_driver(n) : NULL;
	struct fb_ioctl_arg arg = { 0, 0, 0 };

	/* A node removed by path keeps its open files, nameless. */
	c->node = n && n->path[0] ? n->path : "?";
	c->decoder = d ? d->decoder : NULL;
	switch (c->op) {
	case FB_READ:
		c->result = file_read(c, f, n);
		break;
	case FB_WRITE:
		c->result = file_write(c, f, n);
		break;
	case FB_IOCTL:
		if (d)
			arg = fb_ioctl_arg(d->decoder, d->ioctl_reads,
					   n->ioctl_size, c->request);
		c->size = arg.size;
		c->result = file_ioctl(c, f, n, &arg);
		break;
	case FB_CLOSE:
		c->result = file_close(c, f, n);
		break;
	}
	c->err = c->result < 0 ? errno : 0;
}
