/*
 * The nodes boardcheck checks: each as its library opens it.
 */
#ifndef BOARDCHECK_NODES_H
#define BOARDCHECK_NODES_H

#include <stddef.h>

#define CORELAMP_MAJOR 247

/* Each node as its library opens it: path, flags, and what that does. */
struct node {
	const char *what;
	const char *path;
	const char *lib;	/* the library that opens it */
	int flags;
	const char *how;	/* the flags in words */
	const char *effect;	/* what an open does to the peripheral */
	int major;		/* fixed major, or -1 */
};

/* The board's fixed nodes, board_node_count of them. */
extern const struct node board_nodes[];
extern const size_t board_node_count;
/* The serial port, at whatever path the command line names. */
extern const struct node serial_node;

#endif
