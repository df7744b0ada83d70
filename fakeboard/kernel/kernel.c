/*
 * The kernel layer behind kshim.h: character-device registry, a small
 * VFS path for opening nodes, printk into a log, and user-memory fetches
 * that fault like the kernel's.
 */
#include "kshim.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* Plays the kernel's part for a driver in a user process. Loading runs the module's init call,
   which can enter its operations through register_chrdev. kshim_open looks a major up there and
   claims a file slot; reads, writes and ioctls then go through that file's operations until
   kshim_release gives the slot back. The registry, the log and the slots share kshim_lock, while
   copies of user memory have a lock of their own. */
extern int (*const kshim_initcall)(void);
extern void (*const kshim_exitcall)(void);

struct module __this_module;

/* Not recursive, so it is not held while driver code runs: a driver's open may itself call printk,
   which takes it. */
static pthread_mutex_t kshim_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- character devices ---- */

#define KSHIM_MAX_MAJOR 512

static struct {
	const char *name;
	const struct file_operations *fops;
} kshim_chrdevs[KSHIM_MAX_MAJOR];

/* Major 0 asks for a free one and returns it, so with 254 and 253 taken the answer is 252; a fixed
   major returns 0. The name is kept as a pointer, so the string must outlive the registration. */
int register_chrdev(unsigned int major, const char *name,
		    const struct file_operations *fops)
{
	int ret = 0;

	if (major >= KSHIM_MAX_MAJOR)
		return -EINVAL;
	pthread_mutex_lock(&kshim_lock);
	if (major == 0) {
		/* Dynamic majors come from 254 down, as in the kernel. */
		for (major = 254; major > 0 && kshim_chrdevs[major].fops;)
			major--;
		ret = major ? (int)major : -EBUSY;
	} else if (kshim_chrdevs[major].fops) {
		ret = -EBUSY;
	}
	if (ret >= 0) {
		kshim_chrdevs[major].name = name;
		kshim_chrdevs[major].fops = fops;
	}
	pthread_mutex_unlock(&kshim_lock);
	return ret;
}

/* A name that differs from the registered one leaves the entry alone. */
void unregister_chrdev(unsigned int major, const char *name)
{
	if (major >= KSHIM_MAX_MAJOR)
		return;
	pthread_mutex_lock(&kshim_lock);
	if (kshim_chrdevs[major].name &&
	    strcmp(kshim_chrdevs[major].name, name) == 0)
		memset(&kshim_chrdevs[major], 0, sizeof(kshim_chrdevs[major]));
	pthread_mutex_unlock(&kshim_lock);
}

/* ---- printk ---- */

#define KSHIM_LOG_LINES 64
#define KSHIM_LOG_WIDTH 256

static char kshim_log[KSHIM_LOG_LINES][KSHIM_LOG_WIDTH];
static unsigned int kshim_log_n;

/* Text past 255 characters is cut, yet the return value is the full length vsnprintf reports. Once
   64 entries are held, new ones are not stored, though they still reach stderr when FAKEBOARD_KLOG
   is set. */
int printk(const char *fmt, ...)
{
	char line[KSHIM_LOG_WIDTH];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	pthread_mutex_lock(&kshim_lock);
	if (kshim_log_n < KSHIM_LOG_LINES)
		memcpy(kshim_log[kshim_log_n++], line, sizeof(line));
	pthread_mutex_unlock(&kshim_lock);
	if (getenv("FAKEBOARD_KLOG"))
		fprintf(stderr, "kernel: %s", line);
	return n;
}

unsigned int kshim_log_count(void)
{
	return kshim_log_n;
}

const char *kshim_log_line(unsigned int i)
{
	return i < kshim_log_n ? kshim_log[i] : NULL;
}

void kshim_log_clear(void)
{
	pthread_mutex_lock(&kshim_lock);
	kshim_log_n = 0;
	pthread_mutex_unlock(&kshim_lock);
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

/* Returns 0 or -EFAULT without a count, and bytes moved before the fault stay in dst. When no
   write is short, 10000 bytes go in rounds of 4096, 4096 and 1808. */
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
		/* Each round starts with an empty pipe, so at most 4096 bytes fit without blocking. A
		   source that turns unreadable partway can give a short write; the loop goes on from there
		   and the unreadable part then faults. */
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

int kshim_copy_from_user(void *dst, const void *src, size_t n)
{
	return kshim_copy(dst, src, n);
}

int kshim_copy_to_user(void *dst, const void *src, size_t n)
{
	return kshim_copy(dst, src, n);
}

/* ---- the GPIO block ---- */

static volatile u32 *kshim_gpio;

void kshim_map_gpio(void)
{
	void *p;

	if (kshim_gpio)
		return;
	p = mmap((void *)KSHIM_GPIO_BLOCK, 4096, PROT_READ | PROT_WRITE,
		 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	if (p != (void *)KSHIM_GPIO_BLOCK) {
		fprintf(stderr, "kshim: cannot map the GPIO block at %#lx\n",
			KSHIM_GPIO_BLOCK);
		abort();
	}
	kshim_gpio = p;
}

u32 kshim_gpio_read(unsigned int offset)
{
	kshim_map_gpio();
	/* The offset counts bytes and the array 32-bit words, so offset 8 is word 2. It must stay
	   below 4096, the size of the mapping. */
	return kshim_gpio[offset / 4];
}

void kshim_gpio_write(unsigned int offset, u32 val)
{
	kshim_map_gpio();
	kshim_gpio[offset / 4] = val;
}

/* ---- module load and unload ---- */

static int kshim_loaded;

int kshim_module_load(void)
{
	int ret;

	/* The init call may touch registers at their fixed address, so the page has to be there first. */
	kshim_map_gpio();
	if (kshim_loaded)
		return -EEXIST;
	ret = kshim_initcall();
	if (ret == 0)
		kshim_loaded = 1;
	return ret;
}

int kshim_module_unload(void)
{
	if (!kshim_loaded)
		return -ENOENT;
	if (__atomic_load_n(&__this_module.refcount, __ATOMIC_SEQ_CST))
		return -EBUSY;
	kshim_exitcall();
	kshim_loaded = 0;
	return 0;
}

int kshim_module_loaded(void)
{
	return kshim_loaded;
}

/* ---- the VFS path ---- */

#define KSHIM_MAX_FILES 64

static struct file kshim_files[KSHIM_MAX_FILES];
static struct inode kshim_inodes[KSHIM_MAX_FILES];
static int kshim_file_used[KSHIM_MAX_FILES];

static void kshim_module_get(struct module *m, int d)
{
	if (m)
		__atomic_add_fetch(&m->refcount, d, __ATOMIC_SEQ_CST);
}

struct file *kshim_open(unsigned int major, unsigned int minor, int flags,
			int *err)
{
	const struct file_operations *fops = NULL;
	struct file *f = NULL;
	struct inode *inode;
	int i, ret;

	pthread_mutex_lock(&kshim_lock);
	if (major < KSHIM_MAX_MAJOR)
		fops = kshim_chrdevs[major].fops;
	for (i = 0; fops && i < KSHIM_MAX_FILES; i++) {
		if (!kshim_file_used[i]) {
			/* Claimed under the lock, so two openers cannot get the same slot; the file itself is
			   filled in after the unlock. */
			kshim_file_used[i] = 1;
			f = &kshim_files[i];
			break;
		}
	}
	if (f)
		kshim_module_get(fops->owner, 1);
	pthread_mutex_unlock(&kshim_lock);

	if (!fops) {
		*err = -ENXIO;	/* no driver behind this major */
		return NULL;
	}
	if (!f) {
		*err = -ENFILE;
		return NULL;
	}
	inode = &kshim_inodes[f - kshim_files];
	inode->i_rdev = makedev(major, minor);
	memset(f, 0, sizeof(*f));
	f->f_op = fops;
	f->f_flags = (unsigned int)flags;
	/* O_RDWR passes both tests and gets mode 3, O_RDONLY gets 1 and O_WRONLY 2. */
	if ((flags & O_ACCMODE) != O_WRONLY)
		f->f_mode |= FMODE_READ;
	if ((flags & O_ACCMODE) != O_RDONLY)
		f->f_mode |= FMODE_WRITE;

	/* The driver's open runs unlocked, so racing openers really race. */
	ret = fops->open ? fops->open(inode, f) : 0;
	/* A refused open is undone here, and the driver's release is not called for it. */
	if (ret) {
		kshim_module_get(fops->owner, -1);
		pthread_mutex_lock(&kshim_lock);
		kshim_file_used[f - kshim_files] = 0;
		pthread_mutex_unlock(&kshim_lock);
		*err = ret;
		return NULL;
	}
	*err = 0;
	return f;
}

/* A file not open for reading gives -EBADF even when the driver has no read. The position goes by
   pointer, so moving it is left to the driver. */
ssize_t kshim_read(struct file *f, void *buf, size_t n)
{
	if (!(f->f_mode & FMODE_READ))
		return -EBADF;
	if (!f->f_op->read)
		return -EINVAL;
	return f->f_op->read(f, buf, n, &f->f_pos);
}

ssize_t kshim_write(struct file *f, const void *buf, size_t n)
{
	if (!(f->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!f->f_op->write)
		return -EINVAL;
	return f->f_op->write(f, buf, n, &f->f_pos);
}

long kshim_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	if (!f->f_op->unlocked_ioctl)
		return -ENOTTY;
	return f->f_op->unlocked_ioctl(f, cmd, arg);
}

/* Takes a file from kshim_open, whose place in kshim_files finds its inode. The slot is freed
   last: sooner, another open could clear the file while the driver's release still used it. The
   result of that release is dropped. */
int kshim_release(struct file *f)
{
	const struct file_operations *fops = f->f_op;

	if (fops->release)
		fops->release(&kshim_inodes[f - kshim_files], f);
	kshim_module_get(fops->owner, -1);
	pthread_mutex_lock(&kshim_lock);
	kshim_file_used[f - kshim_files] = 0;
	pthread_mutex_unlock(&kshim_lock);
	return 0;
}
