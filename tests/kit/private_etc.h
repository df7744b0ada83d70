// A private /etc: the calling process moves to a mount namespace of its
// own and covers /etc there, so the tests of the compass calibration file,
// whose path is fixed, never touch the machine's /etc.  Needs root; the
// process must have one thread.
//
// It keeps a program's own writes to /etc (a calibration, a test's
// planted files) off the machine, and nothing more: it is no sandbox.  The
// process stays root with every capability in a namespace whose mounts it
// may change, so a program that means to reach the machine's /etc does
// (umount /etc, or a bind of the root elsewhere, then writes there).
#ifndef TESTS_KIT_PRIVATE_ETC_H
#define TESTS_KIT_PRIVATE_ETC_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace private_etc {

// For the mounts whose source and type the kernel ignores (binds,
// remounts, propagation): valgrind checks them as strings all the same.
constexpr char IGNORED[] = "none";

// A mount namespace of the process's own, whose mounts reach no other
// namespace: 0 or -errno.
inline int enter()
{
    if (unshare(CLONE_NEWNS) != 0)
        return -errno;
    if (mount(IGNORED, "/", IGNORED, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -errno;
    return 0;
}

// An empty tmpfs on /etc, mounted with these options: 0 or -errno.
inline int tmpfs(const char *options)
{
    if (mount("private-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
        return -errno;
    return 0;
}

// Where overlay() keeps what is written to /etc.
constexpr char OVERLAY_UPPER[] = "/etc/.private-etc-upper";

// The machine's /etc seen through an overlay whose changes land in a small
// tmpfs: what a JVM reads there stays in view, and what is written through
// /etc stays in the tmpfs (a root program may still unmount it: see the
// top).  0 or -errno.
inline int overlay()
{
    int lower = open("/etc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lower < 0)
        return -errno;
    int err = tmpfs("size=1m,mode=0755");
    if (!err && (mkdir(OVERLAY_UPPER, 0755) != 0 ||
                 mkdir("/etc/.private-etc-work", 0755) != 0))
        err = -errno;
    char options[160];
    std::snprintf(options, sizeof options,
                  "lowerdir=/proc/self/fd/%d,upperdir=%s,"
                  "workdir=/etc/.private-etc-work", lower, OVERLAY_UPPER);
    if (!err && mount("private-etc", "/etc", "overlay", 0, options) != 0)
        err = -errno;
    close(lower);
    return err;
}

} // namespace private_etc

#endif
