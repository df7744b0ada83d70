/*
 * The kernel layer's state: each process's own until it attaches to
 * memory that every process on the board shares, and the lock over it.
 */
#include "layer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct kshim_state kshim_own = { .lock = PTHREAD_MUTEX_INITIALIZER };
struct kshim_state *kshim_layer = &kshim_own;

void kshim_layer_lock(void)
{
	kshim_mutex_lock(&kshim_layer->lock);
}

void kshim_layer_unlock(void)
{
	pthread_mutex_unlock(&kshim_layer->lock);
}

void kshim_attach(struct kshim_state *s, int fresh)
{
	if (fresh) {
		memset(s, 0, sizeof(*s));
		if (kshim_mutex_init_shared(&s->lock)) {
			fprintf(stderr, "kshim: cannot set up a shared lock\n");
			abort();
		}
	}
	kshim_layer = s;
}
