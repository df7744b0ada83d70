// with_private_etc COMMAND...: runs the command (a JVM test of the compass
// bridge) in a mount namespace of its own, where /etc is the machine's
// seen through an overlay on a small tmpfs.  The JVM still finds its
// settings there; the calibration file it writes there stays in the tmpfs.
// No sandbox: a root program that means to reach the machine's /etc can
// (private_etc.h says how).
#include <cstdio>
#include <cstring>

#include "private_etc.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    int err = private_etc::enter();
    if (!err)
        err = private_etc::overlay();
    if (err) {
        std::fprintf(stderr, "%s: no private /etc (root needed): %s\n", argv[0],
                     std::strerror(-err));
        return 1;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
