/*
 * The entry points that make more descriptors of one open file or close
 * many at once: dup, dup2, dup3, fcntl's duplicates and status flags,
 * close_range, closefrom; and fork, whose child shares the board and its
 * parent's files.
 */
#define _GNU_SOURCE
#include "entry.h"
#include "kshim.h"

#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

ENTRY(int) fb_entry_dup(int oldfd)
{
	REAL(dup, int (*)(int));
	int fd, saved;

	if (!core_emulated(oldfd))
		return real_dup(oldfd);
	core_lock();
	fd = real_dup(oldfd);
	if (fd >= 0 && core_emulated(oldfd) && core_dup(oldfd, fd))
		fd = -1;
	saved = errno;
	core_unlock();
	errno = saved;
	return fd;
}

/* newfd, which dup2 or dup3 made a copy of oldfd (locked): whatever it
 * was before is closed, and it is emulated as oldfd is. */
#define DUP_TO(realcall)						\
	do {								\
		int r_, e_;						\
									\
		core_lock();						\
		if (core_emulated(oldfd) &&				\
		    (newfd < 0 || newfd >= MAX_FDS)) {			\
			/* Past the table: refused, not a silent copy. */ \
			r_ = -1;					\
			errno = EBADF;					\
		} else {						\
			r_ = realcall;					\
			if (r_ >= 0 && oldfd != newfd) {		\
				if (core_emulated(newfd))		\
					core_gone(newfd);		\
				if (core_emulated(oldfd))		\
					core_dup(oldfd, newfd);		\
			}						\
		}							\
		e_ = errno;						\
		core_unlock();						\
		errno = e_;						\
		return r_;						\
	} while (0)

ENTRY(int) fb_entry_dup2(int oldfd, int newfd)
{
	REAL(dup2, int (*)(int, int));

	DUP_TO(real_dup2(oldfd, newfd));
}

ENTRY(int) fb_entry_dup3(int oldfd, int newfd, int flags)
{
	REAL(dup3, int (*)(int, int, int));

	DUP_TO(real_dup3(oldfd, newfd, flags));
}

/* fcntl on an emulated descriptor: duplicates and the file's status
 * flags are the board's; the descriptor's own flags are the kernel's. */
static int routed_fcntl(int fd, int cmd, unsigned long arg,
			int (*real)(int, int, ...))
{
	int r, saved;

	if (!core_emulated(fd) ||
	    (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC && cmd != F_GETFL &&
	     cmd != F_SETFL))
		return real(fd, cmd, arg);
	core_lock();
	if (!core_emulated(fd)) {
		r = real(fd, cmd, arg);
	} else if (cmd == F_GETFL || cmd == F_SETFL) {
		r = core_status(fd, cmd == F_SETFL, (int)arg);
	} else {
		r = real(fd, cmd, arg);
		if (r >= 0 && core_dup(fd, r))
			r = -1;
	}
	saved = errno;
	core_unlock();
	errno = saved;
	return r;
}

ENTRY(int) fb_entry_fcntl(int fd, int cmd, ...)
{
	REAL(fcntl, int (*)(int, int, ...));
	unsigned long arg;
	va_list ap;

	va_start(ap, cmd);
	arg = va_arg(ap, unsigned long);
	va_end(ap);
	return routed_fcntl(fd, cmd, arg, real_fcntl);
}

ENTRY(int) fb_entry_fcntl64(int fd, int cmd, ...)
{
	REAL(fcntl64, int (*)(int, int, ...));
	unsigned long arg;
	va_list ap;

	va_start(ap, cmd);
	arg = va_arg(ap, unsigned long);
	va_end(ap);
	return routed_fcntl(fd, cmd, arg, real_fcntl64);
}

/* Emulated descriptors in [first, last] that the kernel has closed. */
static void closed_range(unsigned int first, unsigned int last)
{
	for (unsigned int fd = first; fd < MAX_FDS && fd <= last; fd++)
		if (core_emulated((int)fd))
			core_gone((int)fd);
}

ENTRY(int) fb_entry_close_range(unsigned int first, unsigned int last,
				int flags)
{
	REAL(close_range, int (*)(unsigned int, unsigned int, int));
	int r, saved;

	core_lock();
	r = real_close_range(first, last, flags);
	saved = errno;
	if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
		closed_range(first, last);
	core_unlock();
	errno = saved;
	return r;
}

ENTRY(void) fb_entry_closefrom(int lowfd)
{
	REAL(closefrom, void (*)(int));

	core_lock();
	real_closefrom(lowfd);
	closed_range(lowfd < 0 ? 0 : (unsigned int)lowfd, ~0u);
	core_unlock();
}

ENTRY(pid_t) fb_entry_fork(void)
{
	REAL(fork, pid_t (*)(void));
	pid_t pid;
	int saved;

	/* With the board locked no thread is half-way through it, so the
	 * child's copy of this process's table is whole. */
	core_lock();
	pid = real_fork();
	if (pid == 0) {
		/* The parent unlocks once the child's descriptors count. */
		kshim_forked_child();
		return 0;
	}
	saved = errno;
	if (pid > 0)
		core_forked(pid);
	core_unlock();
	errno = saved;
	return pid;
}

STUB(dup)
STUB(dup2)
STUB(dup3)
STUB(fcntl)
STUB(fcntl64)
STUB(close_range)
STUB(closefrom)
STUB(fork)
