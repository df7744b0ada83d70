/*
 * The emulated drivers the board has, as the core learns them: each
 * driver registers itself (FB_DRIVER, driver.h), and a node names its
 * driver by its place here, which is the same in every process of one
 * build.
 */
#ifndef FAKEBOARD_DRIVERS_REGISTRY_H
#define FAKEBOARD_DRIVERS_REGISTRY_H

#include "driver.h"

unsigned int fb_driver_count(void);
const struct fb_driver *fb_driver_at(unsigned int i);
/* Its place, or -1 for a name no driver has. */
int fb_driver_find(const char *name);

#endif
