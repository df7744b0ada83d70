package bench;

/** The native table's floors, reached from Java through JNI as a raw C caller would be. */
final class Floor {
    static {
        System.loadLibrary("benchfloor");
    }

    /** The sides of a bound method, for prepare and settle. */
    static final int BRIDGE = 0;
    static final int FLOOR = 1;
    static final int RAW = 2;

    private Floor() {}

    /**
     * Runs the setups of the method named "library.Method", its floor's, its
     * raw calls' and its bridge side's (with a stand-in JNI); the handle, -1
     * if no such method.
     */
    static native int bind(String method);

    /** The descriptor the bridge side's setup left (a serial port, say), or -1. */
    static native int bridgeFd(int floor);

    /**
     * One call of the floor: the method's steps in plain C, its system calls
     * and the JNI calls it must make among them, on data (the method's char
     * array, or null).
     */
    static native int call(int floor, char[] data);

    /** One call of the system calls alone. */
    static native int raw(int floor);

    /** The entry's step before each call, on one of its sides. */
    static native void prepare(int floor, int side);

    /** The entry's step after each call (a far end that reads, say). */
    static native void settle(int floor, int side);

    /** Runs the teardowns. */
    static native void release(int floor);
}
