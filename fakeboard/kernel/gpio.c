/*
 * The kernel layer behind kshim.h: character-device registry, a small
 * VFS path for opening nodes, printk into a log, and user-memory fetches
 * that fault like the kernel's.
 */
#include "kshim.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

extern int (*const kshim_initcall)(void);
extern void (*const kshim_exitcall)(void);

struct module __this_module;

/* Each process's own state until it attaches to shared state. */
static struct kshim_state kshim_own = { .lock = PTHREAD_MUTEX_INITIALIZER };
static struct kshim_state *ks = &kshim_own;

int kshim_mutex_init_shared(pthread_mutex_t *m)
{
	pthread_mutexattr_t a;
	int ret;

	pthread_mutexattr_init(&a);
	pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
	pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
	ret = pthread_mutex_init(m, &a);
	if (ret == ENOTSUP) {
		/* A libc without robust locks: shared all the same. */
		pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_STALLED);
		ret = pthread_mutex_init(m, &a);
	}
	pthread_mutexattr_destroy(&a);
	return ret;
}

int kshim_task_alive(pid_t tid)
{
	char path[32], buf[128];
	const char *state;
	long n;
	int fd;

	if (kill(tid, 0) && errno == ESRCH)
		return 0;
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)tid);
	fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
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

/*
 * The kernel ends a dead thread's hold on a robust lock from the list
 * each thread hands it.  qemu-user takes no such list (it lies in the
 * guest's memory), so there a process killed inside the lock would keep
 * it for good and every other process on the board would wait forever.
 * With NO_ROBUST_LIST_ENV set (by a test) each thread that takes the lock
 * withdraws its list from the kernel, so that the waiters' own watch
 * below is what ends a dead hold here too, as under qemu-user.
 */
#define NO_ROBUST_LIST_ENV "FAKEBOARD_NO_ROBUST_LIST"

static void robust_list_withdraw(void)
{
	static __thread pid_t withdrawn;	/* the thread that did */
	int saved = errno;
	pid_t tid = (pid_t)syscall(SYS_gettid);

	/* A forked child's thread is another one, its list handed anew. */
	if (withdrawn == tid)
		return;
	syscall(SYS_set_robust_list, NULL, sizeof(struct robust_list_head));
	withdrawn = tid;
	errno = saved;
}

static int kernel_ends_dead_holds(void)
{
	/* 0: not asked yet, 1: it does, -1: it does not, -2: told not to */
	static int known;
	int k = __atomic_load_n(&known, __ATOMIC_RELAXED);

	if (!k) {
		void *head;
		size_t len;

		if (getenv(NO_ROBUST_LIST_ENV))
			k = -2;
		else
			k = syscall(SYS_get_robust_list, 0, &head, &len) &&
					errno == ENOSYS ? -1 : 1;
		__atomic_store_n(&known, k, __ATOMIC_RELAXED);
	}
	if (k == -2)
		robust_list_withdraw();
	return k > 0;
}

/* How often a waiter looks at the holder where the kernel does not. */
#define HOLDER_CHECK_NS 10000000L

/*
 * The lock's word names its holder's thread, as the robust-lock protocol
 * has it: a holder that has ended is marked dead there, as the kernel
 * marks it at the thread's exit, and the next lock takes it over.
 */
static void holder_check(pthread_mutex_t *m)
{
	int *word = &m->__data.__lock;
	int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
	pid_t tid = seen & FUTEX_TID_MASK;

	if (!tid || (seen & FUTEX_OWNER_DIED) || kshim_task_alive(tid))
		return;
	__atomic_compare_exchange_n(word, &seen,
				    (seen & FUTEX_WAITERS) | FUTEX_OWNER_DIED,
				    0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static int lock_watching_holder(pthread_mutex_t *m)
{
	for (;;) {
		struct timespec until;
		int ret;

		clock_gettime(CLOCK_REALTIME, &until);
		until.tv_nsec += HOLDER_CHECK_NS;
		if (until.tv_nsec >= 1000000000L) {
			until.tv_sec++;
			until.tv_nsec -= 1000000000L;
		}
		ret = pthread_mutex_timedlock(m, &until);
		if (ret != ETIMEDOUT)
			return ret;
		holder_check(m);
	}
}

int kshim_mutex_lock(pthread_mutex_t *m)
{
	int ret = kernel_ends_dead_holds() ? pthread_mutex_lock(m) :
					      lock_watching_holder(m);

	/* A holder died inside: every change is one short step, so the
	 * state is still whole enough to go on with. */
	if (ret == EOWNERDEAD)
		ret = pthread_mutex_consistent(m);
	if (ret) {
		fprintf(stderr, "kshim: lock: %s\n", strerror(ret));
		abort();
	}
	return 0;
}

static void lock(void)
{
	kshim_mutex_lock(&ks->lock);
}

static void unlock(void)
{
	pthread_mutex_unlock(&ks->lock);
}

void kshim_attach(struct kshim_state *s, int fresh)
{
	if (fresh) {
		memset(s, 0, sizeof(*s));
		if (kshim_mutex_init_shared(&s->lock)) {
			fprintf(stderr, "kshim: cannot set up a shared lock\n");
			abort();
		}
	}
	ks = s;
}

/* ---- character devices ---- */

/* A table's place relative to the layer's own code: the same in every
 * process that runs this build, wherever it is loaded. */
static long fops_place(const struct file_operations *fops)
{
	return (long)((uintptr_t)fops - (uintptr_t)&__this_module);
}

static const struct file_operations *fops_at(unsigned int major)
{
	if (major >= KSHIM_MAX_MAJOR || !ks->chrdevs[major].used)
		return NULL;
	return (const struct file_operations *)((uintptr_t)&__this_module +
						(uintptr_t)ks->chrdevs[major].fops);
}

int register_chrdev(unsigned int major, const char *name,
		    const struct file_operations *fops)
{
	int ret = 0;

	if (major >= KSHIM_MAX_MAJOR)
		return -EINVAL;
	lock();
	if (major == 0) {
		/* Dynamic majors come from 254 down, as in the kernel. */
		for (major = 254; major > 0 && ks->chrdevs[major].used;)
			major--;
		ret = major ? (int)major : -EBUSY;
	} else if (ks->chrdevs[major].used) {
		ret = -EBUSY;
	}
	if (ret >= 0) {
		snprintf(ks->chrdevs[major].name,
			 sizeof(ks->chrdevs[major].name), "%s", name);
		ks->chrdevs[major].fops = fops_place(fops);
		ks->chrdevs[major].used = 1;
	}
	unlock();
	return ret;
}

void unregister_chrdev(unsigned int major, const char *name)
{
	if (major >= KSHIM_MAX_MAJOR)
		return;
	lock();
	if (ks->chrdevs[major].used &&
	    strcmp(ks->chrdevs[major].name, name) == 0)
		memset(&ks->chrdevs[major], 0, sizeof(ks->chrdevs[major]));
	unlock();
}

int kshim_chrdev_name(unsigned int major, char *name, size_t size)
{
	int used;

	if (major >= KSHIM_MAX_MAJOR)
		return 0;
	lock();
	used = ks->chrdevs[major].used;
	if (used)
		snprintf(name, size, "%s", ks->chrdevs[major].name);
	unlock();
	return used;
}

/* ---- printk ---- */

int printk(const char *fmt, ...)
{
	char line[KSHIM_LOG_WIDTH];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	lock();
	if (ks->log_n < KSHIM_LOG_LINES)
		memcpy(ks->log[ks->log_n++], line, sizeof(line));
	unlock();
	if (getenv("FAKEBOARD_KLOG"))
		fprintf(stderr, "kernel: %s", line);
	return n;
}

unsigned int kshim_log_count(void)
{
	return ks->log_n;
}

const char *kshim_log_line(unsigned int i)
{
	return i < ks->log_n ? ks->log[i] : NULL;
}

void kshim_log_clear(void)
{
	lock();
	ks->log_n = 0;
	unlock();
}

/* ---- user memory ---- */

/*
 * The bytes go through a pipe: the host kernel (or the emulator) checks
 * both buffers and fails with EFAULT where a load or store would fault.
 * Raw system calls, so an interposed read() or write() never sees them.
 */
static int kshim_pipe[2] = { -1, -1 };
static pid_t kshim_pipe_pid;
static pthread_mutex_t kshim_pipe_lock = PTHREAD_MUTEX_INITIALIZER;

static int kshim_copy(void *dst, const void *src, size_t n)
{
	unsigned char *out = dst, drain[4096];
	const unsigned char *in = src;
	int ret = 0;

	pthread_mutex_lock(&kshim_pipe_lock);
	/* A forked child gets a pipe of its own: one killed in the middle of
	 * a copy must leave no bytes for another process to read. */
	if (kshim_pipe[0] >= 0 && kshim_pipe_pid != getpid()) {
		syscall(SYS_close, kshim_pipe[0]);
		syscall(SYS_close, kshim_pipe[1]);
		kshim_pipe[0] = kshim_pipe[1] = -1;
	}
	if (kshim_pipe[0] < 0) {
		if (syscall(SYS_pipe2, kshim_pipe, O_CLOEXEC)) {
			perror("kshim: pipe");
			abort();
		}
		kshim_pipe_pid = getpid();
	}
	while (n > 0) {
		size_t chunk = n < sizeof(drain) ? n : sizeof(drain);
		long w = syscall(SYS_write, kshim_pipe[1], in, chunk);

		if (w <= 0) {
			ret = -EFAULT;
			break;
		}
		if (syscall(SYS_read, kshim_pipe[0], out, (size_t)w) != w) {
			/* The destination faulted: empty the pipe again. */
			if (syscall(SYS_read, kshim_pipe[0], drain, (size_t)w) != w)
				abort();
			ret = -EFAULT;
			break;
		}
		in += w;
		out += w;
		n -= (size_t)w;
	}
	pthread_mutex_unlock(&kshim_pipe_lock);
	return ret;
}

void kshim_forked_child(void)
{
	/* The parent's pipe is the parent's: bytes must not cross. */
	pthread_mutex_init(&kshim_pipe_lock, NULL);
	if (kshim_pipe[0] >= 0) {
		syscall(SYS_close, kshim_pipe[0]);
		syscall(SYS_close, kshim_pipe[1]);
		kshim_pipe[0] = kshim_pipe[1] = -1;
	}
}

/* Each thread's own: another thread's fetch is no business of its.  A
 * few bytes of the initial block, which even a library loaded late has
 * room for: no lookup at each copy. */
static __thread __attribute__((tls_model("initial-exec"))) struct {
	uintptr_t user;
	const unsigned char *copy;
	size_t len;
} kshim_fetch;

void kshim_fetched(const void *user, const void *copy, size_t len)
{
	kshim_fetch.user = (uintptr_t)user;
	kshim_fetch.copy = copy;
	kshim_fetch.len = copy ? len : 0;
}

/* Whether [at, at + n) lies in what the call fetched. */
static int kshim_fetched_holds(uintptr_t at, size_t n)
{
	return at >= kshim_fetch.user && n <= kshim_fetch.len &&
	       at - kshim_fetch.user <= kshim_fetch.len - n;
}

int kshim_copy_from_user(void *dst, const void *src, size_t n)
{
	uintptr_t at = (uintptr_t)src;

	if (n && kshim_fetch.len && kshim_fetched_holds(at, n)) {
		memcpy(dst, kshim_fetch.copy + (at - kshim_fetch.user), n);
		return 0;
	}
	return kshim_copy(dst, src, n);
}

int kshim_copy_to_user(void *dst, const void *src, size_t n)
{
	uintptr_t at = (uintptr_t)dst;

	/* What was fetched from there is no longer what the caller has. */
	if (n && kshim_fetch.len && at < kshim_fetch.user + kshim_fetch.len &&
	    kshim_fetch.user < at + n)
		kshim_fetch.len = 0;
	return kshim_copy(dst, src, n);
}

/* ---- the GPIO block ---- */

static volatile u32 *kshim_gpio;

static void map_gpio(int flags, int fd, long off)
{
	void *p;

	if (kshim_gpio)
		return;
	p = mmap((void *)KSHIM_GPIO_BLOCK, 4096, PROT_READ | PROT_WRITE,
		 flags | MAP_FIXED_NOREPLACE, fd, off);
	if (p != (void *)KSHIM_GPIO_BLOCK) {
		fprintf(stderr, "kshim: cannot map the GPIO block at %#lx\n",
			KSHIM_GPIO_BLOCK);
		abort();
	}
	kshim_gpio = p;
}

void kshim_map_gpio(void)
{
	map_gpio(MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void kshim_map_gpio_shared(int fd, long off)
{
	map_gpio(MAP_SHARED, fd, off);
}

u32 kshim_gpio_read(unsigned int offset)
{
	kshim_map_gpio();
	return kshim_gpio[offset / 4];
}

void kshim_gpio_write(unsigned int offset, u32 val)
{
	kshim_map_gpio();
	kshim_gpio[offset / 4] = val;
}

/* ---- module load and unload ---- */

int kshim_module_load(void)
{
	int ret;

	kshim_map_gpio();
	if (ks->loaded)
		return -EEXIST;
	ret = kshim_initcall();
	if (ret == 0)
		ks->loaded = 1;
	return ret;
}

int kshim_module_unload(void)
{
	if (!ks->loaded)
		return -ENOENT;
	if (__atomic_load_n(&ks->module_users, __ATOMIC_SEQ_CST))
		return -EBUSY;
	kshim_exitcall();
	ks->loaded = 0;
	return 0;
}

int kshim_module_loaded(void)
{
	return ks->loaded;
}

/* ---- the VFS path ---- */

static void module_get(const struct file_operations *fops, int d)
{
	if (fops->owner == THIS_MODULE)
		__atomic_add_fetch(&ks->module_users, d, __ATOMIC_SEQ_CST);
}

/* The file's operations, as this process sees them. */
static const struct file_operations *fops_of(struct file *f)
{
	f->f_op = fops_at(ks->file_major[f - ks->files]);
	return f->f_op;
}

struct file *kshim_open(unsigned int major, unsigned int minor, int flags,
			int *err)
{
	const struct file_operations *fops;
	struct file *f = NULL;
	struct inode *inode;
	int i, ret;

	lock();
	fops = fops_at(major);
	for (i = 0; fops && i < KSHIM_MAX_FILES; i++) {
		if (!ks->file_used[i]) {
			ks->file_used[i] = 1;
			ks->file_major[i] = major;
			f = &ks->files[i];
			break;
		}
	}
	if (f)
		module_get(fops, 1);
	unlock();

	if (!fops) {
		*err = -ENXIO;	/* no driver behind this major */
		return NULL;
	}
	if (!f) {
		*err = -ENFILE;
		return NULL;
	}
	inode = &ks->inodes[f - ks->files];
	inode->i_rdev = makedev(major, minor);
	memset(f, 0, sizeof(*f));
	f->f_op = fops;
	f->f_flags = (unsigned int)flags;
	if ((flags & O_ACCMODE) != O_WRONLY)
		f->f_mode |= FMODE_READ;
	if ((flags & O_ACCMODE) != O_RDONLY)
		f->f_mode |= FMODE_WRITE;

	/* The driver's open runs unlocked, so racing openers really race. */
	ret = fops->open ? fops->open(inode, f) : 0;
	if (ret) {
		module_get(fops, -1);
		lock();
		ks->file_used[f - ks->files] = 0;
		unlock();
		*err = ret;
		return NULL;
	}
	*err = 0;
	return f;
}

int kshim_file_id(const struct file *f)
{
	return (int)(f - ks->files);
}

struct file *kshim_file(int id)
{
	return &ks->files[id];
}

ssize_t kshim_read(struct file *f, void *buf, size_t n)
{
	const struct file_operations *fops = fops_of(f);

	if (!(f->f_mode & FMODE_READ))
		return -EBADF;
	if (!fops->read)
		return -EINVAL;
	return fops->read(f, buf, n, &f->f_pos);
}

ssize_t kshim_write(struct file *f, const void *buf, size_t n)
{
	const struct file_operations *fops = fops_of(f);

	if (!(f->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!fops->write)
		return -EINVAL;
	return fops->write(f, buf, n, &f->f_pos);
}

long kshim_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	const struct file_operations *fops = fops_of(f);

	if (!fops->unlocked_ioctl)
		return -ENOTTY;
	return fops->unlocked_ioctl(f, cmd, arg);
}

unsigned int kshim_poll(struct file *f)
{
	const struct file_operations *fops = fops_of(f);

	/* A driver without poll is always ready, as the kernel has it. */
	if (!fops->poll)
		return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
	return fops->poll(f, NULL);
}

int kshim_release(struct file *f)
{
	const struct file_operations *fops = fops_of(f);

	if (fops->release)
		fops->release(&ks->inodes[f - ks->files], f);
	module_get(fops, -1);
	lock();
	ks->file_used[f - ks->files] = 0;
	unlock();
	return 0;
}
