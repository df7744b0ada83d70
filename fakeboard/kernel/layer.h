/*
 * What the kernel layer's own files share, and nothing above them sees:
 * the layer's state in use (a process's own, or shared once attached)
 * with the lock over it, and the few calls one part makes of another.
 */
#ifndef KSHIM_LAYER_H
#define KSHIM_LAYER_H

#include "kshim.h"

extern struct kshim_state *kshim_layer;

void kshim_layer_lock(void);
void kshim_layer_unlock(void);

/* The operations registered under major, or NULL (chrdev.c). */
const struct file_operations *kshim_fops_at(unsigned int major);
/* d more (or fewer) open files of the module's devices (module.c). */
void kshim_module_get(const struct file_operations *fops, int d);

#endif
