/*
 * The emulated drivers the board has, as the core learns them: each
 * driver registers itself (FB_DRIVER, driver.h), and a node names its
 * driver by its place here, which is the same in every process of one
 * build.
 */
#ifndef FAKEBOARD_DRIVERS_REGISTRY_H
#define FAKEBOARD_DRIVERS_REGISTRY_H

#include "driver.h"

/* Where the linker gathered the drivers' pointers, in link order. */
extern const struct fb_driver *const __start_fb_drivers[]
	__attribute__((visibility("hidden")));
extern const struct fb_driver *const __stop_fb_drivers[]
	__attribute__((visibility("hidden")));

static inline unsigned int fb_driver_count(void)
{
	return (unsigned int)(__stop_fb_drivers - __start_fb_drivers);
}

static inline const struct fb_driver *fb_driver_at(unsigned int i)
{
	return __start_fb_drivers[i];
}

/* Its place, or -1 for a name no driver has. */
int fb_driver_find(const char *name);

#endif
