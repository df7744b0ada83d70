package fakeboard;

/**
 * Signals the calling thread every so often (SIGALRM, its handler
 * installed without restart) until stop(): a bridge's wait on that thread
 * is cut into, as by an app's own timer or a profiler.
 */
public final class TimerSignal {
    static {
        System.loadLibrary("timersignal");
    }

    private TimerSignal() {}

    /** From firstMicros on, every everyMicros: 0, or -1 when refused. */
    public static native int start(int firstMicros, int everyMicros);

    /** Ends the signals: how many were caught. */
    public static native int stop();
}
