/* The emulated drivers' C library header, in the kernel. */
#ifndef FAKEBOARD_KMOD_SYS_TYPES_H
#define FAKEBOARD_KMOD_SYS_TYPES_H
#include <linux/types.h>
#endif
