/*
 * The seam between the emulated board's core and its drivers.
 *
 * The core (core/) keeps, behind libc's entry points (entry/), the
 * descriptor table, the call log and the scripted answers.  Each emulated
 * driver is one file under drivers/ that fills in one operations table,
 * in the spirit of the kernel's file_operations.
 *
 * What the core does around every call, the same for every driver:
 * - logs it: operation, open flags, request and argument, count, result,
 *   errno and time;
 * - checks the node's access on open, and the descriptor's mode on read
 *   (EBADF on a write-only one) and write (EBADF on a read-only one);
 * - keeps the bytes a write hands over and, before an ioctl, the bytes at
 *   its argument that the driver reads (fb_ioctl_arg, decoder.h),
 *   whatever the driver then does; after a read, the bytes it delivered.
 *   The caller's memory is read once: the driver's copies of those bytes,
 *   the log and the trace all read what the core fetched;
 * - applies a scripted answer: a failure (result < 0) fails the call
 *   before the driver sees it; a success lets an open, ioctl or close
 *   run the driver (an ioctl then gives the scripted result and stores
 *   the scripted bytes), hands a write's driver only the scripted count
 *   of bytes, and delivers a read's scripted bytes in place of the
 *   driver's;
 * - with a calls file attached (trace/calls_file.h), writes the call
 *   decoded as the driver's description (struct fb_decoder, decoder.h)
 *   says;
 * - answers a wait (poll, select) from the driver's poll, with a queued
 *   read answer counting as readable; fstat from the node (a character
 *   device, its major and minor); lseek as the kernel's default seek;
 * - answers what a kernel's file layer answers before any driver runs:
 *   open flags a device refuses, access mode 3 (ioctls only), O_PATH
 *   (the driver never sees it), a transfer's range beyond user memory
 *   (EFAULT), the generic ioctls (FIONBIO, FIOASYNC, FIOCLEX, FIONCLEX,
 *   FIOQSIZE, FIGETBSZ), F_GETFL with the kernel's large-file flag and
 *   F_SETFL's refusal of O_DIRECT.
 *
 * What a driver keeps to:
 * - Every operation runs under the board's one lock: no locks of its own,
 *   no blocking, no calls back into the board.
 * - Results are a count (or 0) or minus an errno, as in the kernel.
 * - The caller's memory is reached only through the copy helpers below,
 *   which give -EFAULT instead of crashing on a bad buffer; an ioctl's
 *   argument is stored at through fb_ioctl_store.
 * - A node's state is plain fixed data in dev->state, all zero before
 *   init runs; one open file's own state is the number in file->priv.
 *   Both lie in board memory, which every process on the board shares
 *   and maps where it likes: no pointers in either.
 * - An open file is shared by every descriptor that refers to it (dup,
 *   fork), as with a kernel's file: open runs once for it, release once
 *   its last descriptor is gone, in whichever process that happens.
 * - A NULL operation acts as the kernel's default: open and release
 *   succeed, read and write give -EINVAL, ioctl gives -ENOTTY, poll says
 *   ready for reading and writing.
 *
 * Adding a driver: one file drivers/<name>.c that includes this header
 * and its own, and defines its table with FB_DRIVER(fb_<name>_driver),
 * with the description of its calls (struct fb_decoder) for the trace;
 * the board learns it from there (drivers/registry.c).  Its nodes are
 * then declared with fb_device_node(path, "<name>", access); board-side
 * functions that look at its state use fb_state_lock / fb_state_unlock
 * and are declared in its own header, drivers/<name>.h, which
 * fakeboard.h includes.
 *
 * The drivers build for a kernel too (kmod/): this header gives them the
 * kernel's headers there and the C library's here, so that a driver
 * includes nothing else.
 */
#ifndef FAKEBOARD_DRIVER_H
#define FAKEBOARD_DRIVER_H

#ifdef __KERNEL__
#include <linux/errno.h>
#include <linux/poll.h>
#include <linux/stddef.h>
#include <linux/string.h>
#include <linux/types.h>
#else
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#endif

#include "decoder.h"
#include "export.h"

#define FB_STATE_BYTES 512

/* A node as its driver sees it. */
struct fb_dev {
	unsigned int minor;		/* as the node was declared */
	unsigned char state[FB_STATE_BYTES] __attribute__((aligned(8)));
};

/* One open file as its driver sees it. */
struct fb_file {
	int flags;			/* as opened */
	long priv;
};

/* Bytes at an ioctl's argument as the request's size and direction say. */
#define FB_IOCTL_DECODE (-1)

struct fb_driver {
	const char *name;
	/* The major number of its nodes; 0: one from the kernel's dynamic
	 * range for each node. */
	unsigned int major;
	/* Bytes at every ioctl's argument the driver reads, or
	 * FB_IOCTL_DECODE; a node can override it (fb_set_ioctl_size). */
	long ioctl_reads;
	void (*init)(struct fb_dev *dev);
	int (*open)(struct fb_dev *dev, struct fb_file *file);
	ssize_t (*read)(struct fb_dev *dev, struct fb_file *file, void *buf,
			size_t count);
	ssize_t (*write)(struct fb_dev *dev, struct fb_file *file,
			 const void *buf, size_t count);
	long (*ioctl)(struct fb_dev *dev, struct fb_file *file,
		      unsigned long request, unsigned long arg);
	/* POLLIN and friends: what a read or write would do now without
	 * blocking. */
	unsigned int (*poll)(struct fb_dev *dev, struct fb_file *file);
	void (*release)(struct fb_dev *dev, struct fb_file *file);
	/* How its calls are shown; NULL: as bytes and numbers. */
	const struct fb_decoder *decoder;
};

/*
 * Defines a driver's table, as FB_DRIVER(fb_<name>_driver) = { ... };
 * and registers it with the emulated board: a pointer to it in the
 * section fb_drivers, which the registry reads.  A kernel build serves
 * its own nodes (kmod/) and registers nothing.
 */
#ifdef __KERNEL__
#define FB_DRIVER(drv)							\
	extern const struct fb_driver drv;				\
	const struct fb_driver drv
#else
#define FB_DRIVER(drv)							\
	extern const struct fb_driver drv;				\
	static const struct fb_driver *const drv##_registered		\
		__attribute__((used, section("fb_drivers"))) = &drv;	\
	const struct fb_driver drv
#endif

/* The caller's memory: 0, or -EFAULT where it cannot be reached. */
int fb_copy_from_user(void *dst, const void *src, size_t n);
int fb_copy_to_user(void *dst, const void *src, size_t n);
/* Stores at an ioctl's argument; the bytes are kept in the call's log. */
int fb_ioctl_store(unsigned long arg, const void *src, size_t n);

/*
 * The state of the node at path that drv serves, with the board locked
 * until fb_state_unlock(); NULL (board unlocked) with *err -ENOENT when
 * there is no such node, -ENODEV when another driver serves it.
 */
void *fb_state_lock(const char *path, const struct fb_driver *drv, int *err);
void fb_state_unlock(void);

#endif
