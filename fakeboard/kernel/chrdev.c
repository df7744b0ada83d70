/*
 * The character-device registry: a driver's operations by major, kept
 * as their place relative to the layer's code so that the registry can
 * live in memory that several processes share.
 */
#include "layer.h"

#include <stdio.h>
#include <string.h>

/* A table's place relative to the layer's own code: the same in every
 * process that runs this build, wherever it is loaded. */
static long fops_place(const struct file_operations *fops)
{
	return (long)((uintptr_t)fops - (uintptr_t)&__this_module);
}

const struct file_operations *kshim_fops_at(unsigned int major)
{
	if (major >= KSHIM_MAX_MAJOR || !kshim_layer->chrdevs[major].used)
		return NULL;
	return (const struct file_operations *)
		((uintptr_t)&__this_module +
		 (uintptr_t)kshim_layer->chrdevs[major].fops);
}

int register_chrdev(unsigned int major, const char *name,
		    const struct file_operations *fops)
{
	int ret = 0;

	if (major >= KSHIM_MAX_MAJOR)
		return -EINVAL;
	kshim_layer_lock();
	if (major == 0) {
		/* Dynamic majors come from 254 down, as in the kernel. */
		for (major = 254;
		     major > 0 && kshim_layer->chrdevs[major].used;)
			major--;
		ret = major ? (int)major : -EBUSY;
	} else if (kshim_layer->chrdevs[major].used) {
		ret = -EBUSY;
	}
	if (ret >= 0) {
		snprintf(kshim_layer->chrdevs[major].name,
			 sizeof(kshim_layer->chrdevs[major].name), "%s", name);
		kshim_layer->chrdevs[major].fops = fops_place(fops);
		kshim_layer->chrdevs[major].used = 1;
	}
	kshim_layer_unlock();
	return ret;
}

void unregister_chrdev(unsigned int major, const char *name)
{
	if (major >= KSHIM_MAX_MAJOR)
		return;
	kshim_layer_lock();
	if (kshim_layer->chrdevs[major].used &&
	    strcmp(kshim_layer->chrdevs[major].name, name) == 0)
		memset(&kshim_layer->chrdevs[major], 0,
		       sizeof(kshim_layer->chrdevs[major]));
	kshim_layer_unlock();
}

int kshim_chrdev_name(unsigned int major, char *name, size_t size)
{
	int used;

	if (major >= KSHIM_MAX_MAJOR)
		return 0;
	kshim_layer_lock();
	used = kshim_layer->chrdevs[major].used;
	if (used)
		snprintf(name, size, "%s", kshim_layer->chrdevs[major].name);
	kshim_layer_unlock();
	return used;
}
