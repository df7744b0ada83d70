/*
 * The kernel layer of the emulated board: just what the corelamp module
 * uses, so its source builds and runs unchanged in a user process.
 * Written from what the module expects of a kernel, not from one.
 */
#ifndef KSHIM_H
#define KSHIM_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint32_t u32;
typedef unsigned int fmode_t;

#define __user
#define __iomem
#define __init
#define __exit

/* The board kernel's two-digit level prefixes. */
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* atomic_t */
typedef struct { int counter; } atomic_t;
#define ATOMIC_INIT(i) { (i) }
static inline int atomic_read(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_cmpxchg(atomic_t *v, int old, int new_)
{
	__atomic_compare_exchange_n(&v->counter, &old, new_, 0,
				    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

/* Register access: plain 32-bit loads and stores. */
static inline u32 __raw_readl(const volatile void __iomem *addr)
{
	return *(const volatile u32 *)addr;
}
static inline void __raw_writel(u32 val, volatile void __iomem *addr)
{
	*(volatile u32 *)addr = val;
}

/* User memory: a fetch from an unreadable buffer faults with -EFAULT.
 * Bytes the call being made fetched already are fetched again from where
 * it keeps them (kshim_fetched). */
int kshim_copy_from_user(void *dst, const void *src, size_t n);
int kshim_copy_to_user(void *dst, const void *src, size_t n);
#define get_user(x, ptr)						\
	({								\
		unsigned long long __gu_v = 0;				\
		int __gu_e = kshim_copy_from_user(&__gu_v, (ptr),	\
						  sizeof(*(ptr)));	\
		(x) = (__typeof__(x))__gu_v;				\
		__gu_e;							\
	})

/* Modules: only the address matters; the count of users is kept with
 * the layer's state. */
struct module {
	int unused;
};
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

#define module_init(fn) int (*const kshim_initcall)(void) = fn
#define module_exit(fn) void (*const kshim_exitcall)(void) = fn
#define MODULE_LICENSE(s) const char kshim_modinfo_license[] = s
#define MODULE_DESCRIPTION(s) const char kshim_modinfo_description[] = s
#define MODULE_AUTHOR(s) const char kshim_modinfo_author[] = s

/* Files. */
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

struct inode {
	dev_t i_rdev;
};

struct file {
	const struct file_operations *f_op;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	void *private_data;
};

/* The kernel's member order, trimmed to what a small driver may set. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, void *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, void *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *);
	int (*release)(struct inode *, struct file *);
};

int register_chrdev(unsigned int major, const char *name,
		    const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);

/* ---- The harness side: what a test or the emulated board drives. ---- */

/*
 * The layer's state: plain data without pointers, so that it can live in
 * memory that several processes share (kshim_attach).  Without that, each
 * process has its own.  A struct file keeps the kernel's layout; its f_op
 * is set from the registry at every call, so a copy in shared memory
 * never hands one process's address to another.
 */
#define KSHIM_MAX_MAJOR 512
#define KSHIM_MAX_FILES 64
#define KSHIM_LOG_LINES 64
#define KSHIM_LOG_WIDTH 256

struct kshim_state {
	pthread_mutex_t lock;
	struct {
		char name[32];
		long fops;	/* the table's place relative to the layer */
		int used;
	} chrdevs[KSHIM_MAX_MAJOR];
	char log[KSHIM_LOG_LINES][KSHIM_LOG_WIDTH];
	unsigned int log_n;
	int loaded;
	int module_users;	/* open files of the module's devices */
	struct file files[KSHIM_MAX_FILES];
	struct inode inodes[KSHIM_MAX_FILES];
	unsigned int file_major[KSHIM_MAX_FILES];
	int file_used[KSHIM_MAX_FILES];
};

/*
 * The len bytes at user that the calling thread's call has fetched from
 * user memory already, kept at copy: until the call ends (NULL), a fetch
 * of them is served from there, so that each byte of a call is fetched
 * once; a store over them ends it.
 */
void kshim_fetched(const void *user, const void *copy, size_t len);

/* The kernel's monotonic clock (CLOCK_MONOTONIC), in nanoseconds. */
static inline int64_t kshim_now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Use s, which lives in shared memory, from now on; fresh: set it up. */
void kshim_attach(struct kshim_state *s, int fresh);
/* A lock that works across processes and survives a holder that died. */
int kshim_mutex_init_shared(pthread_mutex_t *m);
int kshim_mutex_lock(pthread_mutex_t *m);
/* Whether the process or thread tid has not ended (a zombie has). */
int kshim_task_alive(pid_t tid);
/* In a child after fork: its own channel for user-memory copies. */
void kshim_forked_child(void);

/* The GPIO block at the board kernel's fixed address, mapped on first use
 * (private to the process), or from offset off of the shared file fd. */
#define KSHIM_GPIO_BLOCK 0xF4500000UL
void kshim_map_gpio(void);
void kshim_map_gpio_shared(int fd, long off);
u32 kshim_gpio_read(unsigned int offset);
void kshim_gpio_write(unsigned int offset, u32 val);

/* The name major is registered under, as /proc/devices shows it: 1, or
 * 0 when no driver holds it. */
int kshim_chrdev_name(unsigned int major, char *name, size_t size);

/* insmod / rmmod of the one module linked in: 0 or -errno. */
int kshim_module_load(void);
int kshim_module_unload(void);
int kshim_module_loaded(void);

/* The VFS path of a character node; every call returns a result or -errno.
 * A file is also known by its number in the layer (kshim_file_id). */
struct file *kshim_open(unsigned int major, unsigned int minor, int flags,
			int *err);
int kshim_file_id(const struct file *f);
struct file *kshim_file(int id);
ssize_t kshim_read(struct file *f, void *buf, size_t n);
ssize_t kshim_write(struct file *f, const void *buf, size_t n);
long kshim_ioctl(struct file *f, unsigned int cmd, unsigned long arg);
/* What a wait sees: the driver's poll, or the kernel's default mask. */
unsigned int kshim_poll(struct file *f);
int kshim_release(struct file *f);

/* The kernel log, one entry per printk, level prefix included. */
unsigned int kshim_log_count(void);
const char *kshim_log_line(unsigned int i);
void kshim_log_clear(void);

#ifdef __cplusplus
}
#endif

#endif
