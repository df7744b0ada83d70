/*
 * The trace: each call on a board node or on the serial port, decoded by
 * the description its driver gives (driver.h) and written into the calls
 * file (calls_file.h) as it happens.  The serial port is no board node:
 * its calls pass to libc untouched, and the trace only watches them.
 */
#ifndef FAKEBOARD_TRACE_H
#define FAKEBOARD_TRACE_H

#include <stddef.h>
#include <sys/types.h>

struct fb_decoder;

/* One call as the trace shows it. */
struct trace_call {
	int op;			/* enum fb_op */
	int fd, flags;
	unsigned long request, arg;
	size_t count;		/* read, write */
	size_t size;		/* ioctl: bytes at the argument */
	const void *buf;	/* read, write */
	long result;
	int err;
	const unsigned char *data;	/* the bytes shown, once taken */
	size_t len;
};

int trace_on(void);
/* Bytes at an ioctl's argument the trace shows. */
size_t trace_ioctl_size(const struct fb_decoder *d, unsigned long request,
			long driver_reads);
void trace_format(char *buf, size_t cap, const struct fb_decoder *d,
		  const struct trace_call *c);
/* Into the calls file, with its bytes taken from the caller's memory. */
void trace_write(const char *node, const struct fb_decoder *d,
		 struct trace_call *c);

/*
 * The serial port: an open of any path that libc made (its descriptor,
 * errno as the open left it), and the calls on the descriptor it gave,
 * made by libc and handed over with their result and errno as the call
 * left it: the result again, errno kept.
 */
int trace_port_opened(const char *path, int flags, int fd);
/* Whether fd is the watched port; read without any lock. */
int trace_port(int fd);
long trace_port_call(struct trace_call *c);

/* How the serial line's calls are shown (serial_line.c). */
extern const struct fb_decoder fb_tty_decoder;

#endif
