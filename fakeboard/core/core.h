/*
 * The emulated board's core as its entry points (entry/) see it: the
 * board's lock, this process's descriptor table, and each emulated call.
 * Functions marked "locked" run with the board locked by the caller.
 */
#ifndef FAKEBOARD_CORE_H
#define FAKEBOARD_CORE_H

#include "call.h"

#include <stdint.h>
#include <sys/types.h>

/* libc's own function of that name; never returns NULL. */
void *core_libc(const char *name);
#define REAL(name, type)						\
	static __typeof__(type) real_##name;				\
	if (!real_##name)						\
		real_##name = (type)core_libc(#name)

/* Attached to board memory once per process; lock and unlock call it.
 * The lock nests: a thread that holds the board may take it again. */
void core_boot(void);
void core_lock(void);
void core_unlock(void);

/* Whether fd is one of this process's emulated descriptors; read
 * without the lock, so check it again once locked. */
int core_emulated(int fd);

/* open of c->path (locked): 1 with the record filled in (c->result the
 * descriptor, or -1 and errno set), 0 for a path the board does not own. */
int core_open(struct call_record *c);
/* A read, write, ioctl or close (c->op) on emulated c->fd (locked): the
 * record filled in, errno set where it fails; results as libc's. */
void core_call(struct call_record *c);

long long core_lseek(int fd, long long off, int whence, size_t width);
/* F_GETFL, or F_SETFL with flags: the open file's status flags. */
int core_status(int fd, int set, int flags);
/* What a wait sees: poll's revents for events. */
short core_ready(int fd, short events);
/* What fstat says of the open file's device. */
void core_device(int fd, unsigned int *mode, unsigned int *major,
		 unsigned int *minor, unsigned int *ino);

/* On the virtual board, from now on in this process: each node is there
 * by path too, as a character device, and /proc/devices is the board
 * kernel's, with its drivers on their majors. */
void core_show_paths(void);
int core_paths_shown(void);
/* What stat sees at path (locked): 0 for a path the board does not show;
 * 1 for a node (what fstat of an open one says), 2 for /proc/devices (a
 * descriptor of it to fstat in *fd); -1 with errno for a node it lacks. */
int core_path(const char *path, unsigned int *mode, unsigned int *major,
	      unsigned int *minor, unsigned int *ino, int *fd);

/* The kernel made newfd a duplicate of emulated oldfd (locked): 0, or
 * -1 with EMFILE (newfd closed again) past the descriptor table. */
int core_dup(int oldfd, int newfd);
/* The kernel closed emulated fd without a close call (locked). */
void core_gone(int fd);
/* After fork, in the parent (locked): the child holds what it holds. */
void core_forked(pid_t child);

#define CORE_MAX_FDS 4096

#endif
