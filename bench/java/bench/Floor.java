package bench;

/** The native table's floors, reached from Java through JNI as a raw C caller would be. */
final class Floor {
    static {
        System.loadLibrary("benchfloor");
    }

    private Floor() {}

    /**
     * Runs the setups of the method named "library.Method", its floor's and
     * its bridge side's (with a stand-in JNI); the handle, -1 if no such method.
     */
    static native int bind(String method);

    /** The descriptor the bridge side's setup left (a serial port, say), or -1. */
    static native int bridgeFd(int floor);

    /** One call of the floor; data stands for the method's char array, or null. */
    static native int call(int floor, char[] data);

    /** The entry's step before each call, on its bridge side or its floor's. */
    static native void prepare(int floor, boolean bridge);

    /** The entry's step after each call (a far end that reads, say). */
    static native void settle(int floor, boolean bridge);

    /** Runs both teardowns. */
    static native void release(int floor);
}
