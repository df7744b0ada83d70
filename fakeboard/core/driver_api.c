/*
 * What the seam (driver.h) promises the drivers: the caller's memory,
 * stores at an ioctl's argument, and a node's state for the board side.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>

struct event *ioctl_running;

int fb_copy_from_user(void *dst, const void *src, size_t n)
{
	return kshim_copy_from_user(dst, src, n) ? -EFAULT : 0;
}

int fb_copy_to_user(void *dst, const void *src, size_t n)
{
	return kshim_copy_to_user(dst, src, n) ? -EFAULT : 0;
}

int fb_ioctl_store(unsigned long arg, const void *src, size_t n)
{
	if (kshim_copy_to_user((void *)arg, src, n))
		return -EFAULT;
	if (ioctl_running)
		log_keep(ioctl_running, src, n, 0);
	return 0;
}

void *fb_state_lock(const char *path, const struct fb_driver *drv, int *err)
{
	struct node *n;

	core_lock();
	n = node_find(path);
	if (n && node_driver(n) == drv)
		return n->dev.state;
	*err = n ? -ENODEV : -ENOENT;
	core_unlock();
	return NULL;
}

void fb_state_unlock(void)
{
	core_unlock();
}
