/*
 * The emulated board's core: takes over libc's device entry points for
 * the board's node paths, keeps the descriptor table, the call log and
 * the scripted answers, and hands every call to its node's driver
 * (driver.h).  Everything is in fixed static tables, so nothing is
 * allocated and nothing can leak, and the tables stay valid while other
 * threads (a JVM's) run at exit.
 */
#define _GNU_SOURCE
#include "fakeboard.h"
#include "driver.h"
#include "kshim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define EXPORT FB_EXPORT

/* These sizes bound the static tables below. Running out is handled where each table is filled:
   some calls fail with an error, while the call log just stops growing. */
#define MAX_NODES 32
#define MAX_FDS 4096
#define MAX_EVENTS 16384
#define ARENA_BYTES (1 << 20)
#define MAX_ANSWERS 64
#define ANSWER_BYTES 64
#define SHOWN_BYTES 4096

/* The emulated drivers.  A node names its driver by its place here. */
extern const struct fb_driver fb_plain_driver, fb_corelamp_driver,
	fb_charpanel_driver, fb_magsense_driver;
/* A node stores an index into this table, and add() finds that index by the driver's name. */
static const struct fb_driver *const drivers[] = {
	&fb_plain_driver,
	&fb_corelamp_driver,
	&fb_charpanel_driver,
	&fb_magsense_driver,
};

/* The board's own node paths: never handed to the host's /dev. */
static const char *const board_paths[] = {
	"/dev/corelamp", "/dev/buzzer", "/dev/togglebank", "/dev/segment",
	"/dev/boarddigit", "/dev/pixelgrid", "/dev/proximity",
	"/dev/charpanel", "/dev/magsense_sensor",
};

/* One scripted answer, queued by fb_script and used up by the next call of the same op on its
   node. data counts only up to len. */
struct answer {
	enum fb_op op;
	long result;
	int err;
	uint8_t data[ANSWER_BYTES];
	size_t len;
};

/* A declared node together with its driver's state, queued answers and last written bytes. Its
   index in nodes[] identifies it in handles and in the log, so a slot must not move or be reused
   while those refer to it. */
struct node {
	int used;
	char path[64];
	unsigned int access;
	unsigned int driver;	/* its place in drivers[] */
	struct fb_dev dev;
	struct answer answers[MAX_ANSWERS];
	size_t nanswers;
	/* Bytes an ioctl reads at its argument; negative leaves that to the driver or the request
	   number. */
	long ioctl_size;
	int open_count;
	uint8_t shown[SHOWN_BYTES];
	size_t shown_len;
};

/* One open descriptor, indexed by its number. The contents count only while emulated[fd] is set: a
   cleared handle holds node 0, which is also a valid index. */
struct handle {
	int node;		/* -1: its node went away in a reset */
	struct fb_file file;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct node nodes[MAX_NODES];
static struct handle handles[MAX_FDS];
static int emulated[MAX_FDS];	/* read without the lock: atomics only */
static struct fb_event events[MAX_EVENTS];
/* The node index of the event at the same place in events[]; the two arrays are filled together in
   record(). */
static int event_node[MAX_EVENTS];
static size_t nevents;
/* Holds the bytes that events point to. It is filled from the front and given back only as a
   whole, by fb_reset. */
static uint8_t arena[ARENA_BYTES];
static size_t arena_used;
static int log_full;
/* The ioctl a driver is running: where fb_ioctl_store keeps its bytes. */
static struct fb_event *ioctl_event;

/* ---- libc underneath ---- */

static void *next(const char *name)
{
	/* RTLD_NEXT looks past this object, so the result is libc's function and not the replacement
	   defined here, which would call itself for ever. */
	void *p = dlsym(RTLD_NEXT, name);

	if (!p) {
		fprintf(stderr, "fakeboard: no libc %s\n", name);
		abort();
	}
	return p;
}

/* Looks the libc function up on first use and keeps it in a static of the function that contains
   the macro. */
#define REAL(name, type)						\
	static __typeof__(type) real_##name;				\
	if (!real_##name)						\
		real_##name = (type)next(#name)

static int real_open_null(int flags)
{
	REAL(open, int (*)(const char *, int, ...));
	/* An emulated descriptor is backed by a real one on /dev/null. The kernel thus reserves the
	   number, and no other file in the process can get it while the node is open. Close-on-exec is
	   carried over to it. */
	return real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
}

static int real_close_fd(int fd)
{
	REAL(close, int (*)(int));
	return real_close(fd);
}

/* ---- helpers, all called with the lock held ---- */

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int is_emulated(int fd)
{
	/* The acquire pairs with the release store in emu_open: whoever sees the flag set also sees
	   the finished handle. The range test comes first, as callers pass any descriptor, even -1. */
	return fd >= 0 && fd < MAX_FDS &&
	       __atomic_load_n(&emulated[fd], __ATOMIC_ACQUIRE);
}

static struct node *find(const char *path)
{
	if (!path)
		return NULL;
	/* A removed node has an empty path but stays used, so it no longer matches its old path. */
	for (int i = 0; i < MAX_NODES; i++)
		if (nodes[i].used && strcmp(nodes[i].path, path) == 0)
			return &nodes[i];
	return NULL;
}

static const struct fb_driver *driver_of(const struct node *n)
{
	return drivers[n->driver];
}

static int is_board_path(const char *path)
{
	if (!path || path[0] != '/')
		return 0;
	/* The board's fixed paths count even when no node is declared for them, so opening one gives
	   ENOENT from emu_open instead of reaching a real device of the same name. */
	for (size_t i = 0; i < sizeof(board_paths) / sizeof(*board_paths); i++)
		if (strcmp(board_paths[i], path) == 0)
			return 1;
	return find(path) != NULL;
}

/* Starts the log entry for a call, before its outcome is known; the caller fills in the rest. */
static struct fb_event *record(struct node *n, enum fb_op op)
{
	struct fb_event *e;

	if (nevents == MAX_EVENTS) {
		/* log_full is shared with keep(), so the message appears once until a reset, whichever
		   table fills first. */
		if (!log_full++)
			fprintf(stderr, "fakeboard: call log full\n");
		static struct fb_event spare;
		/* Callers write to the entry without a test, so a full log hands out a scratch entry that
		   is not listed. The call itself goes on as usual. */
		memset(&spare, 0, sizeof(spare));
		return &spare;
	}
	e = &events[nevents];
	event_node[nevents++] = (int)(n - nodes);
	memset(e, 0, sizeof(*e));
	e->op = op;
	e->t_ns = now_ns();
	return e;
}

/* Keeps bytes with an event; bytes the caller's memory cannot give are
 * not kept, and -EFAULT says so. */
static int keep(struct fb_event *e, const void *src, size_t len, int user)
{
	uint8_t *dst;

	/* Written as a subtraction because adding a huge len to arena_used could wrap. Bytes that do
	   not fit are left out whole, and the call is not failed for it. */
	if (len > ARENA_BYTES - arena_used) {
		if (!log_full++)
			fprintf(stderr, "fakeboard: call log full\n");
		return 0;
	}
	dst = arena + arena_used;
	if (user) {
		if (kshim_copy_from_user(dst, src, len))
			return -EFAULT;
	} else {
		memcpy(dst, src, len);
	}
	/* Moved on only after the copy succeeded, so a failed one takes no room. A second keep() for
	   the same event replaces its data and len, while the earlier bytes stay in the arena. */
	arena_used += len;
	e->data = dst;
	e->len = len;
	return 0;
}

/* Takes the oldest answer for this op and leaves those for other ops in place. With READ, WRITE,
   READ queued, a write takes the middle one and both reads keep their order. */
static int next_answer(struct node *n, enum fb_op op, struct answer *out)
{
	for (size_t i = 0; i < n->nanswers; i++) {
		if (n->answers[i].op != op)
			continue;
		*out = n->answers[i];
		memmove(&n->answers[i], &n->answers[i + 1],
			(n->nanswers - i - 1) * sizeof(*out));
		n->nanswers--;
		return 1;
	}
	return 0;
}

/* Gives the log and the caller the same error. It sets errno last, so cleanup such as closing a
   descriptor belongs before it. */
static long fail(struct fb_event *e, int err)
{
	e->result = -1;
	e->err = err;
	errno = err;
	return -1;
}

/* ---- the emulated calls ---- */

/* The call's log entry, or NULL (EIO) when its node went in a reset. */
static struct fb_event *begin(struct handle *h, enum fb_op op,
			      struct node **n)
{
	if (h->node < 0) {
		errno = EIO;
		return NULL;
	}
	*n = &nodes[h->node];
	/* From here on the call is logged, so later refusals show up in the node's events too. */
	return record(*n, op);
}

static int emu_open(const char *path, int flags)
{
	struct node *n = find(path);
	const struct fb_driver *d;
	struct fb_event *e;
	struct fb_file file = { .flags = flags };
	struct answer a;
	unsigned int need;
	int fd, r;

	if (!n) {
		errno = ENOENT;
		return -1;
	}
	d = driver_of(n);
	e = record(n, FB_OPEN);
	e->flags = flags;
	switch (flags & O_ACCMODE) {
	case O_RDONLY: need = FB_R; break;
	case O_WRONLY: need = FB_W; break;
	case O_RDWR: need = FB_RW; break;
	default: return (int)fail(e, EINVAL);
	}
	/* Each needed bit must be granted: O_RDWR needs 3, and a node with FB_R has 1, so 1 & 3 is not
	   3 and the open is refused. */
	if ((n->access & need) != need)
		return (int)fail(e, EACCES);
	/* Only a failing answer has an effect here. A successful one is used up, but the descriptor
	   returned is still the real number obtained below. */
	if (next_answer(n, FB_OPEN, &a) && a.result < 0)
		return (int)fail(e, a.err);

	fd = real_open_null(flags);
	if (fd < 0)
		return (int)fail(e, errno);
	/* The number would lie outside handles[] and emulated[], so it is given back as if the process
	   had run out of descriptors. */
	if (fd >= MAX_FDS) {
		real_close_fd(fd);
		return (int)fail(e, EMFILE);
	}
	/* The driver gets a local fb_file, which is copied to the table only once it has accepted.
	   After a refusal just the placeholder descriptor needs closing. */
	r = d->open ? d->open(&n->dev, &file) : 0;
	if (r < 0) {
		real_close_fd(fd);
		return (int)fail(e, -r);
	}
	handles[fd].node = (int)(n - nodes);
	handles[fd].file = file;
	/* Stored after the handle is complete, since other threads test this flag without the lock. */
	__atomic_store_n(&emulated[fd], 1, __ATOMIC_RELEASE);
	n->open_count++;
	e->result = fd;
	return fd;
}

static ssize_t emu_read(int fd, void *buf, size_t count)
{
	struct handle *h = &handles[fd];
	const struct fb_driver *d;
	struct node *n;
	struct fb_event *e;
	struct answer a;
	ssize_t r;

	e = begin(h, FB_READ, &n);
	if (!e)
		return -1;
	d = driver_of(n);
	e->count = count;
	if ((h->file.flags & O_ACCMODE) == O_WRONLY)
		return fail(e, EBADF);
	/* A scripted read replaces the driver's read completely, unlike write and ioctl, where a
	   successful answer still lets the driver run. */
	if (next_answer(n, FB_READ, &a)) {
		if (a.result < 0)
			return fail(e, a.err);
		/* With 6 scripted bytes and a count of 4 the caller gets 4. The other 2 are lost, as the
		   answer has already left the queue. */
		r = (ssize_t)(a.len < count ? a.len : count);
		if (kshim_copy_to_user(buf, a.data, (size_t)r))
			return fail(e, EFAULT);
	} else {
		r = d->read ? d->read(&n->dev, &h->file, buf, count) : -EINVAL;
		if (r < 0)
			return fail(e, (int)-r);
	}
	/* Copied back from the caller's buffer, which holds the delivered bytes whether the script or
	   the driver put them there. */
	keep(e, buf, (size_t)r, 1);
	e->result = r;
	return r;
}

static ssize_t emu_write(int fd, const void *buf, size_t count)
{
	struct handle *h = &handles[fd];
	const struct fb_driver *d;
	struct node *n;
	struct fb_event *e;
	struct answer a;
	size_t take = count;
	ssize_t r;

	e = begin(h, FB_WRITE, &n);
	if (!e)
		return -1;
	d = driver_of(n);
	e->count = count;
	/* Whether the bytes can be read at all is the driver's to say. */
	keep(e, buf, count, 1);
	if ((h->file.flags & O_ACCMODE) == O_RDONLY)
		return fail(e, EBADF);
	if (next_answer(n, FB_WRITE, &a)) {
		if (a.result < 0)
			return fail(e, a.err);
		/* A scripted short write shortens what the driver is given: for 10 bytes and an answer of
		   4, it sees the first 4. An answer of 10 or more changes nothing, and the driver's own
		   return value is the result either way. */
		if ((size_t)a.result < count)
			take = (size_t)a.result;
	}
	r = d->write ? d->write(&n->dev, &h->file, buf, take) : -EINVAL;
	if (r < 0)
		return fail(e, (int)-r);
	/* What the device shows does not depend on room in the call log. */
	n->shown_len = (size_t)r < SHOWN_BYTES ? (size_t)r : SHOWN_BYTES;
	kshim_copy_from_user(n->shown, buf, n->shown_len);
	e->result = r;
	return r;
}

static int emu_ioctl(int fd, unsigned long request, unsigned long arg)
{
	struct handle *h = &handles[fd];
	const struct fb_driver *d;
	struct node *n;
	struct fb_event *e;
	struct answer a;
	/* Linux packs the direction into the top two bits and the size into the 14 below. 0x40047801
	   has direction 1 and size 4, so in is 4 and out is 0; direction 2 fills out instead, and 3
	   fills both. */
	unsigned int dir = (unsigned int)(request >> 30) & 3;
	size_t size = (request >> 16) & 0x3fff;
	size_t in = (dir & 1) ? size : 0, out = (dir & 2) ? size : 0;
	int answered;
	long r;

	e = begin(h, FB_IOCTL, &n);
	if (!e)
		return -1;
	d = driver_of(n);
	e->request = request;
	e->arg = arg;
	/* A size set by the test comes first, then the driver's own, then the request bits. The test's
	   size also sets out to 0, so no scripted bytes are stored at the argument. */
	if (n->ioctl_size >= 0) {
		in = (size_t)n->ioctl_size;
		out = 0;
	} else if (d->ioctl_reads >= 0) {
		in = (size_t)d->ioctl_reads;
	}
	/* A driver that takes data reads the argument memory first. */
	if (in && keep(e, (const void *)arg, in, 1))
		return (int)fail(e, EFAULT);
	answered = next_answer(n, FB_IOCTL, &a);
	/* A scripted failure returns before the driver runs, so the driver's state stays as it was. */
	if (answered && a.result < 0)
		return (int)fail(e, a.err);
	/* Set just for the driver's run, so that fb_ioctl_store can add what it stores to this event.
	   The board lock, held throughout, makes one shared pointer enough. */
	ioctl_event = e;
	r = d->ioctl ? d->ioctl(&n->dev, &h->file, request, arg) : -ENOTTY;
	ioctl_event = NULL;
	if (answered) {
		/* The driver has run and may have changed its state, but the scripted result replaces its
		   own, even an error such as -ENOTTY. */
		r = a.result;
		if (out && a.len) {
			size_t len = a.len < out ? a.len : out;

			if (kshim_copy_to_user((void *)arg, a.data, len))
				return (int)fail(e, EFAULT);
			/* Replaces the input bytes kept above, so the event ends up showing what was stored at
			   the argument. */
			keep(e, a.data, len, 0);
		}
	} else if (r < 0) {
		return (int)fail(e, (int)-r);
	}
	e->result = r;
	return (int)r;
}

static int emu_close(int fd)
{
	struct handle *h = &handles[fd];
	struct node *n = h->node >= 0 ? &nodes[h->node] : NULL;
	struct fb_event *e = NULL;
	struct answer a;
	int r = 0, err = 0;

	/* No node means that a reset has already called release and cleared the log. All that is left
	   is to give the descriptor back. */
	if (n) {
		const struct fb_driver *d = driver_of(n);

		e = record(n, FB_CLOSE);
		if (next_answer(n, FB_CLOSE, &a) && a.result < 0) {
			r = -1;
			err = a.err;
		}
		/* Done for a scripted failure as well, because the descriptor goes away in either case. */
		n->open_count--;
		if (d->release)
			d->release(&n->dev, &h->file);
	}
	/* As in Linux, the descriptor is gone even when close fails. */
	__atomic_store_n(&emulated[fd], 0, __ATOMIC_RELEASE);
	/* Flag and handle are cleared before the real close. Once that frees the number, another
	   thread's open may get it at once and must not find it still marked as emulated. */
	memset(h, 0, sizeof(*h));
	real_close_fd(fd);
	if (e) {
		e->result = r;
		e->err = err;
	}
	/* Set at the end, after the real close, which could change errno itself. */
	if (r)
		errno = err;
	return r;
}

/* ---- what drivers call (driver.h) ---- */

int fb_copy_from_user(void *dst, const void *src, size_t n)
{
	/* The kshim call gives nonzero when it could not copy everything; drivers get that as -EFAULT. */
	return kshim_copy_from_user(dst, src, n) ? -EFAULT : 0;
}

int fb_copy_to_user(void *dst, const void *src, size_t n)
{
	return kshim_copy_to_user(dst, src, n) ? -EFAULT : 0;
}

int fb_ioctl_store(unsigned long arg, const void *src, size_t n)
{
	/* The copy to the caller comes first, so bytes that never arrived are not logged. */
	if (kshim_copy_to_user((void *)arg, src, n))
		return -EFAULT;
	if (ioctl_event)
		keep(ioctl_event, src, n, 0);
	return 0;
}

/* Gives a test direct access to a driver's state. When path names a node of drv the lock stays
   held, and the caller must end with fb_state_unlock; until then every emulated call waits. On an
   error the lock is already released and err is set: -ENOENT for no such node, -ENODEV for one
   with another driver. */
void *fb_state_lock(const char *path, const struct fb_driver *drv, int *err)
{
	struct node *n;

	pthread_mutex_lock(&lock);
	n = find(path);
	if (n && driver_of(n) == drv)
		return n->dev.state;
	*err = n ? -ENODEV : -ENOENT;
	pthread_mutex_unlock(&lock);
	return NULL;
}

void fb_state_unlock(void)
{
	pthread_mutex_unlock(&lock);
}

/* ---- the interposed entry points ---- */

#define OPEN_MODE(flags, mode)						\
	do {								\
		if ((flags) & O_CREAT ||				\
		    ((flags) & O_TMPFILE) == O_TMPFILE) {		\
			va_list ap;					\
			va_start(ap, flags);				\
			mode = va_arg(ap, mode_t);			\
			va_end(ap);					\
		}							\
	} while (0)

/* Returns 1 when the board handled the open, even if it failed and fd is -1, and 0 when libc
   should have it. Path test and open share one lock hold, so a node cannot be removed between
   them. */
static int routed_open(const char *path, int flags, int *fd)
{
	pthread_mutex_lock(&lock);
	if (!is_board_path(path)) {
		pthread_mutex_unlock(&lock);
		return 0;
	}
	*fd = emu_open(path, flags);
	/* Saved across the unlock so that the caller sees the errno of the open itself. */
	int saved = errno;
	pthread_mutex_unlock(&lock);
	errno = saved;
	return 1;
}

EXPORT int open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	/* The mode argument exists only with O_CREAT or O_TMPFILE, and reading it otherwise is
	   undefined. O_TMPFILE consists of several bits, including O_DIRECTORY, so the macro compares
	   all of them. */
	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(open, int (*)(const char *, int, ...));
	return real_open(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(open64, int (*)(const char *, int, ...));
	return real_open64(path, flags, mode);
}

/* The board handles absolute paths only, and for those openat ignores dirfd, so routed_open does
   not need it. A relative path goes to libc with its dirfd. */
EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(openat, int (*)(int, const char *, int, ...));
	return real_openat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(openat64, int (*)(int, const char *, int, ...));
	return real_openat64(dirfd, path, flags, mode);
}

/* The fortified forms (_FORTIFY_SOURCE) never take a mode. */
EXPORT int __open_2(const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__open_2, int (*)(const char *, int));
	return real___open_2(path, flags);
}

EXPORT int __open64_2(const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__open64_2, int (*)(const char *, int));
	return real___open64_2(path, flags);
}

EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__openat_2, int (*)(int, const char *, int));
	return real___openat_2(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__openat64_2, int (*)(int, const char *, int));
	return real___openat64_2(dirfd, path, flags);
}

/* Runs the call under the lock and returns its result from the enclosing function. The descriptor
   is tested again once the lock is held, because another thread may have closed it after the first
   test. In that case control falls through to the libc call. */
#define ROUTED(call)							\
	do {								\
		pthread_mutex_lock(&lock);				\
		if (is_emulated(fd)) {					\
			long r_ = (long)(call);				\
			int e_ = errno;					\
			pthread_mutex_unlock(&lock);			\
			errno = e_;					\
			return r_;					\
		}							\
		pthread_mutex_unlock(&lock);				\
	} while (0)

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
	/* This test without the lock keeps ordinary descriptors from ever waiting for the board. */
	if (is_emulated(fd))
		ROUTED(emu_read(fd, buf, count));
	REAL(read, ssize_t (*)(int, void *, size_t));
	return real_read(fd, buf, count);
}

void __chk_fail(void) __attribute__((noreturn));

EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	/* Goes through read() above, so a fortified caller reaches emulated nodes in the same way. */
	return read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
	if (is_emulated(fd))
		ROUTED(emu_write(fd, buf, count));
	REAL(write, ssize_t (*)(int, const void *, size_t));
	return real_write(fd, buf, count);
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
	unsigned long arg;
	va_list ap;

	va_start(ap, request);
	/* Read as unsigned long whatever the caller passed, which is wide enough for a pointer and is
	   handed on unchanged to driver or libc. */
	arg = va_arg(ap, unsigned long);
	va_end(ap);
	if (is_emulated(fd))
		ROUTED(emu_ioctl(fd, request, arg));
	REAL(ioctl, int (*)(int, unsigned long, ...));
	return real_ioctl(fd, request, arg);
}

EXPORT int close(int fd)
{
	if (is_emulated(fd))
		ROUTED(emu_close(fd));
	return real_close_fd(fd);
}

/* ---- the world ---- */

__attribute__((constructor)) static void boot(void)
{
	/* Before a JVM reserves its heap, where the block would sit. */
	kshim_map_gpio();
}

static void unload_module(void)
{
	if (kshim_module_loaded())
		kshim_module_unload();
}

/* Empties the board in a fixed order: drivers release their open files while the nodes still
   exist, then the module is unloaded, and then the tables are cleared. */
EXPORT void fb_reset(void)
{
	pthread_mutex_lock(&lock);
	for (int fd = 0; fd < MAX_FDS; fd++) {
		struct handle *h = &handles[fd];
		struct node *n;

		if (!emulated[fd] || h->node < 0)
			continue;
		/* A descriptor left open outlives its node. */
		n = &nodes[h->node];
		if (driver_of(n)->release)
			driver_of(n)->release(&n->dev, &h->file);
		/* The driver has let go of its private data, so the pointer must not survive. emulated[fd]
		   stays set: later calls on the descriptor still come here and get EIO until it is closed. */
		h->file.priv = NULL;
		h->node = -1;
	}
	unload_module();
	memset(nodes, 0, sizeof(nodes));
	/* Only the counters go back. Data pointers in events copied out earlier then refer to arena
	   space that new calls overwrite. */
	nevents = 0;
	arena_used = 0;
	log_full = 0;
	/* Covers the 1024 four-byte registers at offsets 0 to 4092. It follows the unload, so anything
	   the module leaves there is cleared as well. */
	for (unsigned int off = 0; off < 4096; off += 4)
		kshim_gpio_write(off, 0);
	kshim_log_clear();
	pthread_mutex_unlock(&lock);
}

/* The common part of the node declarations. It gives 0, -EINVAL for a path that is not absolute or
   too long, -ENODEV for an unknown driver, -EEXIST for a path in use, or -ENOSPC when all slots
   are taken. */
static int add(const char *path, unsigned int access, const char *driver,
	       unsigned int minor)
{
	unsigned int d = 0;
	int ret = -ENOSPC;

	/* path has 64 bytes, so 63 characters and the closing zero are the most that the strcpy below
	   can take. */
	if (!path || path[0] != '/' || strlen(path) >= sizeof(nodes[0].path))
		return -EINVAL;
	/* A NULL driver name matches nothing and so ends as -ENODEV. */
	while (d < sizeof(drivers) / sizeof(*drivers) &&
	       !(driver && strcmp(drivers[d]->name, driver) == 0))
		d++;
	if (d == sizeof(drivers) / sizeof(*drivers))
		return -ENODEV;
	pthread_mutex_lock(&lock);
	if (find(path)) {
		ret = -EEXIST;
	} else {
		for (int i = 0; i < MAX_NODES; i++) {
			struct node *n = &nodes[i];

			if (n->used)
				continue;
			memset(n, 0, sizeof(*n));
			n->used = 1;
			strcpy(n->path, path);
			n->access = access;
			n->driver = d;
			n->dev.minor = minor;
			n->ioctl_size = -1;
			/* Called last, so the driver's init finds the minor number set and the rest of its
			   device zeroed. */
			if (drivers[d]->init)
				drivers[d]->init(&n->dev);
			ret = 0;
			break;
		}
	}
	pthread_mutex_unlock(&lock);
	return ret;
}

EXPORT int fb_node(const char *path, unsigned int access)
{
	return add(path, access, "plain", 0);
}

EXPORT int fb_device_node(const char *path, const char *driver,
			  unsigned int access)
{
	return add(path, access, driver, 0);
}

EXPORT int fb_corelamp_node(const char *path, unsigned int minor)
{
	/* The node's mode lets the app open it either way. */
	return add(path, FB_RW, "corelamp", minor);
}

EXPORT int fb_remove(const char *path)
{
	struct node *n;
	int ret = -ENOENT;

	pthread_mutex_lock(&lock);
	n = find(path);
	/* The slot stays used until a reset, because handles and events refer to it by index.
	   Declaring the same path again takes a new slot, with an empty history and an open count of
	   0. */
	if (n) {
		/* Like unlinking a node: open descriptors keep working. */
		n->path[0] = '\0';
		ret = 0;
	}
	pthread_mutex_unlock(&lock);
	return ret;
}

EXPORT int fb_module_load(void)
{
	/* The lock keeps loading and unloading apart from driver calls, which run under it too. */
	pthread_mutex_lock(&lock);
	int r = kshim_module_load();
	pthread_mutex_unlock(&lock);
	return r;
}

EXPORT int fb_module_unload(void)
{
	pthread_mutex_lock(&lock);
	int r = kshim_module_unload();
	pthread_mutex_unlock(&lock);
	return r;
}

EXPORT uint32_t fb_gpio(unsigned int offset)
{
	return kshim_gpio_read(offset);
}

EXPORT void fb_set_gpio(unsigned int offset, uint32_t val)
{
	kshim_gpio_write(offset, val);
}

EXPORT const char *fb_klog(unsigned int i)
{
	return kshim_log_line(i);
}

EXPORT int fb_script(const char *path, enum fb_op op, long result, int err,
		     const void *data, size_t len)
{
	struct node *n;
	int ret = -ENOENT;

	/* Checked before the lock, as the answer's data array is fixed at ANSWER_BYTES. */
	if (len > ANSWER_BYTES)
		return -E2BIG;
	pthread_mutex_lock(&lock);
	n = find(path);
	if (n && n->nanswers == MAX_ANSWERS) {
		ret = -ENOSPC;
	} else if (n) {
		/* Appended at the end, which gives first in, first out for each op. The slot may hold an
		   older answer, so every field is set, and bytes beyond len are ignored. */
		struct answer *a = &n->answers[n->nanswers++];

		a->op = op;
		a->result = result;
		a->err = err;
		if (len)
			memcpy(a->data, data, len);
		a->len = len;
		ret = 0;
	}
	pthread_mutex_unlock(&lock);
	return ret;
}

EXPORT int fb_set_ioctl_size(const char *path, long size)
{
	struct node *n;
	int ret = -ENOENT;

	pthread_mutex_lock(&lock);
	n = find(path);
	if (n) {
		n->ioctl_size = size;
		ret = 0;
	}
	pthread_mutex_unlock(&lock);
	return ret;
}

EXPORT size_t fb_events(const char *path, struct fb_event *out, size_t max)
{
	struct node *n;
	size_t count = 0;

	pthread_mutex_lock(&lock);
	n = find(path);
	/* Walks the whole log to the end even when out is full, because the return value is the total.
	   Calling with max 0 therefore just counts, and an unknown path gives 0. */
	for (size_t i = 0; n && i < nevents; i++) {
		if (event_node[i] != n - nodes)
			continue;
		if (count < max)
			out[count] = events[i];
		count++;
	}
	pthread_mutex_unlock(&lock);
	return count;
}

EXPORT int fb_open_count(const char *path)
{
	struct node *n;
	/* -1 tells an undeclared path from a node that nobody has open. */
	int count = -1;

	pthread_mutex_lock(&lock);
	n = find(path);
	if (n)
		count = n->open_count;
	pthread_mutex_unlock(&lock);
	return count;
}

EXPORT size_t fb_shown(const char *path, void *out, size_t max)
{
	struct node *n;
	size_t len = 0;

	pthread_mutex_lock(&lock);
	n = find(path);
	if (n) {
		/* shown_len is the length of the last successful write, cut at SHOWN_BYTES, and max limits
		   it further. A failed write leaves the earlier bytes in place. */
		len = n->shown_len < max ? n->shown_len : max;
		memcpy(out, n->shown, len);
	}
	pthread_mutex_unlock(&lock);
	return len;
}

extern int fb_own_open(const char *, int, ...)
	__attribute__((alias("open"), visibility("hidden"), nonnull(1)));

EXPORT int fb_interposing(void)
{
	/* fb_own_open is a hidden alias, so it means the open defined here, while dlsym finds the one
	   the process as a whole uses. They differ when another library's open comes first in the
	   lookup order. */
	return dlsym(RTLD_DEFAULT, "open") == (void *)fb_own_open;
}
