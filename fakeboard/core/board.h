/*
 * The board as the core's files share it: its layout in board memory and
 * the helpers one concern of the core lends the others.  Private to the
 * core; the entry points see core.h.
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
 *
 * Functions marked "locked" run with the board locked by the caller.
 */
#ifndef FAKEBOARD_CORE_BOARD_H
#define FAKEBOARD_CORE_BOARD_H

#include "fakeboard.h"
#include "driver.h"
#include "export.h"
#include "kshim.h"
#include "core.h"
#include "drivers/registry.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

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
	unsigned int driver;	/* its place in the registry */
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
	int procs_top;		/* slots at or beyond it never held one */
	/* Rings: events by call number (first kept, next to come), and
	 * their bytes, each call's in one piece, older ones overwritten. */
	struct event events[MAX_EVENTS];
	uint64_t first_event, next_event;
	uint8_t arena[ARENA_BYTES];
	uint64_t arena_next;
	struct kshim_state kshim;
};

extern struct board *board;

/* ---- libc underneath (libc.c) ---- */

__attribute__((noreturn, format(printf, 1, 2)))
void core_die(const char *fmt, ...);
/* open without the board, straight to the kernel. */
int sys_open(const char *path, int flags);
int libc_close(int fd);

/* ---- attaching (attach.c) ---- */
/* A descriptor moved out of the way of tests that count on low numbers,
 * open across exec: the new one, or -1. */
int fd_keep_high(int fd);
/* The module's data as a kernel loads it, afresh. */
void module_data_fresh(void);

/* ---- descriptors and processes (descriptors.c) ---- */

/* A stand-in descriptor for an open file, which the caller fills in:
 * the descriptor and *file, or -1 with errno. */
int fd_new(int flags, int *file);
/* This process's descriptor fd is emulated, on the open file (locked). */
void fd_hold(int fd, int file);
/* It goes away; logged when no close call of its own logs it. */
void fd_unhold(int fd, int logged);
struct ofile *fd_file(int fd);
/* NULL when the node went away in a reset. */
static inline struct node *file_node(const struct ofile *f)
{
	return f->node >= 0 ? &board->nodes[f->node] : NULL;
}
/* The descriptors of ended processes close (locked). */
void procs_sweep(void);
/* After exec: the descriptors this process held before and still has. */
void descriptors_adopt(void);

/* ---- the call log and scripted answers (log.c) ---- */

struct event *log_call(struct node *n, enum fb_op op);
/* Bytes kept with the newest call; user: from the caller's memory
 * (0, or -EFAULT: not kept). */
int log_keep(struct event *e, const void *src, size_t len, int user);
void log_clear(void);
int answer_take(struct node *n, enum fb_op op, struct answer *out);
int answer_queued(const struct node *n, enum fb_op op);

/* ---- the world (world.c) ---- */

struct node *node_find(const char *path);
static inline const struct fb_driver *node_driver(const struct node *n)
{
	return fb_driver_at(n->driver);
}
unsigned int node_mode(const struct node *n);
/* A board path: one of the board's own, declared or not, or a declared
 * node's. */
int path_is_boards_own(const char *path);
int path_is_board(const char *path);

/* ---- the nodes by path (paths.c) ---- */

/* An open of /proc/devices on the virtual board: a file of its own over
 * the board kernel's text as it is now. */
int devices_open(int flags);

/* ---- what the drivers call (driver_api.c) ---- */

/* The ioctl a driver is running: where fb_ioctl_store keeps its bytes. */
extern struct event *ioctl_running;

#endif
