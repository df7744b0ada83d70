/*
 * The emulated compass sensor's board side: what it holds, and what
 * it yields (magsense.c).
 */
#ifndef FAKEBOARD_DRIVERS_MAGSENSE_H
#define FAKEBOARD_DRIVERS_MAGSENSE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define FB_MAGSENSE_WORDS 5
struct fb_magsense {
	uint16_t heading;	/* what the heading command reports */
	uint16_t calibration[FB_MAGSENSE_WORDS]; /* the last calibration's */
	int calibrated;		/* whether there was one */
	uint16_t in_use[FB_MAGSENSE_WORDS]; /* last written, then applied */
	int applied;		/* whether any were */
	unsigned int step;	/* see fb_magsense_set_step */
	unsigned int calibrations; /* how many there were */
};
/* The heading from now on (0-65535, else -EINVAL), and the words the next
 * calibration yields; 0, -ENOENT without the node, -ENODEV when it is no
 * compass. */
int fb_magsense_set_heading(const char *path, unsigned int heading);
int fb_magsense_set_calibration(const char *path,
				const uint16_t words[FB_MAGSENSE_WORDS]);
/* From now on each calibration adds step (0-65535) to every word the next
 * one yields, modulo 2^16: each calibration yields words of its own. */
int fb_magsense_set_step(const char *path, unsigned int step);
int fb_magsense_get(const char *path, struct fb_magsense *out);

#ifdef __cplusplus
}
#endif

#endif
