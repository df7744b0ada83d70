/*
 * The trace: each call on a board node or on the serial port, decoded by
 * the description its driver gives (decoder.h) and written into the calls
 * file (calls_file.h).  This file knows no device: what a request is called
 * and what its bytes mean come from the description.
 */
#define _GNU_SOURCE
#include "trace.h"
#include "calls_file.h"
#include "decoder.h"
#include "export.h"
#include "kshim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define HEX_SHOWN 32
#define BOARD_O_SYNC 0x1000
/* Descriptors that can be the watched serial port. */
#define PORT_FDS 4096

struct fb_show {
	char *buf;
	size_t cap, len;
};

static struct fb_calls_file *calls_file;
static char serial[64];
static int watched[PORT_FDS];

void fb_show(struct fb_show *out, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (out->len + 1 >= out->cap)
		return;
	va_start(ap, fmt);
	n = vsnprintf(out->buf + out->len, out->cap - out->len, fmt, ap);
	va_end(ap);
	if (n > 0)
		out->len += (size_t)n < out->cap - out->len ?
				    (size_t)n : out->cap - out->len - 1;
}

static const struct {
	int flag;
	const char *name;
} open_flags[] = {
	{ O_CREAT, "O_CREAT" }, { O_EXCL, "O_EXCL" },
	{ O_NOCTTY, "O_NOCTTY" }, { O_TRUNC, "O_TRUNC" },
	{ O_APPEND, "O_APPEND" }, { O_NONBLOCK, "O_NONBLOCK" },
	{ O_DIRECT, "O_DIRECT" }, { O_DIRECTORY, "O_DIRECTORY" },
	{ O_NOFOLLOW, "O_NOFOLLOW" }, { O_NOATIME, "O_NOATIME" },
	{ O_CLOEXEC, "O_CLOEXEC" }, { O_PATH, "O_PATH" },
};

static void show_open_flags(struct fb_show *o, int flags)
{
	static const char *const modes[] = { "O_RDONLY", "O_WRONLY", "O_RDWR",
					     "O_ACCMODE" };
	int rest = flags & ~O_ACCMODE;

	fb_show(o, "%s", modes[flags & O_ACCMODE]);
	/* The board's kernel calls 0x1000 O_SYNC (later kernels O_DSYNC). */
	if (rest & BOARD_O_SYNC) {
		fb_show(o, "|O_SYNC");
		rest &= ~(BOARD_O_SYNC | O_SYNC);
	}
	for (size_t i = 0; i < sizeof(open_flags) / sizeof(*open_flags); i++) {
		if ((rest & open_flags[i].flag) == open_flags[i].flag) {
			fb_show(o, "|%s", open_flags[i].name);
			rest &= ~open_flags[i].flag;
		}
	}
	if (rest)
		fb_show(o, "|0x%x", (unsigned int)rest);
}

/* Bytes as hex and, when every one is printable, as text too. */
static void show_bytes(struct fb_show *o, const unsigned char *b, size_t len)
{
	size_t shown = len < HEX_SHOWN ? len : HEX_SHOWN;
	int text = len > 0;

	fb_show(o, "[");
	for (size_t i = 0; i < shown; i++)
		fb_show(o, i ? " %02x" : "%02x", b[i]);
	fb_show(o, len > shown ? " ...]" : "]");
	for (size_t i = 0; i < len; i++)
		text &= (b[i] >= 0x20 && b[i] < 0x7f) || b[i] == '\n' ||
			b[i] == '\r' || b[i] == '\t';
	if (!text)
		return;
	fb_show(o, " \"");
	for (size_t i = 0; i < shown; i++) {
		if (b[i] == '\n')
			fb_show(o, "\\n");
		else if (b[i] == '\r')
			fb_show(o, "\\r");
		else if (b[i] == '\t')
			fb_show(o, "\\t");
		else if (b[i] == '"' || b[i] == '\\')
			fb_show(o, "\\%c", b[i]);
		else
			fb_show(o, "%c", b[i]);
	}
	fb_show(o, len > shown ? "...\"" : "\"");
}

/* What the driver's description makes of the bytes, after a blank. */
static void show_meaning(struct fb_show *o, fb_show_fn *fn,
			 const unsigned char *b, size_t len)
{
	size_t before = o->len;

	if (!fn)
		return;
	fb_show(o, " ");
	fn(o, b, len);
	if (o->len == before + 1)
		o->buf[--o->len] = '\0';
}

static void show_result(struct fb_show *o, long result, int err)
{
	const char *name;

	if (result >= 0) {
		fb_show(o, " = %ld", result);
		return;
	}
	name = strerrorname_np(err);
	if (name)
		fb_show(o, " = -1 %s", name);
	else
		fb_show(o, " = -1 errno %d", err);
}

/* The call as a line; data, len: the bytes shown. */
static void trace_format(char *buf, size_t cap, const struct call_record *c,
			 const unsigned char *data, size_t len)
{
	const struct fb_decoder *d = c->decoder;
	struct fb_show o = { buf, cap, 0 };
	const struct fb_request *ic;

	buf[0] = '\0';
	switch (c->op) {
	case FB_OPEN:
		fb_show(&o, "open(");
		show_open_flags(&o, c->flags);
		fb_show(&o, ")");
		show_result(&o, c->result, c->err);
		return;
	case FB_READ:
		fb_show(&o, "read(%d, %zu)", c->fd, c->count);
		show_result(&o, c->result, c->err);
		if (c->result > 0 && len) {
			fb_show(&o, " ");
			show_bytes(&o, data, len);
			show_meaning(&o, d ? d->read : NULL, data, len);
		}
		return;
	case FB_WRITE:
		fb_show(&o, "write(%d, ", c->fd);
		if (len)
			show_bytes(&o, data, len);
		else
			fb_show(&o, "%p", c->buf);
		fb_show(&o, ", %zu)", c->count);
		show_result(&o, c->result, c->err);
		if (c->result > 0 && len)
			show_meaning(&o, d ? d->write : NULL, data,
				     (size_t)c->result < len ?
					     (size_t)c->result : len);
		return;
	case FB_IOCTL:
		ic = fb_request_of(d, c->request);
		if (ic)
			fb_show(&o, "ioctl(%d, %s 0x%lx, ", c->fd, ic->name,
				c->request);
		else
			fb_show(&o, "ioctl(%d, %s %lu (0x%lx), ", c->fd,
				d && d->other ? d->other : "request",
				c->request, c->request);
		if (!c->size) {
			fb_show(&o, "%lu", c->arg);
		} else if (!len) {
			fb_show(&o, "0x%lx", c->arg);
		} else {
			fb_show(&o, "{");
			if (ic && ic->show)
				ic->show(&o, data, len);
			else
				show_bytes(&o, data, len);
			fb_show(&o, "}");
		}
		fb_show(&o, ")");
		show_result(&o, c->result, c->err);
		return;
	case FB_CLOSE:
		fb_show(&o, "close(%d)", c->fd);
		show_result(&o, c->result, c->err);
		return;
	}
}

int trace_on(void)
{
	return __atomic_load_n(&calls_file, __ATOMIC_ACQUIRE) != NULL;
}

/*
 * Into the calls file, its bytes shown from the record where it holds
 * them; only what it lacks (a call no log kept, an ioctl's argument a
 * driver neither read nor stored) comes from the caller's memory as it
 * is now, where it can be read at all.
 */
static void trace_write(const struct call_record *c)
{
	struct fb_calls_file *f = calls_file;
	unsigned char bytes[FB_CALL_BYTES];
	const unsigned char *data = NULL;
	struct fb_call_slot *s;
	size_t len = 0;
	uint64_t n;

	if (!f)
		return;
	if (c->op == FB_WRITE || (c->op == FB_READ && c->result > 0) ||
	    (c->op == FB_IOCTL && c->size)) {
		size_t want = c->op == FB_WRITE ? c->count :
			      c->op == FB_READ ? (size_t)c->result : c->size;
		const void *from = c->op == FB_IOCTL ? (const void *)c->arg :
							c->buf;

		if (want > sizeof(bytes))
			want = sizeof(bytes);
		if (c->len >= want) {
			data = c->data;
			len = want;
		} else if (from &&
			   kshim_copy_from_user(bytes, from, want) == 0) {
			data = bytes;
			len = want;
		}
	}
	n = __atomic_fetch_add(&f->next, 1, __ATOMIC_ACQ_REL);
	s = &f->slot[n % FB_CALLS_SLOTS];
	__atomic_store_n(&s->seq, (uint32_t)(2 * n + 1), __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	s->pid = (int32_t)getpid();
	s->tid = (int32_t)syscall(SYS_gettid);
	s->op = (int32_t)c->op;
	s->t_ns = kshim_now_ns() - f->start_ns;
	s->err = c->result < 0 ? c->err : 0;
	snprintf(s->node, sizeof(s->node), "%s", c->node);
	s->len = (uint32_t)len;
	if (len)
		memcpy(s->bytes, data, len);
	trace_format(s->text, sizeof(s->text), c, data, len);
	__atomic_store_n(&s->seq, (uint32_t)(2 * n + 2), __ATOMIC_RELEASE);
}

FB_EXPORT int fb_calls_attach(const char *path)
{
	struct fb_calls_file *f;
	const char *port = getenv("BOARD_SERIAL");
	int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
	struct stat st;

	if (fd < 0)
		return -errno;
	if (fstat(fd, &st) || (size_t)st.st_size != FB_CALLS_FILE_BYTES) {
		syscall(SYS_close, fd);
		return -EINVAL;
	}
	f = mmap(NULL, FB_CALLS_FILE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED,
		 fd, 0);
	syscall(SYS_close, fd);
	if (f == MAP_FAILED)
		return -errno;
	if (__atomic_load_n(&f->magic, __ATOMIC_ACQUIRE) != FB_CALLS_MAGIC ||
	    f->version != FB_CALLS_VERSION || f->slots != FB_CALLS_SLOTS ||
	    f->slot_bytes != sizeof(struct fb_call_slot)) {
		munmap(f, FB_CALLS_FILE_BYTES);
		return -EINVAL;
	}
	snprintf(serial, sizeof(serial), "%s", port ? port : "");
	__atomic_store_n(&calls_file, f, __ATOMIC_RELEASE);
	return 0;
}

/* Traced from the start when FAKEBOARD_CALLS names a calls file. */
__attribute__((constructor)) static void trace_start(void)
{
	const char *path = getenv(FB_CALLS_ENV);

	if (path && *path && fb_calls_attach(path))
		fprintf(stderr, "fakeboard: %s is no calls file; calls are not traced\n",
			path);
}

/* ---- the serial port: libc's calls, watched and passed through ---- */

void trace_node_call(const struct call_record *c)
{
	int saved = errno;

	trace_write(c);
	errno = saved;
}

int trace_port_opened(const char *path, int flags, int fd)
{
	struct call_record c = { .op = FB_OPEN, .flags = flags, .result = fd,
				 .err = errno, .node = serial,
				 .decoder = &fb_tty_decoder };

	if (!trace_on() || !serial[0])
		return fd;
	if (!path || strcmp(path, serial)) {
		/* A descriptor the kernel closed on its own is reused. */
		if (trace_port(fd))
			__atomic_store_n(&watched[fd], 0, __ATOMIC_RELEASE);
		return fd;
	}
	if (fd >= 0 && fd < PORT_FDS)
		__atomic_store_n(&watched[fd], 1, __ATOMIC_RELEASE);
	trace_write(&c);
	errno = c.err;
	return fd;
}

int trace_port(int fd)
{
	return fd >= 0 && fd < PORT_FDS &&
	       __atomic_load_n(&watched[fd], __ATOMIC_ACQUIRE);
}

long trace_port_call(struct call_record *c)
{
	c->err = errno;
	c->node = serial;
	c->decoder = &fb_tty_decoder;
	if (c->op == FB_CLOSE)
		__atomic_store_n(&watched[c->fd], 0, __ATOMIC_RELEASE);
	if (c->op == FB_IOCTL)
		c->size = fb_ioctl_arg(&fb_tty_decoder, -1, -1,
				       c->request).size;
	trace_write(c);
	errno = c->err;
	return c->result;
}
