/* The GPIO block at the board kernel's fixed address. */
#include "kshim.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

/* Maps one 4096-byte register page at KSHIM_GPIO_BLOCK, private or from a shared file; the first
   mapping made stays in use, so a shared one must come before any kshim_gpio_read or
   kshim_gpio_write, which map a private page. */
static volatile u32 *kshim_gpio;

static void map_gpio(int flags, int fd, long off)
{
	void *p;

	if (kshim_gpio)
		return;
	p = mmap((void *)KSHIM_GPIO_BLOCK, 4096, PROT_READ | PROT_WRITE,
		 flags | MAP_FIXED_NOREPLACE, fd, off);
	/* One comparison catches both a failed map and one placed elsewhere. */
	if (p != (void *)KSHIM_GPIO_BLOCK) {
		fprintf(stderr, "kshim: cannot map the GPIO block at %#lx\n",
			KSHIM_GPIO_BLOCK);
		abort();
	}
	kshim_gpio = p;
}

void kshim_map_gpio(void)
{
	map_gpio(MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void kshim_map_gpio_shared(int fd, long off)
{
	map_gpio(MAP_SHARED, fd, off);
}

u32 kshim_gpio_read(unsigned int offset)
{
	kshim_map_gpio();
	return kshim_gpio[offset / 4];
}

void kshim_gpio_write(unsigned int offset, u32 val)
{
	kshim_map_gpio();
	kshim_gpio[offset / 4] = val;
}
