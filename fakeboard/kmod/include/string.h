/* The emulated drivers' C library header, in the kernel. */
#ifndef FAKEBOARD_KMOD_STRING_H
#define FAKEBOARD_KMOD_STRING_H
#include <linux/string.h>
#endif
