/*
 * File status and position: fstat of an emulated descriptor, stat of a
 * board path on the virtual board, lseek.
 */
#define _GNU_SOURCE
#include "entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* A node's device in a stat record (struct stat or stat64). */
#define SHOW_DEVICE(st, mode, major, minor, ino)			\
	do {								\
		(st)->st_mode = (mode);					\
		(st)->st_rdev = makedev((major), (minor));		\
		(st)->st_ino = (ino);					\
		(st)->st_size = 0;					\
	} while (0)

/* The open file's device, over what the kernel says of the stand-in. */
#define FSTAT(name, type)						\
	ENTRY(int) fb_entry_##name(int fd, type *st)			\
	{								\
		REAL(name, int (*)(int, type *));			\
		int r, saved;						\
									\
		if (!core_emulated(fd))					\
			return real_##name(fd, st);			\
		core_lock();						\
		r = real_##name(fd, st);				\
		saved = errno;						\
		if (r == 0 && core_emulated(fd)) {			\
			unsigned int mode, major, minor, ino;		\
									\
			core_device(fd, &mode, &major, &minor, &ino);	\
			SHOW_DEVICE(st, mode, major, minor, ino);	\
		}							\
		core_unlock();						\
		errno = saved;						\
		return r;						\
	}
FSTAT(fstat, struct stat)
FSTAT(fstat64, struct stat64)

/*
 * By path, on the virtual board (core_show_paths): a node's device as
 * fstat shows it on an open one, over what the kernel says of the null
 * device; /proc/devices as its descriptor's.  Elsewhere, libc's answer.
 */
#define STAT_PATH(name, type, fst, at_args, at_call, null_call)	\
	ENTRY(int) fb_entry_##name at_args				\
	{								\
		REAL(name, int (*) at_args);				\
		REAL(fst, int (*)(int, type *));			\
		unsigned int mode, major, minor, ino;			\
		int kind, fd, r, saved;					\
									\
		if (!core_paths_shown())				\
			return real_##name at_call;			\
		core_lock();						\
		kind = core_path(path, &mode, &major, &minor, &ino, &fd); \
		if (kind == 0) {					\
			core_unlock();					\
			return real_##name at_call;			\
		}							\
		r = kind < 0 ? -1 : kind == 2 ? real_##fst(fd, st) :	\
			real_##name null_call;				\
		saved = errno;						\
		if (r == 0 && kind == 1)				\
			SHOW_DEVICE(st, mode, major, minor, ino);	\
		core_unlock();						\
		errno = saved;						\
		return r;						\
	}
STAT_PATH(stat, struct stat, fstat, (const char *path, struct stat *st),
	  (path, st), ("/dev/null", st))
STAT_PATH(stat64, struct stat64, fstat64,
	  (const char *path, struct stat64 *st), (path, st), ("/dev/null", st))
STAT_PATH(lstat, struct stat, fstat, (const char *path, struct stat *st),
	  (path, st), ("/dev/null", st))
STAT_PATH(lstat64, struct stat64, fstat64,
	  (const char *path, struct stat64 *st), (path, st), ("/dev/null", st))
STAT_PATH(fstatat, struct stat, fstat,
	  (int dirfd, const char *path, struct stat *st, int flags),
	  (dirfd, path, st, flags), (AT_FDCWD, "/dev/null", st, 0))
STAT_PATH(fstatat64, struct stat64, fstat64,
	  (int dirfd, const char *path, struct stat64 *st, int flags),
	  (dirfd, path, st, flags), (AT_FDCWD, "/dev/null", st, 0))

ENTRY(off_t) fb_entry_lseek(int fd, off_t off, int whence)
{
	REAL(lseek, off_t (*)(int, off_t, int));

	if (core_emulated(fd))
		ROUTED_AS(off_t, core_lseek(fd, off, whence, sizeof(off_t)));
	return real_lseek(fd, off, whence);
}

ENTRY(off64_t) fb_entry_lseek64(int fd, off64_t off, int whence)
{
	REAL(lseek64, off64_t (*)(int, off64_t, int));

	if (core_emulated(fd))
		ROUTED_AS(off64_t, core_lseek(fd, off, whence, sizeof(off64_t)));
	return real_lseek64(fd, off, whence);
}

STUB(fstat)
STUB(fstat64)
STUB(stat)
STUB(stat64)
STUB(lstat)
STUB(lstat64)
STUB(fstatat)
STUB(fstatat64)
STUB(lseek)
STUB_STACK_ARGS(lseek64)
