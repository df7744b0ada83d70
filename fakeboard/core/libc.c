/*
 * libc underneath the board: its own functions by name, which the entry
 * points take over; the raw system calls the board makes where libc's
 * would come back to it; and how the board gives up.
 */
#define _GNU_SOURCE
#include "board.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

void *core_libc(const char *name)
{
	void *p = dlsym(RTLD_NEXT, name);

	if (!p) {
		fprintf(stderr, "fakeboard: no libc %s\n", name);
		abort();
	}
	return p;
}

void core_die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	fputs("fakeboard: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	abort();
}

int sys_open(const char *path, int flags)
{
	return (int)syscall(SYS_openat, AT_FDCWD, path, flags);
}

int libc_close(int fd)
{
	REAL(close, int (*)(int));
	return real_close(fd);
}
