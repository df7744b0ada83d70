/* The emulated drivers' C library header, in the kernel. */
#ifndef FAKEBOARD_KMOD_ERRNO_H
#define FAKEBOARD_KMOD_ERRNO_H
#include <linux/errno.h>
#endif
