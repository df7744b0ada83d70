/* The emulated drivers' C library header, in the kernel. */
#ifndef FAKEBOARD_KMOD_STDINT_H
#define FAKEBOARD_KMOD_STDINT_H
#include <linux/types.h>
#endif
