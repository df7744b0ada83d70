/*
 * The registry of the emulated drivers: the section fb_drivers, in which
 * each driver file's FB_DRIVER leaves a pointer to its table.  The linker
 * gathers them and marks where they start and stop.
 */
#include "registry.h"

int fb_driver_find(const char *name)
{
	for (unsigned int i = 0; name && i < fb_driver_count(); i++)
		if (strcmp(__start_fb_drivers[i]->name, name) == 0)
			return (int)i;
	return -1;
}
