/*
 * libc's entry points, as the emulated board takes them over: each call
 * on a board path or an emulated descriptor goes to the core (core.h),
 * with the board locked; every other call goes to libc unchanged.
 */
#define _GNU_SOURCE
#include "core/core.h"
#include "driver.h"
#include "fakeboard.h"
#include "kshim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define EXPORT FB_EXPORT
#define MAX_FDS CORE_MAX_FDS
/* How often a wait that includes emulated nodes looks at them again. */
#define WAIT_SLICE_NS 2000000

/*
 * Each entry point returns through a stub that leaves FB_POISON in the
 * register of a call's third argument: a variadic call that leaves its
 * argument out (ioctl(fd, request)) right after one of these then passes
 * the poison, not whatever the register last held.  The register is the
 * caller's to lose at every call, so this changes nothing for a correct
 * caller.  The stub's own frame would shift arguments passed on the
 * stack, so on ARMv7 a call with more than four words of them goes
 * straight to its body.
 */
#define ENTRY(ret) __attribute__((used, visibility("hidden"))) ret

#if defined(__x86_64__)
#define STUB(name)							\
	__asm__(".pushsection .text\n"					\
		".globl " #name "\n"					\
		".type " #name ", @function\n"				\
		".globl fb_stub_" #name "\n"				\
		".hidden fb_stub_" #name "\n"				\
		".p2align 4\n"						\
		#name ":\n"						\
		"fb_stub_" #name ":\n"					\
		".cfi_startproc\n"					\
		"subq $8, %rsp\n"					\
		".cfi_adjust_cfa_offset 8\n"				\
		"call fb_entry_" #name "\n"				\
		"addq $8, %rsp\n"					\
		".cfi_adjust_cfa_offset -8\n"				\
		"movabsq $0xFBADFBADFBADFBAD, %rdx\n"			\
		"ret\n"							\
		".cfi_endproc\n"					\
		".size " #name ", .-" #name "\n"				\
		".popsection\n");
#define STUB_STACK_ARGS STUB
#elif defined(__arm__)
#ifdef __thumb__
#define ARM_MODE_AFTER ".thumb\n"
#else
#define ARM_MODE_AFTER ".arm\n"
#endif
#define STUB(name)							\
	__asm__(".pushsection .text\n"					\
		".syntax unified\n"					\
		".globl " #name "\n"					\
		".type " #name ", %function\n"				\
		".globl fb_stub_" #name "\n"				\
		".hidden fb_stub_" #name "\n"				\
		".p2align 2\n"						\
		".arm\n"						\
		#name ":\n"						\
		"fb_stub_" #name ":\n"					\
		".fnstart\n"						\
		"push {r4, lr}\n"					\
		".save {r4, lr}\n"					\
		"bl fb_entry_" #name "\n"				\
		"movw r2, #0xFBAD\n"					\
		"movt r2, #0xFBAD\n"					\
		"pop {r4, pc}\n"					\
		".fnend\n"						\
		".size " #name ", .-" #name "\n"				\
		ARM_MODE_AFTER						\
		".popsection\n");
#define STUB_STACK_ARGS PLAIN
#else
#define STUB PLAIN
#define STUB_STACK_ARGS PLAIN
#endif
/* An entry point without the stub. */
#define PLAIN(name)							\
	extern __typeof__(fb_entry_##name) name				\
		__attribute__((alias("fb_entry_" #name),		\
			       visibility("default")));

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

static int routed_open(const char *path, int flags, int *fd)
{
	int routed, saved;

	core_lock();
	routed = core_open(path, flags, fd);
	saved = errno;
	core_unlock();
	errno = saved;
	return routed;
}

/* An open libc made, seen by the trace (the serial port's). */
static int watched_open(const char *path, int flags, int fd)
{
	if (trace_on()) {
		int saved = errno;

		trace_opened(path, flags, fd, saved);
		errno = saved;
	}
	return fd;
}

/* A call on the watched serial port: made by libc, then traced. */
#define WATCHED(call, ...)						\
	do {								\
		if (trace_watched(fd)) {				\
			struct trace_call c_ = { __VA_ARGS__ };		\
			int e_;						\
									\
			c_.fd = fd;					\
			c_.result = (long)(call);			\
			e_ = errno;					\
			c_.err = e_;					\
			trace_serial(&c_);				\
			errno = e_;					\
			return c_.result;				\
		}							\
	} while (0)

ENTRY(int) fb_entry_open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(open, int (*)(const char *, int, ...));
	return watched_open(path, flags, real_open(path, flags, mode));
}

ENTRY(int) fb_entry_open64(const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(open64, int (*)(const char *, int, ...));
	return watched_open(path, flags, real_open64(path, flags, mode));
}

ENTRY(int) fb_entry_openat(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(openat, int (*)(int, const char *, int, ...));
	return watched_open(path, flags, real_openat(dirfd, path, flags, mode));
}

ENTRY(int) fb_entry_openat64(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(openat64, int (*)(int, const char *, int, ...));
	return watched_open(path, flags, real_openat64(dirfd, path, flags, mode));
}

/* The fortified forms (_FORTIFY_SOURCE) never take a mode. */
ENTRY(int) fb_entry___open_2(const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__open_2, int (*)(const char *, int));
	return watched_open(path, flags, real___open_2(path, flags));
}

ENTRY(int) fb_entry___open64_2(const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__open64_2, int (*)(const char *, int));
	return watched_open(path, flags, real___open64_2(path, flags));
}

ENTRY(int) fb_entry___openat_2(int dirfd, const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__openat_2, int (*)(int, const char *, int));
	return watched_open(path, flags, real___openat_2(dirfd, path, flags));
}

ENTRY(int) fb_entry___openat64_2(int dirfd, const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__openat64_2, int (*)(int, const char *, int));
	return watched_open(path, flags, real___openat64_2(dirfd, path, flags));
}

/* A call on a descriptor that is emulated when the board is locked. */
#define ROUTED_AS(type, call)						\
	do {								\
		core_lock();						\
		if (core_emulated(fd)) {					\
			type r_ = (type)(call);				\
			int e_ = errno;					\
			core_unlock();					\
			errno = e_;					\
			return r_;					\
		}							\
		core_unlock();						\
	} while (0)
#define ROUTED(call) ROUTED_AS(long, call)

ENTRY(ssize_t) fb_entry_read(int fd, void *buf, size_t count)
{
	if (core_emulated(fd))
		ROUTED(core_read(fd, buf, count));
	REAL(read, ssize_t (*)(int, void *, size_t));
	WATCHED(real_read(fd, buf, count), .op = FB_READ, .count = count,
		.buf = buf);
	return real_read(fd, buf, count);
}

void __chk_fail(void) __attribute__((noreturn));

ENTRY(ssize_t) fb_entry___read_chk(int fd, void *buf, size_t count,
				   size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return fb_entry_read(fd, buf, count);
}

ENTRY(ssize_t) fb_entry_write(int fd, const void *buf, size_t count)
{
	if (core_emulated(fd))
		ROUTED(core_write(fd, buf, count));
	REAL(write, ssize_t (*)(int, const void *, size_t));
	WATCHED(real_write(fd, buf, count), .op = FB_WRITE, .count = count,
		.buf = buf);
	return real_write(fd, buf, count);
}

ENTRY(int) fb_entry_ioctl(int fd, unsigned long request, ...)
{
	unsigned long arg;
	va_list ap;

	va_start(ap, request);
	arg = va_arg(ap, unsigned long);
	va_end(ap);
	if (core_emulated(fd))
		ROUTED(core_ioctl(fd, request, arg));
	REAL(ioctl, int (*)(int, unsigned long, ...));
	WATCHED(real_ioctl(fd, request, arg), .op = FB_IOCTL,
		.request = request, .arg = arg);
	return real_ioctl(fd, request, arg);
}

ENTRY(int) fb_entry_close(int fd)
{
	REAL(close, int (*)(int));

	if (core_emulated(fd))
		ROUTED(core_close(fd));
	WATCHED(real_close(fd), .op = FB_CLOSE);
	return real_close(fd);
}

/* ---- duplicates: one open file, more descriptors ---- */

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

/* ---- waits ---- */

static int64_t ts_ns(const struct timespec *ts)
{
	return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec;
}

static struct timespec ns_ts(int64_t ns)
{
	struct timespec ts = { ns / 1000000000, ns % 1000000000 };

	return ts;
}

/*
 * poll over emulated and other descriptors together: the emulated ones
 * are asked with the board locked, the others by the kernel in short
 * waits in between, until one is ready or the time is up.  timeout_ns
 * < 0 waits for ever.
 */
#define WAIT_MAX FD_SETSIZE

static int wait_fds(struct pollfd *fds, nfds_t nfds, int64_t timeout_ns,
		    const sigset_t *mask)
{
	REAL(ppoll, int (*)(struct pollfd *, nfds_t, const struct timespec *,
			    const sigset_t *));
	int64_t end = timeout_ns < 0 ? -1 : core_now_ns() + timeout_ns;
	struct pollfd other[WAIT_MAX];
	int where[WAIT_MAX], mine[WAIT_MAX];
	nfds_t nother = 0, nmine = 0;

	if (nfds > WAIT_MAX) {
		errno = EINVAL;
		return -1;
	}
	for (nfds_t i = 0; i < nfds; i++) {
		fds[i].revents = 0;
		if (core_emulated(fds[i].fd)) {
			mine[nmine++] = (int)i;
		} else {
			other[nother] = fds[i];
			where[nother++] = (int)i;
		}
	}
	for (;;) {
		int ready = 0, r;
		int64_t left = end < 0 ? WAIT_SLICE_NS : end - core_now_ns();
		struct timespec slice;

		core_lock();
		for (nfds_t k = 0; k < nmine; k++) {
			struct pollfd *p = &fds[mine[k]];

			p->revents = core_emulated(p->fd) ?
					     core_ready(p->fd, p->events) :
					     POLLNVAL;
			ready += p->revents != 0;
		}
		core_unlock();
		if (ready || left < 0)
			left = 0;
		slice = ns_ts(left < WAIT_SLICE_NS ? left : WAIT_SLICE_NS);
		r = real_ppoll(other, nother, &slice, mask);
		if (r < 0)
			return r;
		for (nfds_t k = 0; k < nother; k++) {
			fds[where[k]].revents = other[k].revents;
			ready += other[k].revents != 0;
		}
		if (ready || (end >= 0 && core_now_ns() >= end))
			return ready;
	}
}

static int any_emulated(const struct pollfd *fds, nfds_t nfds)
{
	for (nfds_t i = 0; i < nfds; i++)
		if (core_emulated(fds[i].fd))
			return 1;
	return 0;
}

ENTRY(int) fb_entry_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	REAL(poll, int (*)(struct pollfd *, nfds_t, int));

	if (!any_emulated(fds, nfds))
		return real_poll(fds, nfds, timeout);
	return wait_fds(fds, nfds, timeout < 0 ? -1 : timeout * 1000000LL,
			NULL);
}

ENTRY(int) fb_entry___poll_chk(struct pollfd *fds, nfds_t nfds, int timeout,
			       size_t fdslen)
{
	if (fdslen / sizeof(*fds) < nfds)
		__chk_fail();
	return fb_entry_poll(fds, nfds, timeout);
}

ENTRY(int) fb_entry_ppoll(struct pollfd *fds, nfds_t nfds,
			  const struct timespec *timeout, const sigset_t *mask)
{
	REAL(ppoll, int (*)(struct pollfd *, nfds_t, const struct timespec *,
			    const sigset_t *));

	if (!any_emulated(fds, nfds))
		return real_ppoll(fds, nfds, timeout, mask);
	return wait_fds(fds, nfds, timeout ? ts_ns(timeout) : -1, mask);
}

ENTRY(int) fb_entry___ppoll_chk(struct pollfd *fds, nfds_t nfds,
				const struct timespec *timeout,
				const sigset_t *mask, size_t fdslen)
{
	if (fdslen / sizeof(*fds) < nfds)
		__chk_fail();
	return fb_entry_ppoll(fds, nfds, timeout, mask);
}

/* select's sets as poll's entries, as the kernel reads them. */
#define SELECT_IN (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)
#define SELECT_OUT (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR)
#define SELECT_EX POLLPRI

static int sets_have_emulated(int nfds, const fd_set *r, const fd_set *w,
			      const fd_set *e)
{
	for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++)
		if (core_emulated(fd) && ((r && FD_ISSET(fd, r)) ||
					(w && FD_ISSET(fd, w)) ||
					(e && FD_ISSET(fd, e))))
			return 1;
	return 0;
}

static int select_fds(int nfds, fd_set *r, fd_set *w, fd_set *e,
		      int64_t timeout_ns, const sigset_t *mask)
{
	struct pollfd fds[FD_SETSIZE];
	nfds_t n = 0;
	int count = 0;

	if (nfds > FD_SETSIZE)
		nfds = FD_SETSIZE;
	for (int fd = 0; fd < nfds; fd++) {
		short ev = (short)((r && FD_ISSET(fd, r) ? POLLIN : 0) |
				   (w && FD_ISSET(fd, w) ? POLLOUT : 0) |
				   (e && FD_ISSET(fd, e) ? POLLPRI : 0));

		if (ev)
			fds[n++] = (struct pollfd){ .fd = fd, .events = ev };
	}
	if (wait_fds(fds, n, timeout_ns, mask) < 0)
		return -1;
	for (nfds_t i = 0; i < n; i++) {
		if (fds[i].revents & POLLNVAL) {
			errno = EBADF;
			return -1;
		}
	}
	for (nfds_t i = 0; i < n; i++) {
		int fd = fds[i].fd;
		short got = fds[i].revents;

		if (r && FD_ISSET(fd, r) && !(got & SELECT_IN))
			FD_CLR(fd, r);
		if (w && FD_ISSET(fd, w) && !(got & SELECT_OUT))
			FD_CLR(fd, w);
		if (e && FD_ISSET(fd, e) && !(got & SELECT_EX))
			FD_CLR(fd, e);
		count += (r && FD_ISSET(fd, r)) + (w && FD_ISSET(fd, w)) +
			 (e && FD_ISSET(fd, e));
	}
	return count;
}

ENTRY(int) fb_entry_select(int nfds, fd_set *r, fd_set *w, fd_set *e,
			   struct timeval *timeout)
{
	REAL(select, int (*)(int, fd_set *, fd_set *, fd_set *,
			     struct timeval *));
	int64_t ns, end;
	int got;

	if (!sets_have_emulated(nfds, r, w, e))
		return real_select(nfds, r, w, e, timeout);
	ns = timeout ? timeout->tv_sec * 1000000000LL +
			       timeout->tv_usec * 1000LL : -1;
	end = core_now_ns() + ns;
	got = select_fds(nfds, r, w, e, ns, NULL);
	if (timeout) {
		/* Linux leaves the time that was left. */
		int64_t left = end - core_now_ns();

		if (left < 0)
			left = 0;
		timeout->tv_sec = (time_t)(left / 1000000000);
		timeout->tv_usec = (suseconds_t)(left % 1000000000 / 1000);
	}
	return got;
}

ENTRY(int) fb_entry_pselect(int nfds, fd_set *r, fd_set *w, fd_set *e,
			    const struct timespec *timeout,
			    const sigset_t *mask)
{
	REAL(pselect, int (*)(int, fd_set *, fd_set *, fd_set *,
			      const struct timespec *, const sigset_t *));

	if (!sets_have_emulated(nfds, r, w, e))
		return real_pselect(nfds, r, w, e, timeout, mask);
	return select_fds(nfds, r, w, e, timeout ? ts_ns(timeout) : -1, mask);
}

/* ---- file status and position ---- */

/* The open file's device, over what the kernel says of the stand-in. */
#define FSTAT(name, type)						\
	ENTRY(int) fb_entry_##name(int fd, type *st)			\
	{								\
		REAL(name, int (*)(int, type *));			\
		int r, saved;						\
									\
		if (!core_emulated(fd))					\
			return real_##name(fd, st);			\
		core_lock();						\
		r = real_##name(fd, st);				\
		saved = errno;						\
		if (r == 0 && core_emulated(fd)) {			\
			unsigned int mode, major, minor, ino;		\
									\
			core_device(fd, &mode, &major, &minor, &ino);	\
			st->st_mode = mode;				\
			st->st_rdev = makedev(major, minor);		\
			st->st_ino = ino;				\
			st->st_size = 0;				\
		}							\
		core_unlock();						\
		errno = saved;						\
		return r;						\
	}
FSTAT(fstat, struct stat)
FSTAT(fstat64, struct stat64)

/*
 * By path, on the virtual board (core_show_paths): a node's device as
 * fstat shows it on an open one, over what the kernel says of the null
 * device; /proc/devices as its descriptor's.  Elsewhere, libc's answer.
 */
#define STAT_PATH(name, type, fst, at_args, at_call, null_call)	\
	ENTRY(int) fb_entry_##name at_args				\
	{								\
		REAL(name, int (*) at_args);				\
		REAL(fst, int (*)(int, type *));			\
		unsigned int mode, major, minor, ino;			\
		int kind, fd, r, saved;					\
									\
		if (!core_paths_shown())				\
			return real_##name at_call;			\
		core_lock();						\
		kind = core_path(path, &mode, &major, &minor, &ino, &fd); \
		if (kind == 0) {					\
			core_unlock();					\
			return real_##name at_call;			\
		}							\
		r = kind < 0 ? -1 : kind == 2 ? real_##fst(fd, st) :	\
			real_##name null_call;				\
		saved = errno;						\
		if (r == 0 && kind == 1) {				\
			st->st_mode = mode;				\
			st->st_rdev = makedev(major, minor);		\
			st->st_ino = ino;				\
			st->st_size = 0;				\
		}							\
		core_unlock();						\
		errno = saved;						\
		return r;						\
	}
STAT_PATH(stat, struct stat, fstat, (const char *path, struct stat *st),
	  (path, st), ("/dev/null", st))
STAT_PATH(stat64, struct stat64, fstat64,
	  (const char *path, struct stat64 *st), (path, st), ("/dev/null", st))
STAT_PATH(lstat, struct stat, fstat, (const char *path, struct stat *st),
	  (path, st), ("/dev/null", st))
STAT_PATH(lstat64, struct stat64, fstat64,
	  (const char *path, struct stat64 *st), (path, st), ("/dev/null", st))
STAT_PATH(fstatat, struct stat, fstat,
	  (int dirfd, const char *path, struct stat *st, int flags),
	  (dirfd, path, st, flags), (AT_FDCWD, "/dev/null", st, 0))
STAT_PATH(fstatat64, struct stat64, fstat64,
	  (int dirfd, const char *path, struct stat64 *st, int flags),
	  (dirfd, path, st, flags), (AT_FDCWD, "/dev/null", st, 0))

ENTRY(off_t) fb_entry_lseek(int fd, off_t off, int whence)
{
	REAL(lseek, off_t (*)(int, off_t, int));

	if (core_emulated(fd))
		ROUTED_AS(off_t, core_lseek(fd, off, whence, sizeof(off_t)));
	return real_lseek(fd, off, whence);
}

ENTRY(off64_t) fb_entry_lseek64(int fd, off64_t off, int whence)
{
	REAL(lseek64, off64_t (*)(int, off64_t, int));

	if (core_emulated(fd))
		ROUTED_AS(off64_t, core_lseek(fd, off, whence, sizeof(off64_t)));
	return real_lseek64(fd, off, whence);
}

/* ---- fork: the child shares the board and its parent's files ---- */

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

STUB(open)
STUB(open64)
STUB(openat)
STUB(openat64)
STUB(__open_2)
STUB(__open64_2)
STUB(__openat_2)
STUB(__openat64_2)
STUB(read)
STUB(__read_chk)
STUB(write)
STUB(ioctl)
STUB(close)
STUB(dup)
STUB(dup2)
STUB(dup3)
STUB(fcntl)
STUB(fcntl64)
STUB(close_range)
STUB(closefrom)
STUB(poll)
STUB(__poll_chk)
STUB(ppoll)
STUB_STACK_ARGS(__ppoll_chk)
STUB_STACK_ARGS(select)
STUB_STACK_ARGS(pselect)
STUB(fstat)
STUB(fstat64)
STUB(stat)
STUB(stat64)
STUB(lstat)
STUB(lstat64)
STUB(fstatat)
STUB(fstatat64)
STUB(lseek)
STUB_STACK_ARGS(lseek64)
STUB(fork)


#if defined(__x86_64__) || defined(__arm__)
extern char fb_stub_open[] __attribute__((visibility("hidden")));
#define OWN_OPEN ((void *)fb_stub_open)
#else
#define OWN_OPEN ((void *)fb_entry_open)
#endif

EXPORT int fb_interposing(void)
{
	return dlsym(RTLD_DEFAULT, "open") == OWN_OPEN;
}
