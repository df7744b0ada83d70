/*
 * The plain driver's board side: a node's value (plain.c).
 */
#ifndef FAKEBOARD_DRIVERS_PLAIN_H
#define FAKEBOARD_DRIVERS_PLAIN_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What each read of a plain node delivers from now on (a sensor's
 * value, the switches). */
int fb_set_value(const char *path, const void *bytes, size_t len);

#ifdef __cplusplus
}
#endif

#endif
