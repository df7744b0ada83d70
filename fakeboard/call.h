/*
 * One call on the board as every layer that handles it sees it: the entry
 * points, the core, the trace and a test's view of the call log.
 *
 * One record per call: what the caller passed, what it got back and the
 * bytes the call moved, fetched from the caller's memory once.  The entry
 * point fills in what was passed, the file layer (core/files.c) the rest;
 * the call log keeps the record's bytes, the driver reads them and the
 * trace shows them.  The serial port's calls, which libc makes, are
 * recorded by the trace alone.
 */
#ifndef FAKEBOARD_CALL_H
#define FAKEBOARD_CALL_H

#include <stddef.h>

enum fb_op { FB_OPEN = 1, FB_READ, FB_WRITE, FB_IOCTL, FB_CLOSE };

struct fb_decoder;

struct call_record {
	int op;			/* enum fb_op */
	const char *path;	/* open: as passed */
	int fd, flags;		/* flags: open's */
	unsigned long request, arg;	/* ioctl */
	const void *buf;	/* read, write: the caller's buffer */
	size_t count;		/* read, write: bytes asked for */

	long result;
	int err;		/* errno, when result < 0 */
	/* ioctl: the bytes at the argument, as one rule decides for the
	 * log, the driver and the trace alike (fb_ioctl_arg, decoder.h). */
	size_t size;
	/*
	 * The bytes: written; delivered by a read; at an ioctl's argument
	 * as the call left them, where they are all known here (those the
	 * driver read, or those stored there).  They lie in board memory,
	 * valid while the board stays locked; NULL: none fetched.
	 */
	const unsigned char *data;
	size_t len;

	/* Whom the trace names: the node's path ("?": its node went in a
	 * reset), NULL for a call on no node; and its driver's decoder. */
	const char *node;
	const struct fb_decoder *decoder;
};

#endif
