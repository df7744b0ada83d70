package fakeboard;

import java.io.IOException;
import java.nio.file.Path;

/**
 * Memory of this process's own that no process can resize: a memfd made
 * at its size and sealed there (no shrinking, no growing, no more seals),
 * owner-only and not inherited by the programs this process starts. Other
 * processes open it as /proc/PID/fd/N while this process holds it.
 */
final class SealedMemory {
    static {
        System.loadLibrary("sealedmemory");
    }

    private SealedMemory() {}

    /** New memory of bytes (zeros), named name in /proc's links: its descriptor. */
    static int make(String name, long bytes) throws IOException {
        int fd = create(name, bytes);
        if (fd < 0)
            throw new IOException("cannot make the board's " + name + ": " + describe(-fd));
        return fd;
    }

    /** The memory's path for this process. */
    static Path path(int fd) {
        return Path.of("/proc/self/fd/" + fd);
    }

    /** The memory's path for any other process. */
    static Path pathFromOutside(int fd) {
        return Path.of("/proc/" + ProcessHandle.current().pid() + "/fd/" + fd);
    }

    /** Lets the descriptor go; mappings of the memory stay. */
    static void close(int fd) {
        release(fd);
    }

    /** The descriptor, or a negated errno. */
    private static native int create(String name, long bytes);
    private static native String describe(int errno);
    private static native void release(int fd);
}
