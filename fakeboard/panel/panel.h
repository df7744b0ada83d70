/*
 * The virtual board's panel: a file of fixed layout, mapped shared, that
 * carries the board's state out of the program running on it and the
 * inputs a person sets back in.  Viewers (the page's server, the
 * terminal view) map the same file; any number may watch one board.
 *
 * All words are 32-bit, little-endian, at the offsets given; the Java
 * side (fakeboard.Panel) reads them by these offsets.
 *
 * Three parts, each with one kind of writer:
 * - the board part, written by the board's publisher thread; it is
 *   guarded by a sequence counter: the writer makes it odd, writes, makes
 *   it even again; a reader copies the part and keeps the copy only if
 *   the counter was even and unchanged across the copy, else retries.
 *   Nobody waits on anybody.
 * - the inputs, one word each, written whole by any viewer and read
 *   whole by the publisher; nothing spans two words.
 * - the serial part, written by whoever holds the serial cable (the
 *   board's runner), guarded like the board part by a counter of its own.
 */
#ifndef FAKEBOARD_PANEL_H
#define FAKEBOARD_PANEL_H

#include <stdint.h>

#define FB_PANEL_MAGIC 0x4c4e4150u	/* "PANL" */
#define FB_PANEL_VERSION 1
#define FB_PANEL_BYTES 4096

/* The environment variable naming the panel's file: the board runs as
 * a virtual board only when it is set. */
#define FB_PANEL_ENV "FAKEBOARD_PANEL"

/* Inputs' ranges; anything outside is ignored by the board. */
#define FB_PANEL_MAX_DISTANCE 200	/* the obstacle's distance, cm */
#define FB_PANEL_SWITCHES 0xFFu		/* eight switches */

/* Flags of the board part. */
#define FB_PANEL_LCD_DISPLAY 1u
#define FB_PANEL_LCD_CURSOR 2u
#define FB_PANEL_LCD_BLINK 4u
#define FB_PANEL_COMPASS_CALIBRATED 1u
#define FB_PANEL_COMPASS_APPLIED 2u

#define FB_PANEL_DOTS 64
#define FB_PANEL_SERIAL 256

struct fb_panel {
	/* 0: header, set once when the file is made */
	uint32_t magic;
	uint32_t version;
	uint32_t size;			/* FB_PANEL_BYTES */
	int32_t owner;			/* pid of the publishing process */

	/* 16: the board part */
	uint32_t seq;
	uint32_t frames;		/* publications so far */
	uint32_t gpio_con;		/* GPIO port registers 0x240, 0x244, 0x248 */
	uint32_t gpio_dat;
	uint32_t gpio_pud;		/* 32 */
	int32_t led_open;		/* descriptors open on /dev/corelamp */
	uint32_t buzzer;		/* the last byte written, 0 before any */
	uint32_t switches;		/* what a read of /dev/togglebank gives */
	uint32_t segment;		/* 48: the last value written, LE */
	uint32_t segment_len;		/* bytes of that write, 0 before any */
	uint32_t digits;		/* /dev/boarddigit likewise */
	uint32_t digits_len;
	uint32_t distance;		/* 64: what /dev/proximity reads */
	uint32_t heading;		/* what the compass reports */
	uint32_t compass_flags;
	uint32_t lcd_flags;
	uint16_t in_use[5];		/* 80: the compass words in use */
	uint16_t pad0;
	uint32_t lcd_cursor;		/* 92: 0-39 line 1, 40-79 line 2 */
	uint8_t lcd[2][40];		/* 96: both lines' cells as written */
	uint32_t dots_len;		/* 176 */
	uint8_t dots[FB_PANEL_DOTS];	/* 180: the dot-matrix's last text */
	uint8_t pad1[1024 - 244];

	/* 1024: the inputs */
	uint32_t in_switches;		/* low 8 bits, switch 1 in bit 0 */
	uint32_t in_distance;		/* cm, when not moving */
	uint32_t in_moving;		/* nonzero: the obstacle drifts */
	uint32_t in_heading;		/* degrees 0-359, when not turning */
	uint32_t in_turning;		/* nonzero: the board turns */
	uint8_t pad2[2048 - 1044];

	/* 2048: the serial part */
	uint32_t serial_seq;
	uint32_t far_present;		/* a person holds the far end */
	char app_end[64];		/* 2056: the app's end of the cable */
	char far_end[64];		/* 2120: the far end */
	uint32_t sent_len;		/* 2184: the app's last bytes sent */
	uint8_t sent[FB_PANEL_SERIAL];	/* 2188 */
	uint32_t got_len;		/* 2444: and received */
	uint8_t got[FB_PANEL_SERIAL];	/* 2448 */
	uint8_t pad3[FB_PANEL_BYTES - 2704];
};

#endif
