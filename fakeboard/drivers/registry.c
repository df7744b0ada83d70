/*
 * The registry of the emulated drivers: the section fb_drivers, in which
 * each driver file's FB_DRIVER leaves a pointer to its table.  The linker
 * gathers them and marks where they start and stop.
 */
#include "registry.h"

/* The board's own: out of the library's interface. */
extern const struct fb_driver *const __start_fb_drivers[]
	__attribute__((visibility("hidden")));
extern const struct fb_driver *const __stop_fb_drivers[]
	__attribute__((visibility("hidden")));

unsigned int fb_driver_count(void)
{
	return (unsigned int)(__stop_fb_drivers - __start_fb_drivers);
}

const struct fb_driver *fb_driver_at(unsigned int i)
{
	return __start_fb_drivers[i];
}

int fb_driver_find(const char *name)
{
	for (unsigned int i = 0; name && i < fb_driver_count(); i++)
		if (strcmp(__start_fb_drivers[i]->name, name) == 0)
			return (int)i;
	return -1;
}
