/*
 * The emulated character LCD's board side: what it holds (charpanel.c).
 */
#ifndef FAKEBOARD_DRIVERS_CHARPANEL_H
#define FAKEBOARD_DRIVERS_CHARPANEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define FB_CHARPANEL_CELLS 40	/* a line's cells */
#define FB_CHARPANEL_SHOWN 16	/* of them, the columns the panel shows */
struct fb_charpanel {
	uint8_t line[2][FB_CHARPANEL_CELLS];	/* the bytes as written */
	unsigned int cursor;	/* next cell: 0-39 line 1, 40-79 line 2 */
	int display, cursor_on, blink;
};
/* 0, -ENOENT without the node, -ENODEV when it is no LCD. */
int fb_charpanel_get(const char *path, struct fb_charpanel *out);

#ifdef __cplusplus
}
#endif

#endif
