/*
 * The emulated board's core: board memory, this process's descriptor
 * table, the call log and the scripted answers.  The entry points
 * (calls.c) hand it every call on a board path or an emulated descriptor,
 * and it hands each to its node's driver (driver.h).
 *
 * One board is shared by every process on it, as a kernel is.  What a
 * kernel keeps (nodes and their drivers' state, open files and who holds
 * them, the call log, the kernel layer with the corelamp module's own
 * data, and the GPIO block) lies in board memory: one file of fixed
 * size, mapped shared, holding plain data without pointers.  A forked
 * child shares the mapping; a process started later attaches through
 * FAKEBOARD_BOARD (fakeboard.h).  Descriptors stay per process: each
 * keeps its own table of which of its descriptors are emulated and
 * which open file each refers to.  Nothing is allocated beyond that one
 * mapping, and everything stays valid while other threads (a JVM's) run
 * at exit.
 */
#define _GNU_SOURCE
#include "fakeboard.h"
#include "driver.h"
#include "kshim.h"
#include "core.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define EXPORT FB_EXPORT

#define MAX_NODES 32
#define MAX_FDS CORE_MAX_FDS	/* per process */
#define MAX_FILES 1024
#define MAX_HOLDERS 4096
#define MAX_PROCS 64
/* The call log keeps the newest calls and the newest bytes of them. */
#define MAX_EVENTS FB_LOG_CALLS
#define ARENA_BYTES FB_LOG_BYTES
#define MAX_ANSWERS 64
#define ANSWER_BYTES 64
#define SHOWN_BYTES 4096
#define PAGE 4096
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

/* The emulated drivers.  A node names its driver by its place here. */
extern const struct fb_driver fb_plain_driver, fb_corelamp_driver,
	fb_charpanel_driver, fb_magsense_driver;
static const struct fb_driver *const drivers[] = {
	&fb_plain_driver,
	&fb_corelamp_driver,
	&fb_charpanel_driver,
	&fb_magsense_driver,
};
#define NDRIVERS (sizeof(drivers) / sizeof(*drivers))

/* The board's own node paths: never handed to the host's /dev. */
static const char *const board_paths[] = {
	"/dev/corelamp", "/dev/buzzer", "/dev/togglebank", "/dev/segment",
	"/dev/boarddigit", "/dev/pixelgrid", "/dev/proximity",
	"/dev/charpanel", "/dev/magsense_sensor",
};

/* ---- board memory ---- */

struct answer {
	enum fb_op op;
	long result;
	int err;
	uint8_t data[ANSWER_BYTES];
	size_t len;
};

struct node {
	int used;
	char path[64];
	unsigned int access;
	unsigned int driver;	/* its place in drivers[] */
	unsigned int major;
	struct fb_dev dev;
	struct answer answers[MAX_ANSWERS];
	size_t nanswers;
	long ioctl_size;
	int open_count;
	uint8_t shown[SHOWN_BYTES];
	size_t shown_len;
	uint64_t dropped;	/* its calls the log no longer holds */
};

/* An open file: what open made, shared by every descriptor on it. */
struct ofile {
	int refs;		/* descriptors, in all processes; 0: free */
	int node;		/* -1: its node went away in a reset */
	int path_only;		/* O_PATH: the device was never opened */
	long long pos;
	unsigned int mode, major, minor, ino;	/* what fstat reports */
	struct fb_file file;
};

/* One process's descriptor on an open file. */
struct holder {
	pid_t pid;		/* 0: free */
	int fd;
	int file;
};

struct proc {
	pid_t pid;		/* 0: free */
	int holders;
};

/*
 * One call as logged: fb_event, with its bytes as a place in the arena,
 * counted in bytes ever placed there (at % ARENA_BYTES is where they lie).
 */
struct event {
	enum fb_op op;
	int node;
	int64_t t_ns;
	int flags;
	unsigned long request, arg;
	size_t count;
	long result;
	int err;
	uint64_t at;
	size_t len;
};

#define BOARD_MAGIC "fakebrd"
enum { BOARD_EMPTY, BOARD_SETTING_UP, BOARD_READY };

struct board {
	char magic[8];
	uint32_t layout;	/* sizeof(struct board): one build's board */
	uint32_t module_bytes;
	int ready;
	pthread_mutex_t lock;
	struct node nodes[MAX_NODES];
	struct ofile files[MAX_FILES];
	struct holder holders[MAX_HOLDERS];
	struct proc procs[MAX_PROCS];
	/* Rings: events by call number (first kept, next to come), and
	 * their bytes, each call's in one piece, older ones overwritten. */
	struct event events[MAX_EVENTS];
	uint64_t first_event, next_event;
	uint8_t arena[ARENA_BYTES];
	uint64_t arena_next;
	struct kshim_state kshim;
};

/*
 * The file: the board, then page-aligned the corelamp module's writable
 * data as it runs, the same as the module loads it, and the GPIO block.
 */
#define MODULE_OFFSET (((sizeof(struct board) + PAGE - 1) / PAGE) * PAGE)

/* The module's .data and .bss, on pages of their own (module-data.ld). */
extern char fb_module_data_start[], fb_module_data_end[];

/*
 * The module's pages whole, the padding between its variables included:
 * byte by byte and out of the address sanitizer's sight, since those
 * bytes belong to no variable it knows.
 */
__attribute__((no_sanitize_address))
static void copy_module_pages(void *dst, const void *src, size_t n)
{
	volatile uint8_t *d = dst;
	const volatile uint8_t *s = src;

	while (n--)
		*d++ = *s++;
}

static struct board *B;
static uint8_t *pristine;	/* the module's data as loaded */
static size_t module_bytes;

/* ---- this process's descriptors ---- */

static struct {
	int file;
	int holder;		/* a hint: checked before use */
} handles[MAX_FDS];
static int emulated[MAX_FDS];	/* read without the lock: atomics only */
/* The ioctl a driver is running: where fb_ioctl_store keeps its bytes. */
static struct event *ioctl_event;

/* ---- libc underneath ---- */

void *core_libc(const char *name)
{
	void *p = dlsym(RTLD_NEXT, name);

	if (!p) {
		fprintf(stderr, "fakeboard: no libc %s\n", name);
		abort();
	}
	return p;
}

static int real_open_null(int flags)
{
	REAL(open, int (*)(const char *, int, ...));
	return real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
}

static int real_close_fd(int fd)
{
	REAL(close, int (*)(int));
	return real_close(fd);
}

static __attribute__((noreturn, format(printf, 1, 2)))
void die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	fputs("fakeboard: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	abort();
}

/* ---- attaching ---- */

static void boot(void);
static pthread_once_t booted = PTHREAD_ONCE_INIT;

void core_boot(void)
{
	pthread_once(&booted, boot);
}

static void sweep(void);

void core_lock(void)
{
	core_boot();
	kshim_mutex_lock(&B->lock);
	sweep();
}

void core_unlock(void)
{
	pthread_mutex_unlock(&B->lock);
}

/* ---- helpers, all called with the lock held ---- */

int64_t core_now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int core_emulated(int fd)
{
	return fd >= 0 && fd < MAX_FDS &&
	       __atomic_load_n(&emulated[fd], __ATOMIC_ACQUIRE);
}

static struct node *find(const char *path)
{
	if (!path)
		return NULL;
	for (int i = 0; i < MAX_NODES; i++)
		if (B->nodes[i].used && strcmp(B->nodes[i].path, path) == 0)
			return &B->nodes[i];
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
	for (size_t i = 0; i < sizeof(board_paths) / sizeof(*board_paths); i++)
		if (strcmp(board_paths[i], path) == 0)
			return 1;
	return find(path) != NULL;
}

/* The oldest call leaves the log; its node counts it. */
static void log_drop_oldest(void)
{
	const struct event *e = &B->events[B->first_event % MAX_EVENTS];

	B->nodes[e->node].dropped++;
	B->first_event++;
}

static struct event *record(struct node *n, enum fb_op op)
{
	struct event *e;

	if (B->next_event - B->first_event == MAX_EVENTS)
		log_drop_oldest();
	e = &B->events[B->next_event++ % MAX_EVENTS];
	memset(e, 0, sizeof(*e));
	e->node = (int)(n - B->nodes);
	e->op = op;
	e->t_ns = core_now_ns();
	e->at = B->arena_next;
	return e;
}

/*
 * Keeps bytes with the newest event, the first FB_EVENT_BYTES of them;
 * older calls whose bytes they overwrite leave the log.  Bytes the
 * caller's memory cannot give are not kept, and -EFAULT says so.
 */
static int keep(struct event *e, const void *src, size_t len, int user)
{
	uint64_t at = B->arena_next;
	uint8_t *dst;

	if (len > FB_EVENT_BYTES)
		len = FB_EVENT_BYTES;
	/* In one piece: bytes that would cross the end start again at 0. */
	if (at % ARENA_BYTES + len > ARENA_BYTES)
		at += ARENA_BYTES - at % ARENA_BYTES;
	/* Calls are numbered in the order their bytes were placed. */
	while (B->first_event != B->next_event &&
	       B->events[B->first_event % MAX_EVENTS].at + ARENA_BYTES <
		       at + len)
		log_drop_oldest();
	dst = B->arena + at % ARENA_BYTES;
	if (user) {
		if (kshim_copy_from_user(dst, src, len))
			return -EFAULT;
	} else {
		memcpy(dst, src, len);
	}
	B->arena_next = at + len;
	e->at = at;
	e->len = len;
	return 0;
}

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

static int has_answer(const struct node *n, enum fb_op op)
{
	for (size_t i = 0; i < n->nanswers; i++)
		if (n->answers[i].op == op)
			return 1;
	return 0;
}

static long fail(struct event *e, int err)
{
	e->result = -1;
	e->err = err;
	errno = err;
	return -1;
}

/* ---- open files and who holds them ---- */

static struct proc *proc_of(pid_t pid, int create)
{
	struct proc *free_slot = NULL;

	for (int i = 0; i < MAX_PROCS; i++) {
		if (B->procs[i].pid == pid)
			return &B->procs[i];
		if (!B->procs[i].pid && !free_slot)
			free_slot = &B->procs[i];
	}
	if (!create)
		return NULL;
	if (!free_slot)
		die("more than %d processes hold descriptors", MAX_PROCS);
	free_slot->pid = pid;
	free_slot->holders = 0;
	return free_slot;
}

/* Descriptor fd of process pid now refers to the open file. */
static int add_holder(pid_t pid, int fd, int file)
{
	for (int h = 0; h < MAX_HOLDERS; h++) {
		struct holder *ho = &B->holders[h];

		if (ho->pid)
			continue;
		ho->pid = pid;
		ho->fd = fd;
		ho->file = file;
		proc_of(pid, 1)->holders++;
		B->files[file].refs++;
		return h;
	}
	die("more than %d descriptors on the board", MAX_HOLDERS);
}

/* This process's descriptor fd is emulated, on the open file. */
static void hold(int fd, int file)
{
	handles[fd].file = file;
	handles[fd].holder = add_holder(getpid(), fd, file);
	__atomic_store_n(&emulated[fd], 1, __ATOMIC_RELEASE);
}

static struct ofile *file_of(int fd)
{
	return &B->files[handles[fd].file];
}

static struct node *node_of(const struct ofile *f)
{
	return f->node >= 0 ? &B->nodes[f->node] : NULL;
}

/* The open file loses a descriptor; the driver lets go of it with its
 * last one, as a kernel calls release. */
static void drop(int file)
{
	struct ofile *f = &B->files[file];
	struct node *n = node_of(f);

	if (--f->refs > 0)
		return;
	if (n && !f->path_only) {
		n->open_count--;
		if (driver_of(n)->release)
			driver_of(n)->release(&n->dev, &f->file);
	}
	memset(f, 0, sizeof(*f));
}

/* A descriptor goes; logged when no close call of its own logs it. */
static void remove_holder(int h, int logged)
{
	struct holder *ho = &B->holders[h];
	struct proc *p = proc_of(ho->pid, 0);
	int file = ho->file;
	struct node *n = node_of(&B->files[file]);

	if (!logged && n && !B->files[file].path_only)
		record(n, FB_CLOSE);
	if (p && --p->holders == 0)
		p->pid = 0;
	memset(ho, 0, sizeof(*ho));
	drop(file);
}

static int holder_of(int fd)
{
	pid_t me = getpid();
	int h = handles[fd].holder;

	if (B->holders[h].pid == me && B->holders[h].fd == fd)
		return h;
	/* A forked child's descriptors were counted by its parent. */
	for (h = 0; h < MAX_HOLDERS; h++)
		if (B->holders[h].pid == me && B->holders[h].fd == fd)
			return h;
	die("descriptor %d has no open file", fd);
}

/* This process's emulated descriptor fd goes away. */
static void unhold(int fd, int logged)
{
	int h = holder_of(fd);

	__atomic_store_n(&emulated[fd], 0, __ATOMIC_RELEASE);
	remove_holder(h, logged);
}

static int raw_open(const char *path, int flags)
{
	return (int)syscall(SYS_openat, AT_FDCWD, path, flags);
}

/* A process that has ended holds nothing, waited for or not. */
static int alive(pid_t pid)
{
	char path[32], buf[128];
	const char *state;
	long n;
	int fd;

	if (kill(pid, 0) && errno == ESRCH)
		return 0;
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	fd = raw_open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 1;
	n = syscall(SYS_read, fd, buf, sizeof(buf) - 1);
	syscall(SYS_close, fd);
	if (n <= 0)
		return 1;
	buf[n] = '\0';
	state = strrchr(buf, ')');
	return !(state && state[1] && (state[2] == 'Z' || state[2] == 'X'));
}

/* The descriptors of ended processes close, as a kernel closes them at
 * exit. */
static void sweep(void)
{
	pid_t me = getpid();
	int saved = errno;

	for (int p = 0; p < MAX_PROCS; p++) {
		pid_t pid = B->procs[p].pid;

		if (!pid || pid == me || alive(pid))
			continue;
		for (int h = 0; h < MAX_HOLDERS; h++)
			if (B->holders[h].pid == pid)
				remove_holder(h, 0);
	}
	errno = saved;
}

/* ---- the emulated calls ---- */

/* The call's log entry, or NULL (EIO) when its node went in a reset. */
static struct event *begin(int fd, enum fb_op op, struct node **n)
{
	*n = node_of(file_of(fd));
	if (!*n) {
		errno = EIO;
		return NULL;
	}
	return record(*n, op);
}

static int free_file(void)
{
	for (int i = 0; i < MAX_FILES; i++)
		if (!B->files[i].refs)
			return i;
	return -1;
}

static unsigned int node_mode(const struct node *n)
{
	return ((n->access & FB_R) ? 0444 : 0) | ((n->access & FB_W) ? 0222 : 0);
}

static int can_read(int flags)
{
	return (flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR;
}

static int can_write(int flags)
{
	return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

/* A descriptor on the open file, which the caller fills in. */
static int new_file(int flags, int *file)
{
	int fd;

	*file = free_file();
	if (*file < 0) {
		errno = ENFILE;
		return -1;
	}
	fd = real_open_null(flags);
	if (fd >= MAX_FDS) {
		real_close_fd(fd);
		errno = EMFILE;
		return -1;
	}
	return fd;
}

/* An O_PATH open: the node is looked at, never opened, so the driver
 * sees nothing; no access is needed. */
static int path_open(struct node *n, int flags)
{
	int i, fd = new_file(flags & O_CLOEXEC, &i);

	if (fd < 0)
		return -1;
	B->files[i] = (struct ofile){
		.node = (int)(n - B->nodes),
		.path_only = 1,
		.mode = S_IFCHR | node_mode(n),
		.major = n->major,
		.minor = n->dev.minor,
		.ino = 1000 + (unsigned int)(n - B->nodes),
		.file = { .flags = flags & PATH_FLAGS },
	};
	hold(fd, i);
	return fd;
}

static int emu_open(const char *path, int flags)
{
	struct node *n = find(path);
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
		return path_open(n, flags);
	d = driver_of(n);
	e = record(n, FB_OPEN);
	e->flags = flags;
	/* What the kernel refuses before the driver sees the open. */
	if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return (int)fail(e, EEXIST);
	if (flags & O_DIRECTORY)
		return (int)fail(e, ENOTDIR);
	/* Access mode 3 checks both and grants neither: for ioctls. */
	need = (can_read(flags) || (flags & O_ACCMODE) == 3 ? FB_R : 0) |
	       (can_write(flags) || (flags & O_ACCMODE) == 3 ? FB_W : 0);
	if ((n->access & need) != need)
		return (int)fail(e, EACCES);
	if (next_answer(n, FB_OPEN, &a) && a.result < 0)
		return (int)fail(e, a.err);

	fd = new_file(flags, &i);
	if (fd < 0)
		return (int)fail(e, errno);
	r = d->open ? d->open(&n->dev, &file) : 0;
	if (r < 0) {
		real_close_fd(fd);
		return (int)fail(e, -r);
	}
	/* A device has no direct I/O: the kernel finds out once the driver
	 * has opened it, and lets it go again. */
	if (flags & O_DIRECT) {
		if (d->release)
			d->release(&n->dev, &file);
		real_close_fd(fd);
		fail(e, EINVAL);
		record(n, FB_CLOSE);
		errno = EINVAL;
		return -1;
	}
	B->files[i] = (struct ofile){
		.node = (int)(n - B->nodes),
		.mode = S_IFCHR | node_mode(n),
		.major = n->major,
		.minor = n->dev.minor,
		.ino = 1000 + (unsigned int)(n - B->nodes),
		.file = file,
	};
	hold(fd, i);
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

static ssize_t do_read(int fd, void *buf, size_t count)
{
	struct ofile *f = file_of(fd);
	const struct fb_driver *d;
	struct node *n;
	struct event *e;
	struct answer a;
	ssize_t r;

	if (f->path_only) {
		errno = EBADF;
		return -1;
	}
	e = begin(fd, FB_READ, &n);
	if (!e)
		return -1;
	d = driver_of(n);
	e->count = count;
	if (!can_read(f->file.flags))
		return fail(e, EBADF);
	if (!user_range(buf, count))
		return fail(e, EFAULT);
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (next_answer(n, FB_READ, &a)) {
		if (a.result < 0)
			return fail(e, a.err);
		r = (ssize_t)(a.len < count ? a.len : count);
		if (kshim_copy_to_user(buf, a.data, (size_t)r))
			return fail(e, EFAULT);
	} else {
		r = d->read ? d->read(&n->dev, &f->file, buf, count) : -EINVAL;
		if (r < 0)
			return fail(e, (int)-r);
	}
	keep(e, buf, (size_t)r, 1);
	e->result = r;
	return r;
}

static ssize_t do_write(int fd, const void *buf, size_t count)
{
	struct ofile *f = file_of(fd);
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
	e = begin(fd, FB_WRITE, &n);
	if (!e)
		return -1;
	d = driver_of(n);
	e->count = count;
	if (!can_write(f->file.flags))
		return fail(e, EBADF);
	if (!user_range(buf, count))
		return fail(e, EFAULT);
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	take = count;
	/* Whether the bytes can be read at all is the driver's to say. */
	keep(e, buf, count, 1);
	if (next_answer(n, FB_WRITE, &a)) {
		if (a.result < 0)
			return fail(e, a.err);
		if ((size_t)a.result < count)
			take = (size_t)a.result;
	}
	r = d->write ? d->write(&n->dev, &f->file, buf, take) : -EINVAL;
	if (r < 0)
		return fail(e, (int)-r);
	/* What the device shows does not depend on room in the call log. */
	n->shown_len = (size_t)r < SHOWN_BYTES ? (size_t)r : SHOWN_BYTES;
	kshim_copy_from_user(n->shown, buf, n->shown_len);
	e->result = r;
	return r;
}

/* An int at an ioctl's argument: 0, or -EFAULT. */
static int get_int(unsigned long arg, int *v)
{
	return kshim_copy_from_user(v, (const void *)arg, sizeof(*v)) ? -EFAULT
								       : 0;
}

/*
 * The ioctls the kernel's file layer answers itself for a device: 1 with
 * *r set, 0 for the driver's.  Not logged: no driver sees them.
 */
static int generic_ioctl(int fd, struct ofile *f, unsigned long request,
			 unsigned long arg, int *r)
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
		*r = get_int(arg, &v);
		if (!*r)
			f->file.flags = v ? f->file.flags | O_NONBLOCK
					  : f->file.flags & ~O_NONBLOCK;
		break;
	case FIOASYNC:
		/* No driver here takes asynchronous notice. */
		*r = get_int(arg, &v);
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

static int do_ioctl(int fd, unsigned long request, unsigned long arg)
{
	struct ofile *f = file_of(fd);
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
	if (generic_ioctl(fd, f, request, arg, &answered))
		return answered;
	e = begin(fd, FB_IOCTL, &n);
	if (!e)
		return -1;
	d = driver_of(n);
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
		keep(e, (const void *)arg, in, 1);
	answered = next_answer(n, FB_IOCTL, &a);
	if (answered && a.result < 0)
		return (int)fail(e, a.err);
	ioctl_event = e;
	r = d->ioctl ? d->ioctl(&n->dev, &f->file, request, arg) : -ENOTTY;
	ioctl_event = NULL;
	if (answered) {
		r = a.result;
		if (out && a.len) {
			size_t len = a.len < out ? a.len : out;

			if (kshim_copy_to_user((void *)arg, a.data, len))
				return (int)fail(e, EFAULT);
			keep(e, a.data, len, 0);
		}
	} else if (r < 0) {
		return (int)fail(e, (int)-r);
	}
	e->result = r;
	return (int)r;
}

static int do_close(int fd)
{
	struct node *n = node_of(file_of(fd));
	struct event *e = NULL;
	struct answer a;
	int r = 0, err = 0;

	if (n && !file_of(fd)->path_only) {
		e = record(n, FB_CLOSE);
		if (next_answer(n, FB_CLOSE, &a) && a.result < 0) {
			r = -1;
			err = a.err;
		}
	}
	/* As in Linux, the descriptor is gone even when close fails. */
	unhold(fd, 1);
	real_close_fd(fd);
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
	struct ofile *f = file_of(fd);
	struct node *n = node_of(f);
	const struct fb_driver *d;
	unsigned int mask;

	if (!n)
		return POLLERR;
	if (f->path_only)
		return POLLNVAL;
	d = driver_of(n);
	mask = d->poll ? d->poll(&n->dev, &f->file) : DEFAULT_POLLMASK;
	/* A scripted read answers at once. */
	if (has_answer(n, FB_READ))
		mask |= POLLIN | POLLRDNORM;
	return (short)(mask & ((unsigned short)events | POLLERR | POLLHUP));
}

/* The kernel's default seek for a device without one of its own: the
 * file's position moves, a device has size 0.  A position the caller's
 * type cannot hold is moved to all the same, and refused. */
long long core_lseek(int fd, long long off, int whence, size_t width)
{
	struct ofile *f = file_of(fd);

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

/* ---- the nodes by path, on the virtual board ---- */

static int keep_high(int fd);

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
static int board_major(unsigned int m, char *name, size_t size)
{
	int mine = 0;

	name[0] = '\0';
	for (int i = 0; i < MAX_NODES; i++) {
		const struct node *n = &B->nodes[i];

		if (!n->used || n->major != m)
			continue;
		if (!driver_of(n)->major) {
			snprintf(name, size, "%s", strrchr(n->path, '/') + 1);
			return 1;
		}
		mine = 1;
	}
	return kshim_chrdev_name(m, name, size) || mine;
}

/* The board's lines with majors from *next up to below, in order. */
static void board_majors(char *buf, size_t cap, size_t *len,
			 unsigned int *next, unsigned int below)
{
	char name[64];

	for (; *next < below && *next < KSHIM_MAX_MAJOR; (*next)++) {
		int n;

		if (!board_major(*next, name, sizeof(name)) || !name[0])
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
			board_majors(buf, cap, &len, &next, m);
			if (m < KSHIM_MAX_MAJOR && board_major(m, name, sizeof(name)))
				continue;
		} else if (in_chr) {
			board_majors(buf, cap, &len, &next, KSHIM_MAX_MAJOR);
			in_chr = 0;
		}
		n = snprintf(buf + len, cap - len, "%.*s", (int)(end - line), line);
		if (n > 0 && (size_t)n < cap - len)
			len += (size_t)n;
		in_chr |= strncmp(line, "Character devices:", 18) == 0;
	}
	if (in_chr)
		board_majors(buf, cap, &len, &next, KSHIM_MAX_MAJOR);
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
	fd = keep_high(fd);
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
static int devices_open(int flags)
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
	if (!is_board_path(path))
		return 0;
	n = find(path);
	if (!n) {
		errno = ENOENT;
		return -1;
	}
	*mode = S_IFCHR | node_mode(n);
	*major = n->major;
	*minor = n->dev.minor;
	*ino = 1000 + (unsigned int)(n - B->nodes);
	return 1;
}

/* ---- each call, then to the trace ---- */

/* The call just made on node n (NULL: a board path with no node), to the
 * trace with the description of the node's driver. */
static void traced(const struct node *n, const char *path,
		   struct trace_call *c)
{
	int saved = errno;

	c->err = c->result < 0 ? saved : 0;
	if (c->op == FB_IOCTL)
		c->size = n ? trace_ioctl_size(driver_of(n)->calls, c->request,
					       n->ioctl_size >= 0 ?
						       n->ioctl_size :
						       driver_of(n)->ioctl_reads) :
			      0;
	trace_write(path && *path ? path : "?", n ? driver_of(n)->calls : NULL,
		    c);
	errno = saved;
}

static struct node *node_at(int fd)
{
	return node_of(file_of(fd));
}

int core_open(const char *path, int flags, int *fd)
{
	struct trace_call c = { .op = FB_OPEN, .flags = flags };

	if (core_paths_shown() && path && strcmp(path, "/proc/devices") == 0) {
		*fd = devices_open(flags);
		return 1;
	}
	if (!is_board_path(path))
		return 0;
	*fd = emu_open(path, flags);
	if (trace_on()) {
		c.result = *fd;
		traced(find(path), path, &c);
	}
	return 1;
}

ssize_t core_read(int fd, void *buf, size_t count)
{
	struct trace_call c = { .op = FB_READ, .fd = fd, .count = count,
				.buf = buf };
	struct node *n = node_at(fd);

	c.result = do_read(fd, buf, count);
	if (trace_on())
		traced(n, n ? n->path : NULL, &c);
	return c.result;
}

ssize_t core_write(int fd, const void *buf, size_t count)
{
	struct trace_call c = { .op = FB_WRITE, .fd = fd, .count = count,
				.buf = buf };
	struct node *n = node_at(fd);

	c.result = do_write(fd, buf, count);
	if (trace_on())
		traced(n, n ? n->path : NULL, &c);
	return c.result;
}

int core_ioctl(int fd, unsigned long request, unsigned long arg)
{
	struct trace_call c = { .op = FB_IOCTL, .fd = fd, .request = request,
				.arg = arg };
	struct node *n = node_at(fd);

	c.result = do_ioctl(fd, request, arg);
	if (trace_on())
		traced(n, n ? n->path : NULL, &c);
	return (int)c.result;
}

int core_close(int fd)
{
	struct trace_call c = { .op = FB_CLOSE, .fd = fd };
	struct node *n = node_at(fd);

	c.result = do_close(fd);
	if (trace_on())
		traced(n, n ? n->path : NULL, &c);
	return (int)c.result;
}

int core_status(int fd, int set, int flags)
{
	struct ofile *f = file_of(fd);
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
	const struct ofile *f = file_of(fd);

	*mode = f->mode;
	*major = f->major;
	*minor = f->minor;
	*ino = f->ino;
}

int core_dup(int oldfd, int newfd)
{
	if (newfd < 0 || newfd >= MAX_FDS) {
		real_close_fd(newfd);
		errno = EMFILE;
		return -1;
	}
	hold(newfd, handles[oldfd].file);
	return 0;
}

void core_gone(int fd)
{
	unhold(fd, 0);
}

void core_forked(pid_t child)
{
	for (int fd = 0; fd < MAX_FDS; fd++)
		if (core_emulated(fd))
			add_holder(child, fd, handles[fd].file);
}

/* ---- what drivers call (driver.h) ---- */

int fb_copy_from_user(void *dst, const void *src, size_t n)
{
	return kshim_copy_from_user(dst, src, n) ? -EFAULT : 0;
}

int fb_copy_to_user(void *dst, const void *src, size_t n)
{
	return kshim_copy_to_user(dst, src, n) ? -EFAULT : 0;
}

int fb_ioctl_store(unsigned long arg, const void *src, size_t n)
{
	if (kshim_copy_to_user((void *)arg, src, n))
		return -EFAULT;
	if (ioctl_event)
		keep(ioctl_event, src, n, 0);
	return 0;
}

void *fb_state_lock(const char *path, const struct fb_driver *drv, int *err)
{
	struct node *n;

	core_lock();
	n = find(path);
	if (n && driver_of(n) == drv)
		return n->dev.state;
	*err = n ? -ENODEV : -ENOENT;
	core_unlock();
	return NULL;
}

void fb_state_unlock(void)
{
	core_unlock();
}

/* ---- the board's memory ---- */

static size_t board_bytes(void)
{
	return MODULE_OFFSET + 2 * module_bytes + PAGE;
}

static void set_up(void)
{
	memcpy(B->magic, BOARD_MAGIC, sizeof(B->magic));
	B->layout = sizeof(struct board);
	B->module_bytes = (uint32_t)module_bytes;
	if (kshim_mutex_init_shared(&B->lock))
		die("cannot set up the board's lock");
	kshim_attach(&B->kshim, 1);
	/* The module's data as this process loaded it: what every load of
	 * the module starts from. */
	copy_module_pages(pristine, fb_module_data_start, module_bytes);
	copy_module_pages((uint8_t *)B + MODULE_OFFSET, fb_module_data_start,
			  module_bytes);
}

/* Board memory of this build, set up by whoever came first. */
static void settle(const char *where)
{
	int state = BOARD_EMPTY;

	if (__atomic_compare_exchange_n(&B->ready, &state, BOARD_SETTING_UP,
					0, __ATOMIC_ACQ_REL,
					__ATOMIC_ACQUIRE)) {
		set_up();
		__atomic_store_n(&B->ready, BOARD_READY, __ATOMIC_RELEASE);
		return;
	}
	for (int i = 0; state != BOARD_READY; i++) {
		struct timespec ms = { 0, 1000000 };

		if (i == 10000)
			die("the board in %s is never set up", where);
		nanosleep(&ms, NULL);
		state = __atomic_load_n(&B->ready, __ATOMIC_ACQUIRE);
	}
	if (memcmp(B->magic, BOARD_MAGIC, sizeof(B->magic)) ||
	    B->layout != sizeof(struct board) ||
	    B->module_bytes != module_bytes)
		die("%s holds a board of another build", where);
	kshim_attach(&B->kshim, 0);
}

/* After exec: descriptors this process held before are its own again
 * where the kernel kept them; the others were closed by the exec. */
static void adopt(void)
{
	REAL(fstat, int (*)(int, struct stat *));
	struct stat null, st;
	pid_t me = getpid();

	if (stat("/dev/null", &null))
		return;
	kshim_mutex_lock(&B->lock);
	for (int h = 0; h < MAX_HOLDERS; h++) {
		int fd = B->holders[h].fd;

		if (B->holders[h].pid != me)
			continue;
		if (fd < MAX_FDS && real_fstat(fd, &st) == 0 &&
		    S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) {
			handles[fd].file = B->holders[h].file;
			handles[fd].holder = h;
			__atomic_store_n(&emulated[fd], 1, __ATOMIC_RELEASE);
		} else {
			remove_holder(h, 0);
		}
	}
	core_unlock();
}

/* The board's descriptor kept by this process: open across its own
 * exec and for whatever it starts, out of the way of tests that count on
 * low numbers. */
static int keep_high(int fd)
{
	int high = (int)syscall(SYS_fcntl, fd, F_DUPFD, 100);

	if (high < 0)
		return (int)syscall(SYS_fcntl, fd, F_SETFD, 0) ? -1 : fd;
	syscall(SYS_close, fd);
	return high;
}

/* Whether the descriptor named by link (/proc/.../fd/N) is a board. */
static int is_board_fd(const char *link)
{
	char target[64];
	ssize_t n = readlink(link, target, sizeof(target) - 1);

	if (n < 0)
		return 0;
	target[n] = '\0';
	return strncmp(target, "/memfd:fakeboard", 16) == 0;
}

/*
 * The board named as /proc/PID/fd/N: the descriptor N this process holds
 * when it is the same board (after its own exec, or inherited from the
 * process named, which may have gone since), else a new descriptor on
 * the named one; -1 when neither is there.
 */
static int reach(const char *where)
{
	struct stat mine, named;
	char self[64];
	int pid, fd, end = 0;

	if (sscanf(where, "/proc/%d/fd/%d%n", &pid, &fd, &end) != 2 ||
	    where[end] || fd < 0)
		return -1;
	snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
	if (fstat(fd, &mine) == 0 && is_board_fd(self)) {
		if (pid == (int)getpid())
			return fd;
		if (stat(where, &named) != 0 ||
		    (named.st_dev == mine.st_dev && named.st_ino == mine.st_ino))
			return fd;
	}
	if (pid == (int)getpid() || !is_board_fd(where))
		return -1;
	fd = raw_open(where, O_RDWR | O_CLOEXEC);
	return fd < 0 ? -1 : keep_high(fd);
}

/*
 * FAKEBOARD_BOARD: either a harness's own file, or the processes that
 * hold the board, newest first, as /proc/PID/fd/N separated by colons.
 * The newest may have closed its descriptor before an exec (a spawning
 * helper does); an older one may have ended.
 */
#define NAMES_KEPT 4

static int reach_any(const char *names)
{
	char one[64];

	while (*names) {
		size_t len = strcspn(names, ":");

		if (len < sizeof(one)) {
			memcpy(one, names, len);
			one[len] = '\0';
			int fd = reach(one);

			if (fd >= 0)
				return fd;
		}
		names += len;
		names += *names == ':';
	}
	return -1;
}

/* This process, then the older names of other processes. */
static void name_board(int fd, const char *before)
{
	char names[NAMES_KEPT * 40];
	int len, kept = 1;

	len = snprintf(names, sizeof(names), "/proc/%d/fd/%d", (int)getpid(),
		       fd);
	while (before && *before && kept < NAMES_KEPT) {
		size_t n = strcspn(before, ":");
		int pid = 0;

		if (sscanf(before, "/proc/%d/", &pid) == 1 &&
		    pid != (int)getpid() && len + 1 + n < sizeof(names)) {
			names[len++] = ':';
			memcpy(names + len, before, n);
			len += (int)n;
			names[len] = '\0';
			kept++;
		}
		before += n;
		before += *before == ':';
	}
	setenv(FB_BOARD_ENV, names, 1);
}

static void boot(void)
{
	const char *where = getenv(FB_BOARD_ENV);
	char before[NAMES_KEPT * 40 + 1] = "";
	struct stat st;
	uint8_t *mem;
	int fd, shared = 1;

	module_bytes = (size_t)(fb_module_data_end - fb_module_data_start);
	if (((uintptr_t)fb_module_data_start | module_bytes) % PAGE ||
	    sysconf(_SC_PAGESIZE) != PAGE)
		die("the module's data is not on pages of its own");
	if (where && *where && strncmp(where, "/proc/", 6) != 0) {
		/* A harness's own file stays named as it is. */
		shared = 0;
		fd = raw_open(where, O_RDWR | O_CLOEXEC);
		if (fd < 0)
			die("cannot attach to the board in %s: %s", where,
			    strerror(errno));
	} else if (where && *where) {
		snprintf(before, sizeof(before), "%s", where);
		fd = reach_any(where);
		if (fd < 0)
			die("cannot attach to the board in %s: no process on it holds it",
			    where);
	} else {
		/* A new board, for this process and whatever it starts. */
		fd = (int)syscall(SYS_memfd_create, "fakeboard", 0);
		if (fd < 0)
			die("no memory for the board: %s", strerror(errno));
		fd = keep_high(fd);
		if (fd < 0)
			die("cannot keep the board's descriptor: %s",
			    strerror(errno));
	}
	if (shared) {
		/* Held by this process while it lives, open across its exec
		 * and for its children, whoever made the board. */
		name_board(fd, before);
		where = getenv(FB_BOARD_ENV);
	}
	if (fstat(fd, &st))
		die("cannot look at the board in %s", where);
	if (st.st_size == 0 && ftruncate(fd, (off_t)board_bytes()))
		die("cannot size the board in %s", where);
	else if (st.st_size != 0 && (size_t)st.st_size != board_bytes())
		die("%s holds a board of another build", where);
	mem = mmap(NULL, board_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED,
		   fd, 0);
	if (mem == MAP_FAILED)
		die("cannot map the board in %s", where);
	B = (struct board *)mem;
	pristine = mem + MODULE_OFFSET + module_bytes;
	settle(where);
	/* The module's own data is the board's from here on. */
	if (module_bytes &&
	    mmap(fb_module_data_start, module_bytes, PROT_READ | PROT_WRITE,
		 MAP_SHARED | MAP_FIXED, fd, (off_t)MODULE_OFFSET) ==
		    MAP_FAILED)
		die("cannot map the module's data");
	kshim_map_gpio_shared(fd, (long)(MODULE_OFFSET + 2 * module_bytes));
	if (!shared)
		syscall(SYS_close, fd);
	adopt();
	trace_boot();
}

/* ---- the world ---- */

__attribute__((constructor)) static void boot_early(void)
{
	/* Before a JVM reserves its heap, where the GPIO block would sit,
	 * and before it reads the environment that its children get. */
	core_boot();
}

static void unload_module(void)
{
	if (kshim_module_loaded())
		kshim_module_unload();
}

EXPORT void fb_reset(void)
{
	core_lock();
	for (int i = 0; i < MAX_FILES; i++) {
		struct ofile *f = &B->files[i];
		struct node *n = node_of(f);

		if (!f->refs || !n)
			continue;
		/* A descriptor left open outlives its node. */
		if (!f->path_only && driver_of(n)->release)
			driver_of(n)->release(&n->dev, &f->file);
		f->file.priv = 0;
		f->node = -1;
	}
	unload_module();
	memset(B->nodes, 0, sizeof(B->nodes));
	B->first_event = B->next_event = 0;
	B->arena_next = 0;
	for (unsigned int off = 0; off < PAGE; off += 4)
		kshim_gpio_write(off, 0);
	kshim_log_clear();
	core_unlock();
}

/* A major for a node whose driver has none of its own: from the
 * kernel's dynamic range, 254 down, one no other node or driver has. */
static unsigned int free_major(void)
{
	for (unsigned int m = 254; m > 0; m--) {
		int taken = 0;

		for (size_t d = 0; d < NDRIVERS; d++)
			taken |= drivers[d]->major == m;
		for (int i = 0; i < MAX_NODES; i++)
			taken |= B->nodes[i].used && B->nodes[i].major == m;
		if (!taken)
			return m;
	}
	return 0;
}

static int add(const char *path, unsigned int access, const char *driver,
	       unsigned int minor)
{
	unsigned int d = 0;
	int ret = -ENOSPC;

	if (!path || path[0] != '/' || strlen(path) >= sizeof(B->nodes[0].path))
		return -EINVAL;
	while (d < NDRIVERS &&
	       !(driver && strcmp(drivers[d]->name, driver) == 0))
		d++;
	if (d == NDRIVERS)
		return -ENODEV;
	core_lock();
	if (find(path)) {
		ret = -EEXIST;
	} else {
		for (int i = 0; i < MAX_NODES; i++) {
			struct node *n = &B->nodes[i];

			if (n->used)
				continue;
			memset(n, 0, sizeof(*n));
			n->major = drivers[d]->major ? drivers[d]->major
						     : free_major();
			n->used = 1;
			strcpy(n->path, path);
			n->access = access;
			n->driver = d;
			n->dev.minor = minor;
			n->ioctl_size = -1;
			if (drivers[d]->init)
				drivers[d]->init(&n->dev);
			ret = 0;
			break;
		}
	}
	core_unlock();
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

	core_lock();
	n = find(path);
	if (n) {
		/* Like unlinking a node: open descriptors keep working. */
		n->path[0] = '\0';
		ret = 0;
	}
	core_unlock();
	return ret;
}

EXPORT int fb_module_load(void)
{
	int r = -EEXIST;

	core_lock();
	if (!kshim_module_loaded()) {
		/* A kernel loads a module's data afresh every time. */
		copy_module_pages(fb_module_data_start, pristine, module_bytes);
		r = kshim_module_load();
	}
	core_unlock();
	return r;
}

EXPORT int fb_module_unload(void)
{
	core_lock();
	int r = kshim_module_unload();
	core_unlock();
	return r;
}

EXPORT uint32_t fb_gpio(unsigned int offset)
{
	core_boot();
	return kshim_gpio_read(offset);
}

EXPORT void fb_set_gpio(unsigned int offset, uint32_t val)
{
	core_boot();
	kshim_gpio_write(offset, val);
}

EXPORT const char *fb_klog(unsigned int i)
{
	core_boot();
	return kshim_log_line(i);
}

EXPORT int fb_script(const char *path, enum fb_op op, long result, int err,
		     const void *data, size_t len)
{
	struct node *n;
	int ret = -ENOENT;

	if (len > ANSWER_BYTES)
		return -E2BIG;
	core_lock();
	n = find(path);
	if (n && n->nanswers == MAX_ANSWERS) {
		ret = -ENOSPC;
	} else if (n) {
		struct answer *a = &n->answers[n->nanswers++];

		a->op = op;
		a->result = result;
		a->err = err;
		if (len)
			memcpy(a->data, data, len);
		a->len = len;
		ret = 0;
	}
	core_unlock();
	return ret;
}

EXPORT int fb_set_ioctl_size(const char *path, long size)
{
	struct node *n;
	int ret = -ENOENT;

	core_lock();
	n = find(path);
	if (n) {
		n->ioctl_size = size;
		ret = 0;
	}
	core_unlock();
	return ret;
}

EXPORT size_t fb_events(const char *path, struct fb_event *out, size_t max)
{
	struct node *n;
	size_t count = 0;

	core_lock();
	n = find(path);
	for (uint64_t i = B->first_event; n && i < B->next_event; i++) {
		const struct event *e = &B->events[i % MAX_EVENTS];

		if (e->node != n - B->nodes)
			continue;
		if (count < max)
			out[count] = (struct fb_event){
				.op = e->op,
				.t_ns = e->t_ns,
				.flags = e->flags,
				.request = e->request,
				.arg = e->arg,
				.count = e->count,
				.result = e->result,
				.err = e->err,
				.data = e->len ? B->arena + e->at % ARENA_BYTES
					       : NULL,
				.len = e->len,
			};
		count++;
	}
	core_unlock();
	return count;
}

EXPORT uint64_t fb_dropped(const char *path)
{
	struct node *n;
	uint64_t dropped = 0;

	core_lock();
	n = find(path);
	if (n)
		dropped = n->dropped;
	core_unlock();
	return dropped;
}

EXPORT int fb_open_count(const char *path)
{
	struct node *n;
	int count = -1;

	core_lock();
	n = find(path);
	if (n)
		count = n->open_count;
	core_unlock();
	return count;
}

EXPORT size_t fb_shown(const char *path, void *out, size_t max)
{
	struct node *n;
	size_t len = 0;

	core_lock();
	n = find(path);
	if (n) {
		len = n->shown_len < max ? n->shown_len : max;
		memcpy(out, n->shown, len);
	}
	core_unlock();
	return len;
}
