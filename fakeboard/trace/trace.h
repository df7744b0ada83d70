/*
 * The trace: each call on a board node or on the serial port, decoded by
 * the description its driver gives (decoder.h) and written into the calls
 * file (calls_file.h) as it happens.  The serial port is no board node:
 * its calls pass to libc untouched, and the trace only watches them.
 */
#ifndef FAKEBOARD_TRACE_H
#define FAKEBOARD_TRACE_H

#include "call.h"

int trace_on(void);
/* A call on a board node as the file layer recorded it (c->node, board
 * locked): into the calls file, errno kept. */
void trace_node_call(const struct call_record *c);

/*
 * The serial port: an open of any path that libc made (its descriptor,
 * errno as the open left it), and the calls on the descriptor it gave,
 * made by libc and handed over with their result and errno as the call
 * left it: the result again, errno kept.
 */
int trace_port_opened(const char *path, int flags, int fd);
/* Whether fd is the watched port; read without any lock. */
int trace_port(int fd);
long trace_port_call(struct call_record *c);

/* How the serial port's calls are shown (serial_port.c). */
extern const struct fb_decoder fb_tty_decoder;

#endif
