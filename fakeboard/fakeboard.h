/*
 * The emulated board: stands in for the board's drivers behind their fixed
 * node paths, in tests and in the demo.  It is never shipped.
 *
 * Linked into a test binary, or preloaded (LD_PRELOAD) into any other
 * process, it takes over the calls on the board's nodes and hands every
 * other path and descriptor to libc: open (and its 64-bit, fortified and
 * openat forms), read, write, ioctl, close; dup, dup2, dup3, fcntl
 * (F_DUPFD, F_DUPFD_CLOEXEC, F_GETFL, F_SETFL), close_range, closefrom;
 * poll, ppoll, select, pselect; fstat, lseek; on the virtual board stat,
 * lstat and fstatat of a node's path (and their 64-bit forms); and fork.  A test declares
 * the world it needs, scripts the drivers' answers and reads back each
 * node's exact call sequence.
 *
 * One board, as one kernel: every process on it sees the same nodes,
 * drivers, open files, call log, module and GPIO block, and holds its own
 * descriptors.  A forked child is on its parent's board and holds what
 * its parent held.  A process started by exec attaches to the board that
 * FB_BOARD_ENV names: the first process without it makes a board.  Every
 * process on it holds a descriptor of the board, open across its exec,
 * and names itself there first (/proc/PID/fd/N, then up to three older
 * holders), so that its own exec and whatever it starts, however it
 * starts it, attach too, even where one holder has closed the descriptor
 * or ended.  A file named there instead that is empty becomes a fresh
 * board, for a harness that owns the board itself.
 * Descriptors that survive an exec stay emulated.  The descriptors of a
 * process that has ended close, as a kernel closes them at exit.
 */
#ifndef FAKEBOARD_H
#define FAKEBOARD_H

#include <stddef.h>
#include <stdint.h>

/* A call's operation (enum fb_op). */
#include "call.h"
/* What the drivers hold, as a test sets and reads it. */
#include "drivers/charpanel.h"
#include "drivers/magsense.h"
#include "drivers/plain.h"
/* The calls file, as a test attaches one (fb_calls_attach). */
#include "trace/calls_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access a node grants; a node with neither refuses opens with EACCES. */
enum { FB_R = 1, FB_W = 2, FB_RW = 3 };

/* One call as the driver saw it. */
struct fb_event {
	enum fb_op op;
	int64_t t_ns;		/* CLOCK_MONOTONIC */
	int flags;		/* open: the flags passed */
	unsigned long request;	/* ioctl: request number */
	unsigned long arg;	/* ioctl: the argument as passed */
	size_t count;		/* read/write: bytes asked for */
	long result;		/* what the caller got back */
	int err;		/* errno the caller got, when result < 0 */
	const uint8_t *data;	/* write: bytes taken; read: bytes returned; */
	size_t len;		/* ioctl: argument memory as read or stored
				 * (see fb_events) */
};

/* The environment variable naming the board's memory file. */
#define FB_BOARD_ENV "FAKEBOARD_BOARD"

/*
 * What the third argument register holds after every call the board
 * takes over (x86-64 and ARMv7): a variadic call right after one that
 * leaves its argument out passes this, not a lucky 0.
 */
#define FB_POISON ((unsigned long)0xFBADFBADFBADFBADULL)

/* An empty board: no nodes, module unloaded, logs and scripts cleared.
 * Every process on the board sees it emptied. */
void fb_reset(void);

/*
 * Declare a node served by a plain driver: reads deliver the node's
 * value, writes are taken whole, ioctls succeed.  Any path may be a node;
 * the board's own paths that are not declared are missing (ENOENT).
 */
int fb_node(const char *path, unsigned int access);
/*
 * Declare a node served by the named emulated driver: "plain" (as
 * fb_node), "corelamp" (minor 0), "charpanel" (the character LCD) or
 * "magsense" (the compass sensor);
 * -ENODEV for a name the board has no driver for.
 */
int fb_device_node(const char *path, const char *driver,
		   unsigned int access);
/* Declare a character node 247:minor served by the corelamp module. */
int fb_corelamp_node(const char *path, unsigned int minor);
int fb_remove(const char *path);

/* The corelamp module: load/unload give 0 or -errno, like insmod/rmmod. */
int fb_module_load(void);
int fb_module_unload(void);
/* A GPIO register by its offset in the block (0x244 = port data). */
uint32_t fb_gpio(unsigned int offset);
void fb_set_gpio(unsigned int offset, uint32_t val);
/* Kernel log lines, level prefix included; NULL past the end. */
const char *fb_klog(unsigned int i);

/*
 * The answer to the next call of op on this node, queued in order.
 * open/close/write/ioctl: result (>= 0) or -1 with err.  write: a result
 * below the count is a short write.  read: result -1 with err, or the
 * bytes to deliver (clipped to the count asked).  ioctl: bytes the driver
 * stores at the argument.  Open answers apply after the access check.
 */
int fb_script(const char *path, enum fb_op op, long result, int err,
	      const void *data, size_t len);
/* How many bytes at the argument the driver reads for every ioctl, for
 * the log and the trace alike; -1 (the default): as its driver says (the
 * sizes its decoder lists, its ioctl_reads), else as the request's size
 * and direction bits say. */
int fb_set_ioctl_size(const char *path, long size);

/*
 * The node's calls, oldest first, as far as the call log holds them: how
 * many there are, of which the first max are copied to out.  The log is
 * bounded, so that a program may run on the board for days: it holds the
 * board's newest FB_LOG_CALLS calls and the newest FB_LOG_BYTES of their
 * bytes (of one call's, the first FB_EVENT_BYTES), and drops the oldest
 * calls as new ones need room.  An event's data stays valid until
 * fb_reset() or until the log drops its call.
 */
#define FB_LOG_CALLS 16384
#define FB_LOG_BYTES (1 << 20)
#define FB_EVENT_BYTES 65536
size_t fb_events(const char *path, struct fb_event *out, size_t max);
/* How many of the node's calls the log has dropped since fb_reset(): a
 * test that reads a node's whole call sequence checks that it is 0. */
uint64_t fb_dropped(const char *path);
/* Open files of the node right now: a duplicate or a child's inherited
 * descriptor shares its file, which stays open until its last
 * descriptor closes. */
int fb_open_count(const char *path);
/* The bytes of the last write the driver took (what a display shows). */
size_t fb_shown(const char *path, void *out, size_t max);

/* Nonzero when the libc entry points really are taken over here. */
int fb_interposing(void);

#ifdef __cplusplus
}
#endif

#endif
