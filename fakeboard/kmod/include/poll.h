/* The emulated drivers' C library header, in the kernel. */
#ifndef FAKEBOARD_KMOD_POLL_H
#define FAKEBOARD_KMOD_POLL_H
#include <linux/poll.h>
#endif
