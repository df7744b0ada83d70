/* The emulated drivers' C library header, in the kernel. */
#ifndef FAKEBOARD_KMOD_STDDEF_H
#define FAKEBOARD_KMOD_STDDEF_H
#include <linux/stddef.h>
#include <linux/types.h>
#endif
