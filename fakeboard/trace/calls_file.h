/*
 * The calls file: every call a program makes on a board node or on the
 * serial port, decoded as it happens, for a viewer (the trace, the page's
 * calls panel) to read without ever holding the program up.
 *
 * When FAKEBOARD_CALLS names a file of this layout, every process on the
 * board writes each call it makes into the ring of slots: it claims the
 * next call number with one atomic add, makes the slot's counter odd,
 * writes the slot and makes the counter 2 * number + 2.  A reader that
 * wants call number k copies slot k % FB_CALLS_SLOTS and keeps the copy
 * only when the counter read 2k + 2 before and after; a larger counter
 * means the ring has gone round past k.  Nobody waits on anybody, and
 * nothing is allocated on the program's side.
 *
 * All words are little-endian at the offsets given; the Java side
 * (fakeboard.CallsFile) reads them by these offsets.
 */
#ifndef FAKEBOARD_CALLS_FILE_H
#define FAKEBOARD_CALLS_FILE_H

#include <stdint.h>

#define FB_CALLS_ENV "FAKEBOARD_CALLS"
#define FB_CALLS_MAGIC 0x534c4c43u	/* "CLLS" */
#define FB_CALLS_VERSION 1
#define FB_CALLS_SLOTS 1024
#define FB_CALL_NODE 48
#define FB_CALL_BYTES 64
#define FB_CALL_TEXT 368

struct fb_call_slot {
	uint32_t seq;			/* 0: see above */
	int32_t pid;			/* 4 */
	int32_t tid;			/* 8 */
	int32_t op;			/* 12: enum fb_op */
	int64_t t_ns;			/* 16: since the file's start */
	int32_t err;			/* 24: errno of a refused call, else 0 */
	uint32_t len;			/* 28: bytes kept below */
	char node[FB_CALL_NODE];	/* 32: the node's path */
	uint8_t bytes[FB_CALL_BYTES];	/* 80: written, read, or at the
					 * ioctl's argument afterwards */
	char text[FB_CALL_TEXT];	/* 144: the call decoded */
};

struct fb_calls_file {
	uint32_t magic;			/* 0: set last by its maker */
	uint32_t version;
	uint32_t slots;			/* FB_CALLS_SLOTS */
	uint32_t slot_bytes;		/* sizeof(struct fb_call_slot) */
	int64_t start_ns;		/* 16: CLOCK_MONOTONIC at the start */
	uint64_t next __attribute__((aligned(8)));	/* 24: calls so far */
	uint8_t pad[32];
	struct fb_call_slot slot[FB_CALLS_SLOTS];	/* 64 */
};

#define FB_CALLS_FILE_BYTES sizeof(struct fb_calls_file)

#ifdef __cplusplus
extern "C" {
#endif

/* From now on every call on a board node, and on the serial port that
 * BOARD_SERIAL names, goes decoded into the calls file at path, as
 * FAKEBOARD_CALLS does at start-up: 0, or -errno (-EINVAL: no calls file
 * of this build). */
int fb_calls_attach(const char *path);

#ifdef __cplusplus
}
#endif

#endif
