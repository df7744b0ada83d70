/*
 * The board's nodes as their libraries open them, and the serial port's.
 */
#include "nodes.h"

#include <fcntl.h>

/* What an open does beyond taking a descriptor, for a driver of its own. */
#define PLAIN_OPEN "nothing is read or written; its driver sees an open " \
	"and a close"

const struct node board_nodes[] = {
	{ "LEDs", "/dev/corelamp", "libcorelamp", O_WRONLY, "write-only",
	  "the module drives all eight LEDs low (off) on every open",
	  CORELAMP_MAJOR },
	{ "buzzer", "/dev/buzzer", "libbuzzer", O_WRONLY, "write-only",
	  PLAIN_OPEN, -1 },
	{ "DIP switches", "/dev/togglebank", "libtogglebank", O_RDONLY,
	  "read-only", PLAIN_OPEN, -1 },
	{ "segment display", "/dev/segment", "libdigitrow", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "digit display", "/dev/boarddigit", "libboarddigit",
	  O_RDWR | O_SYNC, "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "dot-matrix", "/dev/pixelgrid", "libpixelgrid", O_RDWR | O_SYNC,
	  "read-write, synchronous", PLAIN_OPEN, -1 },
	{ "proximity sensor", "/dev/proximity", "libproximity", O_RDONLY,
	  "read-only", PLAIN_OPEN, -1 },
	{ "LCD", "/dev/charpanel", "libcharpanel", O_WRONLY | O_NONBLOCK,
	  "write-only, non-blocking", PLAIN_OPEN, -1 },
	{ "compass", "/dev/magsense_sensor", "libmagsense", O_RDWR,
	  "read-write", PLAIN_OPEN, -1 },
};

const size_t board_node_count = sizeof(board_nodes) / sizeof(*board_nodes);

/* The library opens the port blocking; boardcheck adds O_NONBLOCK so that
 * a port waiting for its carrier cannot hang the check. */
const struct node serial_node = {
	"serial port", NULL, "libSerialLine", O_RDWR | O_NOCTTY,
	"read-write, not as the controlling terminal", "most ports raise "
	"their modem lines (DTR, RTS) on open and may drop them on close; "
	"the line settings are left alone", -1
};
