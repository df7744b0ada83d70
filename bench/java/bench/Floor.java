package bench;

/** The native table's floors, reached from Java through JNI as a raw C caller would be. */
final class Floor {
    static {
        System.loadLibrary("benchfloor");
    }

    private Floor() {}

    /** Runs the floor's setup of the method named "library.Method"; its handle. */
    static native int bind(String method);

    /** One call of the floor; data stands for the method's char array, or null. */
    static native int call(int floor, char[] data);

    /** Runs the floor's teardown. */
    static native void release(int floor);
}
