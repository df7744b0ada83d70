/* printk into the kernel log, one entry a call, level prefix included. */
#include "layer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Formats each message before taking the layer's lock, then appends it to the log in kshim_layer;
   once 64 entries are held, new ones are not stored until kshim_log_clear. */
int printk(const char *fmt, ...)
{
	char line[KSHIM_LOG_WIDTH];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	kshim_layer_lock();
	if (kshim_layer->log_n < KSHIM_LOG_LINES)
		memcpy(kshim_layer->log[kshim_layer->log_n++], line,
		       sizeof(line));
	kshim_layer_unlock();
	if (getenv("FAKEBOARD_KLOG"))
		fprintf(stderr, "kernel: %s", line);
	return n;
}

unsigned int kshim_log_count(void)
{
	return kshim_layer->log_n;
}

/* The pointer leads into the log itself, so its text can change after a clear. */
const char *kshim_log_line(unsigned int i)
{
	return i < kshim_layer->log_n ? kshim_layer->log[i] : NULL;
}

void kshim_log_clear(void)
{
	kshim_layer_lock();
	kshim_layer->log_n = 0;
	kshim_layer_unlock();
}
