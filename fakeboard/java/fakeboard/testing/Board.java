package fakeboard.testing;

import fakeboard.CallsFile;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.channels.ClosedByInterruptException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Supplier;
import java.util.regex.Pattern;

/**
 * The board as a test sees it: its inputs to set, its outputs to read and
 * wait for, the serial line's far end, and the decoded calls the programs
 * make. The board runs in real time: it publishes each change to what it
 * shows as it is made, and a wait on an output looks at each publication
 * in turn (a wait on the serial line or the calls looks again every
 * millisecond), returning as soon as its condition holds; at its timeout it throws a
 * WaitFailedError saying what was expected, what the board showed and the
 * node's last calls. An expectation is a wait of no time: one look at
 * the board as it is at that moment. A wait whose thread is interrupted
 * (a JUnit timeout) ends at once with a WaitFailedError that says so, the
 * thread's interrupt status left set; the board works on for the next.
 *
 * Switches are numbered as the page numbers them: switch N is bit N of the
 * switches' value, 0 to 7 (flipSwitch(3) makes 0x08 of 0x00).
 *
 * One test at a time uses a board; its methods are not for several threads.
 */
public final class Board implements AutoCloseable {
    /** How long a wait waits unless it is told. */
    public static final Duration TIMEOUT = Duration.ofSeconds(2);
    /** The inputs reset() sets: switches 0x00, obstacle at 100 cm, heading 0, drift and turning held. */
    public static final int RESET_SWITCHES = 0, RESET_DISTANCE = 100, RESET_HEADING = 0;
    /** What a line written at the far end ends with: a terminal's Enter. */
    public static final String LINE_END = "\r";
    private static final long LOOK_NS = 1_000_000;
    /** An expectation's one search through the serial text ends within this. */
    private static final long SEARCH_NS = 1_000_000_000;
    private static final int LAST_CALLS = 5;

    private final Home home;
    private long mark;
    private FarEnd far;
    private final SerialText serial = new SerialText();

    public Board(Home home) {
        this.home = Objects.requireNonNull(home);
        mark = home.mark();
    }

    /**
     * The board this program runs on (as ./dev.sh board runs it); off the
     * virtual board an IllegalStateException saying how to run there.
     */
    public static Board ofThisBoard() {
        return new Board(PanelHome.ofThisBoard());
    }

    // ---- inputs

    /** Sets an input by its name's constant; returns once the board holds it. */
    public void set(Input input, int value) {
        home.set(input, input.checked(value));
    }

    /** All eight switches: bit N is switch N. */
    public void setSwitches(int bits) {
        set(Input.SWITCHES, bits);
    }

    /** Flips switch n, 0-7: bit n of the switches' value, as the page's switch=n does. */
    public void flipSwitch(int n) {
        set(Input.SWITCH, n);
    }

    /** Holds the obstacle at cm, 0-200 (it stops drifting). */
    public void setDistance(int cm) {
        set(Input.DISTANCE, cm);
    }

    /** Lets the obstacle drift by itself (true) or holds it where it is (false). */
    public void setMoving(boolean drifting) {
        set(Input.MOVING, drifting ? 1 : 0);
    }

    /** Holds the board at degrees, 0-359 (it stops turning). */
    public void setHeading(int degrees) {
        set(Input.HEADING, degrees);
    }

    /** Lets the board turn by itself (true) or holds it at its heading (false). */
    public void setTurning(boolean turning) {
        set(Input.TURNING, turning ? 1 : 0);
    }

    /** The known inputs: switches 0x00, obstacle held at 100 cm, heading held at 0. */
    public void reset() {
        set(Input.SWITCHES, RESET_SWITCHES);
        set(Input.DISTANCE, RESET_DISTANCE);
        set(Input.MOVING, 0);
        set(Input.HEADING, RESET_HEADING);
        set(Input.TURNING, 0);
    }

    // ---- the serial line's far end

    /**
     * Takes the serial line's far end: from now on what the app sends comes
     * to this board and the far end's stand-in stays quiet, until
     * releaseSerial(). The serial text starts afresh. Writing or waiting on
     * the line takes it too.
     */
    public void holdSerial() {
        if (far != null)
            return;
        try {
            far = home.takeFarEnd();
        } catch (IOException e) {
            throw new UncheckedIOException("the serial line's far end: " + e.getMessage(), e);
        }
        serial.clear();
    }

    /** Gives the far end back: the far end's stand-in acknowledges the app's lines again. */
    public void releaseSerial() {
        if (far == null)
            return;
        far.close();
        far = null;
    }

    /** Whether this board holds the far end now. */
    public boolean holdsSerial() {
        return far != null;
    }

    /** Bytes to the app, as from the far end. */
    public void writeSerial(byte[] bytes) {
        holdSerial();
        try {
            far.write(bytes);
        } catch (ClosedByInterruptException e) {
            // The interrupt closed the far end's channel: given back, the next hold takes it afresh.
            releaseSerial();
            throw new UncheckedIOException("interrupted while writing at the serial line's far end", e);
        } catch (IOException e) {
            throw new UncheckedIOException("writing at the serial line's far end: " + e.getMessage(), e);
        }
    }

    /** Text to the app as its UTF-8 bytes, as from the far end. */
    public void writeSerial(String text) {
        writeSerial(text.getBytes(StandardCharsets.UTF_8));
    }

    /** A line to the app: the text and LINE_END (CR, which the app's line settings may make LF). */
    public void writeSerialLine(String text) {
        writeSerial(text + LINE_END);
    }

    /** Everything the app sent since the far end was taken (the newest 1 Mi characters), as UTF-8 text. */
    public String serialText() {
        takeSerial();
        return serial.all();
    }

    private void takeSerial() {
        if (far != null)
            serial.add(far.take());
    }

    // ---- outputs

    /** The outputs as the board last published them; null before it first did. */
    public Shown shown() {
        return home.shown();
    }

    /** One output now: for SERIAL the text not yet found by a serial wait. */
    public Object get(Output o) {
        if (o == Output.SERIAL) {
            takeSerial();
            return serial.unfound();
        }
        Shown s = home.shown();
        return s == null ? null : s.get(o);
    }

    // ---- waits

    /** The output has the value now, as the board has it (SERIAL: the text has come), else WaitFailedError. */
    public void expect(Output o, Object value) {
        waitFor(o, value, Duration.ZERO);
    }

    /** The output's text matches now (found anywhere: anchor with ^ and $), else WaitFailedError. */
    public void expectMatch(Output o, String regex) {
        waitMatch(o, regex, Duration.ZERO);
    }

    public void waitFor(Output o, Object value) {
        waitFor(o, value, TIMEOUT);
    }

    /**
     * Waits until the output has the value (compared as Output.normalized
     * gives it); for SERIAL until the app has sent the text, which the
     * wait then goes past. A value the output never shows (leds 0x1FF) is
     * an IllegalArgumentException at once.
     */
    public void waitFor(Output o, Object value, Duration timeout) {
        Object want = o.normalized(value);
        if (o == Output.SERIAL) {
            waitSerialFor(Pattern.compile(Pattern.quote((String) want)), o.text(want), timeout);
            return;
        }
        look(o, o.text(want), timeout, v -> Objects.equals(v, want));
    }

    public void waitMatch(Output o, String regex) {
        waitMatch(o, regex, TIMEOUT);
    }

    /** Waits until the pattern is found in the output's text (SERIAL: and goes past it). */
    public void waitMatch(Output o, String regex, Duration timeout) {
        Pattern p = Pattern.compile(regex);
        String expected = "a match of /" + regex + "/";
        if (o == Output.SERIAL) {
            waitSerialFor(p, expected, timeout);
            return;
        }
        // Even a short text can make a pattern that backtracks badly search for hours.
        long deadline = System.nanoTime() + (timeout.isZero() ? SEARCH_NS : timeout.toNanos());
        boolean[] cut = new boolean[1];
        look(o, expected, timeout, v -> {
            try {
                cut[0] = false;
                return p.matcher(new TimedText(o.plain(v), deadline)).find();
            } catch (TimedText.OutOfTime e) {
                cut[0] = !Thread.currentThread().isInterrupted();
                return false;
            }
        }, cut);
    }

    private void look(Output o, String expected, Duration timeout, java.util.function.Predicate<Object> holds) {
        look(o, expected, timeout, holds, new boolean[1]);
    }

    /**
     * Looks at the board as it is now, then at each publication after it
     * in turn, until one holds or the time is up: a value the app showed
     * for a moment and changed is seen too. cut[0]: whether the last
     * look's search was cut at the deadline.
     */
    private void look(Output o, String expected, Duration timeout, java.util.function.Predicate<Object> holds,
            boolean[] cut) {
        long began = System.nanoTime(), deadline = began + timeout.toNanos();
        Shown s = home.shown();
        while (s == null || !holds.test(s.get(o))) {
            // A program that changes faster than the looks keep up still ends the wait in time.
            boolean over = timeout.isZero() || System.nanoTime() - deadline >= 0
                    || Thread.currentThread().isInterrupted();
            Shown next = over ? null : home.next(s == null ? -1 : s.frame(), deadline);
            if (next == null)
                throw failed(o.label(), expected, timeout, began,
                        s == null ? "nothing yet (no program has published it)" : o.text(s.get(o))
                                + (cut[0] ? " (through which the pattern's search did not end in time)" : ""),
                        o.node());
            s = next;
        }
    }

    /** Waits until the app has sent the text (after what earlier serial waits found); the text up to its end. */
    public String waitSerial(String text) {
        return waitSerial(text, TIMEOUT);
    }

    public String waitSerial(String text, Duration timeout) {
        return waitSerialFor(Pattern.compile(Pattern.quote(text)), Output.quoted(text), timeout);
    }

    /** Waits until the pattern is found in what the app sent (after earlier finds); what it matched. */
    public String waitSerialMatch(String regex, Duration timeout) {
        return waitSerialFor(Pattern.compile(regex), "a match of /" + regex + "/", timeout);
    }

    /**
     * Searches what the app sent for the pattern until the timeout, an
     * expectation's one search for up to SEARCH_NS; each search of a wait
     * is first given 1 ms (SerialText.Search).
     */
    private String waitSerialFor(Pattern p, String expected, Duration timeout) {
        long began = System.nanoTime();
        holdSerial();
        long deadline = System.nanoTime() + (timeout.isZero() ? SEARCH_NS : timeout.toNanos());
        SerialText.Search search = serial.search(p, deadline, timeout.isZero() ? SEARCH_NS : LOOK_NS);
        String got = until(timeout, () -> {
            takeSerial();
            return search.next();
        });
        if (got == null)
            throw failed(Output.SERIAL.label(), expected, timeout, began, search.shown(), home.serialNode());
        return got;
    }

    public CallsFile.Call waitCall(CallMatch wanted) {
        return waitCall(wanted, TIMEOUT);
    }

    /**
     * Waits for a call made since the mark (the test's start, or the last
     * mark()) that matches; the first such call.
     */
    public CallsFile.Call waitCall(CallMatch wanted, Duration timeout) {
        long began = System.nanoTime();
        int[] onNode = new int[1];
        Home.Calls[] last = new Home.Calls[1];
        CallsFile.Call got = until(timeout, () -> {
            onNode[0] = 0;
            last[0] = home.callsSince(mark);
            for (CallsFile.Call c : last[0].held()) {
                if (wanted.matches(c))
                    return c;
                if (c.node().equals(wanted.node()))
                    onNode[0]++;
            }
            return null;
        });
        if (got == null) {
            Home.Calls seen = last[0];
            long notHeld = seen.made() - seen.held().size();
            throw failed("call", wanted.toString(), timeout, began, (onNode[0] == 0 ? "no call on " + wanted.node()
                    + " since the mark" : onNode[0] + " calls on " + wanted.node() + " since the mark, none like it")
                    + (notHeld > 0 ? " (it holds " + seen.held().size() + " of the " + seen.made()
                    + " calls made since the mark)" : ""), wanted.node());
        }
        return got;
    }

    /**
     * No call since the mark was refused, else WaitFailedError listing the
     * refused ones; and when calls since the mark were made faster than
     * the board could read them, a WaitFailedError saying so: it cannot tell.
     */
    public void expectNoRefusedCall() {
        Home.Calls since = home.callsSince(mark);
        List<CallsFile.Call> refused = new ArrayList<>();
        for (CallsFile.Call c : since.held())
            if (c.refused())
                refused.add(c);
        long unread = since.unread();
        if (refused.isEmpty() && unread == 0)
            return;
        String notRead = unread + (unread == 1 ? " call" : " calls") + " it could not read";
        String shown = refused.isEmpty()
                ? "no refused call among those it read, but " + notRead + " (made faster than it reads them): it"
                        + " cannot tell"
                : refused.size() + (refused.size() == 1 ? " refused call" : " refused calls")
                        + (unread == 0 ? "" : ", and " + notRead);
        List<String> lines = new ArrayList<>();
        for (CallsFile.Call c : refused.subList(Math.max(0, refused.size() - LAST_CALLS), refused.size()))
            lines.add(c.line());
        throw fromCaller(new WaitFailedError("call", "no refused call since the mark", Duration.ZERO, shown,
                refused.isEmpty() ? null : refused.size() > LAST_CALLS ? "the last refused" : "refused", lines));
    }

    /** From now on the call waits look at the calls made after this. */
    public void mark() {
        mark = home.mark();
    }

    /** The calls made since the mark up to now, oldest first: every refused one, and the newest of the others as the home keeps them. */
    public List<CallsFile.Call> calls() {
        return home.callsSince(mark).held();
    }

    @Override
    public void close() {
        releaseSerial();
        home.close();
    }

    // ---- the waiting itself

    /**
     * Looks until the look gives something or the time is up, or the
     * thread is interrupted (its status left set): one look at least.
     */
    private static <T> T until(Duration timeout, Supplier<T> look) {
        long deadline = System.nanoTime() + timeout.toNanos();
        for (;;) {
            T got = look.get();
            if (got != null)
                return got;
            if (System.nanoTime() - deadline >= 0 || Thread.currentThread().isInterrupted())
                return null;
            LockSupport.parkNanos(Math.min(LOOK_NS, Math.max(1, deadline - System.nanoTime())));
        }
    }

    /** The wait begun at began (nanoTime) did not hold: ended by its timeout, or by an interrupt. */
    private WaitFailedError failed(String what, String expected, Duration timeout, long began, String shown,
            String node) {
        Duration interrupted = Thread.currentThread().isInterrupted()
                ? Duration.ofNanos(System.nanoTime() - began) : null;
        if (node == null)
            return fromCaller(new WaitFailedError(what, expected, timeout, interrupted, shown, null, List.of()));
        List<String> lines = new ArrayList<>();
        List<CallsFile.Call> all = home.callsSince(0).held();
        for (int i = all.size() - 1; i >= 0 && lines.size() < LAST_CALLS; i--)
            if (all.get(i).node().equals(node))
                lines.add(0, all.get(i).line());
        return fromCaller(new WaitFailedError(what, expected, timeout, interrupted, shown,
                (lines.isEmpty() ? "no calls on " : "last calls on ") + node + (lines.isEmpty() ? " yet" : ""), lines));
    }

    /** The failure's trace starts at the test's wait, not inside the board. */
    private static WaitFailedError fromCaller(WaitFailedError e) {
        StackTraceElement[] t = e.getStackTrace();
        int i = 0;
        while (i < t.length - 1 && t[i].getClassName().equals(Board.class.getName()))
            i++;
        e.setStackTrace(java.util.Arrays.copyOfRange(t, i, t.length));
        return e;
    }
}
