/*
 * The virtual board's panel: a file of fixed layout, mapped shared, that
 * carries the board's state out of the program running on it and the
 * inputs a person sets back in.  Viewers (the page's server, the test
 * API, the terminal view) map the same file; any number may watch one
 * board.
 *
 * All words are little-endian.  The Java side reads them by offsets made
 * from this header when it is built (fakeboard.PanelLayout).
 *
 * After the header, three parts, each with one kind of writer:
 * - the ring of frames, written by the board (panel.c, frame.c) with the
 *   board locked, so one frame at a time, in the order of the changes:
 *   each change to what the board shows is published as a frame of its
 *   own, in the call that made it.  Frame n lies in ring[n % FRAMES]; its
 *   counter is odd while it is written there and 2n + 2 once it is whole;
 *   only then does published become n + 1.  A reader copies a frame and
 *   keeps the copy only if the counter read 2n + 2 before and after; a
 *   larger one means the ring has gone round past it.  Nobody waits on
 *   the board.  A viewer that waits for a frame adds itself to waiting
 *   and waits on published (a futex): each publication wakes it.
 * - the inputs, one word each, written whole by any viewer and read
 *   whole by the board; nothing spans two words.  A viewer adds one to
 *   in_count after its input and wakes whoever waits on it (a futex); a
 *   frame says in inputs_taken which count it took the inputs at.
 * - the serial part, written by whoever holds the serial cable (the
 *   board's runner), guarded by a counter of its own as a frame is.
 */
#ifndef FAKEBOARD_PANEL_FILE_H
#define FAKEBOARD_PANEL_FILE_H

#include <stdint.h>

#define FB_PANEL_MAGIC 0x4c4e4150u	/* "PANL" */
#define FB_PANEL_VERSION 2
#define FB_PANEL_FRAMES 256		/* the ring: the newest frames */
#define FB_PANEL_FRAME_BYTES 256
#define FB_PANEL_RING 4096		/* where the ring starts */
#define FB_PANEL_BYTES (FB_PANEL_RING + FB_PANEL_FRAMES * FB_PANEL_FRAME_BYTES)

/* The environment variable naming the panel's file: the board runs as
 * a virtual board only when it is set. */
#define FB_PANEL_ENV "FAKEBOARD_PANEL"

/* Inputs' ranges; anything outside is ignored by the board. */
#define FB_PANEL_MAX_DISTANCE 200	/* the obstacle's distance, cm */
#define FB_PANEL_SWITCHES 0xFFu		/* eight switches */
#define FB_PANEL_HEADINGS 360		/* the compass's degrees, 0-359 */

/* Flags of a frame. */
#define FB_PANEL_LCD_DISPLAY 1u
#define FB_PANEL_LCD_CURSOR 2u
#define FB_PANEL_LCD_BLINK 4u
#define FB_PANEL_COMPASS_CALIBRATED 1u
#define FB_PANEL_COMPASS_APPLIED 2u

#define FB_PANEL_DOTS 64
#define FB_PANEL_SERIAL 256

/* What the board showed, as one publication of it. */
struct fb_panel_frame {
	uint32_t seq;			/* see above */
	int32_t publisher;		/* the process that published it */
	uint32_t frames;		/* that process's publications so far,
					 * counted afresh in each */
	uint32_t inputs_taken;		/* in_count when the inputs were last
					 * taken onto the board */
	int64_t t_ns;			/* CLOCK_MONOTONIC when it was made */
	uint32_t gpio_con;		/* GPIO port registers 0x240, 0x244, 0x248 */
	uint32_t gpio_dat;
	uint32_t gpio_pud;
	int32_t led_open;		/* descriptors open on /dev/corelamp */
	uint32_t buzzer;		/* the last byte written, 0 before any */
	uint32_t switches;		/* what a read of /dev/togglebank gives */
	uint32_t segment;		/* the last value written, LE */
	uint32_t segment_len;		/* bytes of that write, 0 before any */
	uint32_t digits;		/* /dev/boarddigit likewise */
	uint32_t digits_len;
	uint32_t distance;		/* what /dev/proximity reads */
	uint32_t heading;		/* what the compass reports */
	uint32_t compass_flags;
	uint32_t lcd_flags;
	uint16_t in_use[5];		/* the compass words in use */
	uint16_t pad0;
	uint32_t lcd_cursor;		/* 0-39 line 1, 40-79 line 2 */
	uint8_t lcd[2][40];		/* both lines' cells as written */
	uint32_t dots_len;
	uint8_t dots[FB_PANEL_DOTS];	/* the dot-matrix's last text */
	uint8_t pad1[FB_PANEL_FRAME_BYTES - 244];
};

struct fb_panel {
	/* 0: header, set once when the file is made */
	uint32_t magic;
	uint32_t version;
	uint32_t size;			/* FB_PANEL_BYTES */
	int32_t owner;			/* pid of the process that takes the
					 * inputs onto the board */
	/* 16: the ring's count */
	uint32_t published;		/* frames so far (a futex) */
	uint32_t waiting;		/* viewers waiting on published */
	uint8_t pad0[1024 - 24];

	/* 1024: the inputs */
	uint32_t in_switches;		/* low 8 bits, switch 1 in bit 0 */
	uint32_t in_distance;		/* cm, when not moving */
	uint32_t in_moving;		/* nonzero: the obstacle drifts */
	uint32_t in_heading;		/* degrees, when not turning */
	uint32_t in_turning;		/* nonzero: the board turns */
	uint32_t in_count;		/* inputs set so far (a futex) */
	uint8_t pad1[1024 - 24];

	/* 2048: the serial part */
	uint32_t serial_seq;
	uint32_t far_present;		/* a person holds the far end */
	char app_end[64];		/* the app's end of the cable */
	char far_end[64];		/* the far end */
	uint32_t sent_len;		/* the app's last bytes sent */
	uint8_t sent[FB_PANEL_SERIAL];
	uint32_t got_len;		/* and received */
	uint8_t got[FB_PANEL_SERIAL];
	uint8_t pad2[FB_PANEL_RING - 2704];

	/* 4096: the ring */
	struct fb_panel_frame ring[FB_PANEL_FRAMES];
};

#endif
