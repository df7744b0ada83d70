/*
 * libc's entry points, as the emulated board takes them over: each call
 * on a board path or an emulated descriptor goes to the core (core.h),
 * with the board locked; every other call goes to libc unchanged.  Here
 * the calls that open and move bytes: open and its forms, read, write,
 * ioctl, close.
 */
#define _GNU_SOURCE
#include "entry.h"
#include "panel/publish.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

/* An open of path, made by the core, traced and published when the board
 * owns the path: 1 with *fd (or -1 and errno) set; 0 for libc's. */
static int routed_open(const char *path, int flags, int *fd)
{
	struct call_record c = { .op = FB_OPEN, .path = path, .flags = flags };
	int routed, saved;

	core_lock();
	routed = core_open(&c);
	saved = errno;
	if (routed && c.node && trace_on())
		trace_node_call(&c);
	if (routed && c.node && panel_on())
		panel_call_made(&c);
	core_unlock();
	errno = saved;
	*fd = (int)c.result;
	return routed;
}

/* A call on a descriptor that is emulated once the board is locked: made
 * by the core, traced and published, 1 with c->result and errno as the
 * call left them; 0 for libc's. */
static int routed(struct call_record *c)
{
	int emulated, saved = errno;

	core_lock();
	emulated = core_emulated(c->fd);
	if (emulated) {
		core_call(c);
		saved = errno;
		if (trace_on())
			trace_node_call(c);
		if (panel_on())
			panel_call_made(c);
	}
	core_unlock();
	errno = saved;
	return emulated;
}

/* The call as the record of a call on fd; c_ is the record. */
#define ROUTED(...)							\
	do {								\
		struct call_record c_ = { .fd = fd, __VA_ARGS__ };	\
									\
		if (routed(&c_))					\
			return c_.result;				\
	} while (0)

/* A call on the watched serial port: made by libc, then traced. */
#define WATCHED(call, ...)						\
	do {								\
		if (trace_port(fd)) {					\
			struct call_record c_ = { __VA_ARGS__ };	\
									\
			c_.fd = fd;					\
			c_.result = (long)(call);			\
			return trace_port_call(&c_);			\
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
	return trace_port_opened(path, flags, real_open(path, flags, mode));
}

ENTRY(int) fb_entry_open64(const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(open64, int (*)(const char *, int, ...));
	return trace_port_opened(path, flags, real_open64(path, flags, mode));
}

ENTRY(int) fb_entry_openat(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(openat, int (*)(int, const char *, int, ...));
	return trace_port_opened(path, flags,
				 real_openat(dirfd, path, flags, mode));
}

ENTRY(int) fb_entry_openat64(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	int fd;

	OPEN_MODE(flags, mode);
	if (routed_open(path, flags, &fd))
		return fd;
	REAL(openat64, int (*)(int, const char *, int, ...));
	return trace_port_opened(path, flags,
				 real_openat64(dirfd, path, flags, mode));
}

/* The fortified forms (_FORTIFY_SOURCE) never take a mode. */
ENTRY(int) fb_entry___open_2(const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__open_2, int (*)(const char *, int));
	return trace_port_opened(path, flags, real___open_2(path, flags));
}

ENTRY(int) fb_entry___open64_2(const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__open64_2, int (*)(const char *, int));
	return trace_port_opened(path, flags, real___open64_2(path, flags));
}

ENTRY(int) fb_entry___openat_2(int dirfd, const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__openat_2, int (*)(int, const char *, int));
	return trace_port_opened(path, flags,
				 real___openat_2(dirfd, path, flags));
}

ENTRY(int) fb_entry___openat64_2(int dirfd, const char *path, int flags)
{
	int fd;

	if (routed_open(path, flags, &fd))
		return fd;
	REAL(__openat64_2, int (*)(int, const char *, int));
	return trace_port_opened(path, flags,
				 real___openat64_2(dirfd, path, flags));
}

ENTRY(ssize_t) fb_entry_read(int fd, void *buf, size_t count)
{
	if (core_emulated(fd))
		ROUTED(.op = FB_READ, .buf = buf, .count = count);
	REAL(read, ssize_t (*)(int, void *, size_t));
	WATCHED(real_read(fd, buf, count), .op = FB_READ, .count = count,
		.buf = buf);
	return real_read(fd, buf, count);
}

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
		ROUTED(.op = FB_WRITE, .buf = buf, .count = count);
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
		ROUTED(.op = FB_IOCTL, .request = request, .arg = arg);
	REAL(ioctl, int (*)(int, unsigned long, ...));
	WATCHED(real_ioctl(fd, request, arg), .op = FB_IOCTL,
		.request = request, .arg = arg);
	return real_ioctl(fd, request, arg);
}

ENTRY(int) fb_entry_close(int fd)
{
	REAL(close, int (*)(int));

	if (core_emulated(fd))
		ROUTED(.op = FB_CLOSE);
	WATCHED(real_close(fd), .op = FB_CLOSE);
	return real_close(fd);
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
