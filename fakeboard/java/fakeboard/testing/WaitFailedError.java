package fakeboard.testing;

import java.time.Duration;
import java.util.List;
import java.util.Locale;

/**
 * A wait (or an expectation: a wait of no time) that did not hold: what
 * was expected, what the board showed at the end, and the last calls on
 * the node it bears on. A wait whose thread is interrupted ends at once
 * so, saying when, and leaves the thread's interrupt status set.
 */
public final class WaitFailedError extends AssertionError {
    private static final long serialVersionUID = 1L;
    private final String what, expected, shown;
    private final transient List<String> calls;

    /**
     * what: the output, "serial" or "call"; expected and shown as messages
     * show them; calls: trace lines under their title ("last calls on
     * /dev/corelamp"), or none with a title that says so.
     */
    public WaitFailedError(String what, String expected, Duration timeout, String shown, String callsTitle,
            List<String> calls) {
        this(what, expected, timeout, null, shown, callsTitle, calls);
    }

    /** The same, for a wait that its thread's interrupt ended after interruptedAfter (null: none did). */
    public WaitFailedError(String what, String expected, Duration timeout, Duration interruptedAfter, String shown,
            String callsTitle, List<String> calls) {
        super(message(what, expected, timeout, interruptedAfter, shown, callsTitle, calls));
        this.what = what;
        this.expected = expected;
        this.shown = shown;
        this.calls = List.copyOf(calls);
    }

    private static String message(String what, String expected, Duration timeout, Duration interruptedAfter,
            String shown, String callsTitle, List<String> calls) {
        StringBuilder m = new StringBuilder(what).append(": expected ").append(expected);
        m.append(timeout.isZero() ? " now" : " within " + inWords(timeout));
        m.append(interruptedAfter == null ? "; " : "; interrupted after " + inWords(interruptedAfter) + ": ");
        m.append("the board showed ").append(shown);
        if (callsTitle != null) {
            m.append('\n').append(callsTitle).append(calls.isEmpty() ? "" : ":");
            for (String c : calls)
                m.append("\n  ").append(c.strip());
        }
        return m.toString();
    }

    /** 200 ms, 2 s, 1.5 s. */
    private static String inWords(Duration d) {
        long ms = d.toMillis();
        if (ms < 1000)
            return ms + " ms";
        return ms % 1000 == 0 ? ms / 1000 + " s" : String.format(Locale.ROOT, "%.1f s", ms / 1000.0);
    }

    /** The output's name, "serial" or "call". */
    public String what() {
        return what;
    }

    public String expected() {
        return expected;
    }

    /** What the board showed when the wait gave up. */
    public String shown() {
        return shown;
    }

    /** The node's last calls, as the trace prints them. */
    public List<String> calls() {
        return calls;
    }
}
