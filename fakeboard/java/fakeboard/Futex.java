package fakeboard;

import java.nio.ByteBuffer;

/**
 * A 32-bit word of a board file's mapping that processes wait on and wake
 * (a futex, shared by every process that maps the file: the board's
 * programs wake the viewers that wait on the panel, and a viewer the
 * board). No thread's interrupt reaches a wait here: whoever waits bounds
 * it with its time.
 */
final class Futex {
    static {
        System.loadLibrary("boardfutex");
    }

    private Futex() {}

    /** Waits while the word at offset of map holds expected, for ns at most; also returns when woken. */
    static native void await(ByteBuffer map, int offset, int expected, long ns);

    /** Wakes every thread of every process that waits on the word. */
    static native void wake(ByteBuffer map, int offset);
}
