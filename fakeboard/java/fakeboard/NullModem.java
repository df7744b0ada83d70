package fakeboard;

import java.io.FileDescriptor;
import java.io.IOException;

/**
 * The serial port's virtual null-modem cable (libnullmodem): two linked
 * pseudo-terminals. The app opens end APP; a person may connect a
 * terminal program to end FAR. While nobody holds FAR, what the app sends
 * is kept for unheard(), and speak() speaks to the app in the far end's
 * place.
 */
public final class NullModem implements AutoCloseable {
    public static final int APP = 0, FAR = 1;

    static {
        System.loadLibrary("nullmodem");
    }

    private long cable;

    private NullModem(long cable) {
        this.cable = cable;
    }

    /** A new cable with nobody on either end. */
    public static NullModem plugIn() {
        long c = plug();
        if (c == 0)
            throw new IllegalStateException("no pseudo-terminals for the null-modem cable");
        return new NullModem(c);
    }

    /** The terminal device path of an end. */
    public String end(int which) {
        return end(cable, which);
    }

    /** Whether some process holds the end open. */
    public boolean present(int which) {
        return present(cable, which);
    }

    /** What the app sent while nobody held the far end, taken once. */
    public byte[] unheard() {
        return unheard(cable);
    }

    /**
     * Bytes for the app as if from the far end, as many as its line takes
     * now (it never waits): how many went (0 while the line is full), or -1.
     */
    public int speak(byte[] bytes) {
        return speak(cable, bytes);
    }

    /** The last bytes (up to 256) the end's program sent; what speak() sent counts as FAR's. */
    public byte[] recent(int from) {
        return recent(cable, from);
    }

    /**
     * An end's terminal device opened by its path, for reading or for
     * writing, as its holder in any process opens it: never as the
     * process's controlling terminal, so that a process leading its
     * session (run-board started by setsid, a service, a container's first
     * process) is not hung up when the cable is unplugged.
     */
    public static FileDescriptor hold(String path, boolean write) throws IOException {
        return hold0(path, write);
    }

    @Override
    public void close() {
        if (cable != 0)
            unplug(cable);
        cable = 0;
    }

    private static native long plug();
    private static native String end(long cable, int which);
    private static native boolean present(long cable, int which);
    private static native byte[] unheard(long cable);
    private static native int speak(long cable, byte[] bytes);
    private static native byte[] recent(long cable, int from);
    private static native void unplug(long cable);
    private static native FileDescriptor hold0(String path, boolean write) throws IOException;
}
