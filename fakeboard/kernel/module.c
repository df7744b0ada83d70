/*
 * The one module linked in: its load and unload, and the count of open
 * files of its devices, which keeps it loaded.
 */
#include "layer.h"

extern int (*const kshim_initcall)(void);
extern void (*const kshim_exitcall)(void);

struct module __this_module;

int kshim_module_load(void)
{
	int ret;

	kshim_map_gpio();
	if (kshim_layer->loaded)
		return -EEXIST;
	ret = kshim_initcall();
	if (ret == 0)
		kshim_layer->loaded = 1;
	return ret;
}

int kshim_module_unload(void)
{
	if (!kshim_layer->loaded)
		return -ENOENT;
	if (__atomic_load_n(&kshim_layer->module_users, __ATOMIC_SEQ_CST))
		return -EBUSY;
	kshim_exitcall();
	kshim_layer->loaded = 0;
	return 0;
}

int kshim_module_loaded(void)
{
	return kshim_layer->loaded;
}

void kshim_module_get(const struct file_operations *fops, int d)
{
	if (fops->owner == THIS_MODULE)
		__atomic_add_fetch(&kshim_layer->module_users, d,
				   __ATOMIC_SEQ_CST);
}
