/*
 * A driver's decoder: how the trace shows a node's calls, in the words of
 * the driver that knows them, and how many bytes at an ioctl's argument a
 * call moves.  A driver fills one in (driver.h); the core decides each
 * ioctl's argument by it, and the trace names and shows each call by it.
 * It builds for a kernel too (kmod/), as driver.h does.
 */
#ifndef FAKEBOARD_DECODER_H
#define FAKEBOARD_DECODER_H

#ifdef __KERNEL__
#include <linux/stddef.h>
#include <linux/types.h>
#else
#include <stddef.h>
#endif

/*
 * How the trace shows a node's calls, next to the driver that knows them:
 * plain data (command names and numbers, argument sizes) and small show
 * functions that print a call's bytes in the driver's terms.  The show
 * functions are for the emulated board only: a kernel build leaves them
 * out (FB_SHOW gives NULL there), and a NULL one shows the bytes as hex.
 */
struct fb_show;
typedef void fb_show_fn(struct fb_show *out, const unsigned char *data,
			size_t len);

/* One request the driver knows, as the trace shows it. */
struct fb_request {
	unsigned long request;
	const char *name;
	/* Bytes at the argument it passes; 0: the argument is a number. */
	size_t size;
	fb_show_fn *show;
};

/* A driver's decoder: its requests, and what its bytes mean. */
struct fb_decoder {
	const struct fb_request *ioctls;
	size_t nioctls;
	/* What a write's or a read's bytes mean, after their hex and text. */
	fb_show_fn *write;
	fb_show_fn *read;
	/* What a request not listed is called ("command"). */
	const char *other;
};

/* The request's entry in a decoder, or NULL. */
static inline const struct fb_request *
fb_request_of(const struct fb_decoder *d, unsigned long request)
{
	for (size_t i = 0; d && i < d->nioctls; i++)
		if (d->ioctls[i].request == request)
			return &d->ioctls[i];
	return NULL;
}

#ifdef __KERNEL__
#define FB_SHOW(fn) NULL
#else
#define FB_SHOW(fn) (fn)
/* Appends to the trace's line, as printf. */
void fb_show(struct fb_show *out, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
#endif

/*
 * The bytes at an ioctl's argument, decided once for the log, the driver
 * and the trace alike: a node's own size (fb_set_ioctl_size; override,
 * -1 for none), else the size the decoder gives the request, else the
 * driver's ioctl_reads (reads), else the request's size bits.  The driver
 * reads them when a size is set for it (override, reads) or the request
 * writes; a scripted answer stores at them when the request reads and no
 * override is set.
 */
struct fb_ioctl_arg {
	size_t size;
	int in;			/* read by the driver, kept beforehand */
	int out;		/* a scripted answer's bytes go there */
};

static inline struct fb_ioctl_arg
fb_ioctl_arg(const struct fb_decoder *d, long reads, long override,
	     unsigned long request)
{
	const struct fb_request *listed = fb_request_of(d, request);
	unsigned int dir = (unsigned int)(request >> 30) & 3;
	struct fb_ioctl_arg a;

	if (override >= 0)
		a.size = (size_t)override;
	else if (listed)
		a.size = listed->size;
	else if (reads >= 0)
		a.size = (size_t)reads;
	else
		a.size = dir ? (request >> 16) & 0x3fff : 0;
	a.in = override >= 0 || reads >= 0 || (dir & 1);
	a.out = override < 0 && (dir & 2);
	return a;
}

#endif
