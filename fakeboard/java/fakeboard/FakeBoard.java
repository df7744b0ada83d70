package fakeboard;

import java.nio.charset.StandardCharsets;

/**
 * The emulated board, driven from Java. The JVM must run with
 * libfakeboard.so preloaded (LD_PRELOAD), so that the bridge libraries'
 * device calls reach it; the natives live in that same library.
 */
public final class FakeBoard {
    public static final int OPEN = 1, READ = 2, WRITE = 3, IOCTL = 4, CLOSE = 5;
    public static final int R = 1, W = 2, RW = 3;
    /** Register offsets in the GPIO block. */
    public static final int GPIO_CON = 0x240, GPIO_DAT = 0x244, GPIO_PUD = 0x248;

    static {
        System.loadLibrary("fakeboard");
        if (!interposing())
            throw new IllegalStateException(
                    "libfakeboard.so is not preloaded: run the JVM with LD_PRELOAD");
    }

    private FakeBoard() {}

    /** One call as the driver saw it. */
    public static final class Event {
        public final int op, flags, err;
        public final long request, arg, count, result, timeNanos;
        public final byte[] data;

        Event(int op, int flags, long request, long arg, long count, long result,
              int err, long timeNanos, byte[] data) {
            this.op = op; this.flags = flags; this.request = request; this.arg = arg;
            this.count = count; this.result = result; this.err = err;
            this.timeNanos = timeNanos; this.data = data;
        }
    }

    /** What an emulated character LCD holds. */
    public static final class CharPanel {
        /** Cells a line holds, and of them the columns the panel shows. */
        public static final int CELLS = 40, SHOWN = 16;
        /** Each line's cells, the bytes as written. */
        public final byte[][] lines;
        /** The next cell: 0-39 on line 1, 40-79 on line 2. */
        public final int cursor;
        public final boolean display, cursorOn, blink;

        CharPanel(byte[] line1, byte[] line2, int cursor, boolean display,
                  boolean cursorOn, boolean blink) {
            this.lines = new byte[][] {line1, line2};
            this.cursor = cursor; this.display = display;
            this.cursorOn = cursorOn; this.blink = blink;
        }

        /** The shown columns of line 0 or 1, a character per byte. */
        public String shown(int line) {
            return new String(lines[line], 0, SHOWN, StandardCharsets.ISO_8859_1);
        }
    }

    /** What an emulated compass sensor holds; words are 0-65535. */
    public static final class Magsense {
        public static final int WORDS = 5;
        /** What the heading command reports. */
        public final int heading;
        /** The last calibration's words, and whether there was one. */
        public final int[] calibration;
        public final boolean calibrated;
        /** The words last written, then applied, and whether any were. */
        public final int[] inUse;
        public final boolean applied;

        Magsense(int heading, int[] calibration, boolean calibrated, int[] inUse,
                 boolean applied) {
            this.heading = heading; this.calibration = calibration;
            this.calibrated = calibrated; this.inUse = inUse; this.applied = applied;
        }
    }

    public static native void reset();
    public static native int node(String path, int access);
    /** A node of the named emulated driver: "plain", "corelamp", "charpanel", "magsense". */
    public static native int deviceNode(String path, String driver, int access);
    public static native int corelampNode(String path, int minor);
    public static native int remove(String path);
    public static native int moduleLoad();
    public static native int moduleUnload();
    public static native int gpio(int offset);
    public static native void setGpio(int offset, int value);
    public static native int setValue(String path, byte[] bytes);
    public static native int script(String path, int op, long result, int err, byte[] data);
    public static native Event[] events(String path);
    public static native int openCount(String path);
    public static native byte[] shown(String path);
    /** The LCD at path, or null when there is none. */
    public static native CharPanel charPanel(String path);
    /** The compass's heading from now on, 0-65535: 0 or a negated errno. */
    public static native int magsenseSetHeading(String path, int heading);
    /** The five words (0-65535 each) its next calibration yields. */
    public static native int magsenseSetCalibration(String path, int[] words);
    /** The compass at path, or null when there is none. */
    public static native Magsense magsense(String path);
    private static native boolean interposing();

    /** A 32-bit value as the four little-endian bytes a driver sees. */
    public static byte[] le32(int v) {
        return new byte[] {(byte) v, (byte) (v >> 8), (byte) (v >> 16), (byte) (v >> 24)};
    }
}
