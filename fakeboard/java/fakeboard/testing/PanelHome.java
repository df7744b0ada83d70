package fakeboard.testing;

import fakeboard.CallsFile;
import fakeboard.Panel;
import fakeboard.PanelLayout;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

/**
 * The virtual board's home: the panel file (inputs in, outputs out), the
 * calls file and the null-modem cable's far end, as any program on the
 * board finds them in its environment. The calls file is read through to
 * its end before each answer about calls, and between answers on a thread
 * of its own, so that a busy program's calls are kept while the test does
 * other things (the file's ring holds the last 1024).
 */
public final class PanelHome implements Home {
    /** What a program off the virtual board is told, in one line. */
    public static final String HOW = "not on the virtual board: run it there, as run-board -- mvn test or"
            + " run-board -- java -jar junit-platform-console-standalone.jar ... (docs/testing-an-app.md)";
    private static final long HOLD_MS = 250, FAR_SEEN_MS = 2000, CALLS_MS = 10;
    private static final int KEPT_CALLS = 4096;
    /** Runs of calls never read, kept to tell how many of them came after a mark. */
    private static final int KEPT_RUNS = 4096;

    private final Panel panel;
    private final CallsFile calls;
    private final String appEnd, farEnd;
    /** The newest calls, and the refused ones older than those. */
    private final ArrayDeque<CallsFile.Call> kept = new ArrayDeque<>(), olderRefused = new ArrayDeque<>();
    /** The calls never read, as runs of numbers [from, to), oldest first. */
    private final ArrayDeque<long[]> unread = new ArrayDeque<>();
    /** The number after the last call read or passed over. */
    private long next;
    private final Thread reader;

    /** Off the board: a program is told in one line how to run on it. */
    public static final class NotOnTheBoardException extends IllegalStateException {
        private static final long serialVersionUID = 1L;

        NotOnTheBoardException(String why) {
            super(why);
        }

        /** One line is all it has to say. */
        @Override
        public synchronized Throwable fillInStackTrace() {
            return this;
        }
    }

    private PanelHome(Panel panel, CallsFile calls, String appEnd, String farEnd) {
        this.panel = panel;
        this.calls = calls;
        this.appEnd = appEnd;
        this.farEnd = farEnd;
        take(calls.pollThrough());
        reader = new Thread(this::follow, "board calls");
        reader.setDaemon(true);
        reader.start();
    }

    /**
     * The board on the panel and calls file at these paths, with the serial
     * line's ends (null for none).
     */
    public static PanelHome open(Path panel, Path calls, String appEnd, String farEnd) throws IOException {
        return new PanelHome(Panel.open(panel), CallsFile.open(calls), appEnd, farEnd);
    }

    /** The board this program runs on, found by its environment as the board's runner sets it. */
    public static PanelHome ofThisBoard() {
        String panel = System.getenv(Panel.ENV), calls = System.getenv(CallsFile.ENV);
        if (panel == null || panel.isEmpty() || calls == null || calls.isEmpty())
            throw new NotOnTheBoardException(HOW);
        try {
            return open(Path.of(panel), Path.of(calls), blankIsNull(System.getenv("BOARD_SERIAL")),
                    blankIsNull(System.getenv("BOARD_SERIAL_FAR")));
        } catch (IOException e) {
            throw new UncheckedIOException("the virtual board's files: " + e.getMessage(), e);
        }
    }

    private static String blankIsNull(String s) {
        return s == null || s.isEmpty() ? null : s;
    }

    @Override
    public void set(Input input, int value) {
        taken(input.setOn(panel, value));
    }

    /**
     * Returns once the board has published a frame that took the inputs
     * at count or later, or at once while no live process takes them;
     * after HOLD_MS when the one that does has stopped.
     */
    private void taken(int count) {
        long until = System.nanoTime() + HOLD_MS * 1_000_000;
        if (!takenByALiveProcess())
            return;
        for (;;) {
            int seen = panel.published();
            Panel.Snapshot b = panel.snapshot();
            if (b != null && b.inputsTaken - count >= 0 || System.nanoTime() - until >= 0
                    || Thread.currentThread().isInterrupted())
                return;
            panel.awaitPublished(seen, until);
        }
    }

    /** Whether a live process takes the inputs onto the board. */
    private boolean takenByALiveProcess() {
        int owner = panel.owner();
        return owner > 0 && ProcessHandle.of(owner).map(ProcessHandle::isAlive).orElse(false);
    }

    @Override
    public Shown shown() {
        Panel.Snapshot b = panel.snapshot();
        return b == null ? null : Shown.of(b);
    }

    @Override
    public Shown next(long after, long deadline) {
        int want = (int) after + 1;
        for (;;) {
            int published = panel.published();
            if (published - want > 0) {
                Panel.Snapshot b = panel.frame(want);
                if (b != null)
                    return Shown.of(b);
                int oldest = published - PanelLayout.FRAMES;
                if (want - oldest < 0) {
                    want = oldest;      // the ring went round past it: the oldest it holds
                    continue;
                }
                // Held, but not whole: spoilt; the newest, as a look would see it.
                b = panel.snapshot();
                return b == null ? null : Shown.of(b);
            }
            if (System.nanoTime() - deadline >= 0 || Thread.currentThread().isInterrupted())
                return null;
            panel.awaitPublished(published, deadline);
        }
    }

    // ---- the calls

    private void follow() {
        while (!Thread.currentThread().isInterrupted()) {
            synchronized (this) {
                take(calls.poll());
            }
            try {
                Thread.sleep(CALLS_MS);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** The calls read, kept (under this home's lock, as the reading); each number the reader passed over is one never read. */
    private void take(List<CallsFile.Call> got) {
        for (CallsFile.Call c : got) {
            passed(c.number());
            kept.addLast(c);
            if (kept.size() > KEPT_CALLS) {
                CallsFile.Call old = kept.removeFirst();
                if (old.refused()) {
                    olderRefused.addLast(old);
                    if (olderRefused.size() > KEPT_CALLS)
                        olderRefused.removeFirst();
                }
            }
            next = c.number() + 1;
        }
        passed(calls.position());
    }

    /** The reader is at call number to: those from next on before it were never read. */
    private void passed(long to) {
        if (to - next > 0) {
            unread.addLast(new long[] {next, to});
            if (unread.size() > KEPT_RUNS) {
                // The oldest two as one: the calls between them count as unread too.
                long[] first = unread.removeFirst();
                unread.peekFirst()[0] = first[0];
            }
        }
        // A counter the programs set back is followed from where it stands.
        next = to;
    }

    /** Through to the calls file's end as it stands now. */
    private void catchUp() {
        take(calls.pollThrough());
    }

    @Override
    public synchronized long mark() {
        catchUp();
        return next;
    }

    @Override
    public synchronized Calls callsSince(long mark) {
        catchUp();
        List<CallsFile.Call> held = new ArrayList<>();
        for (CallsFile.Call c : olderRefused)
            if (c.number() - mark >= 0)
                held.add(c);
        for (CallsFile.Call c : kept)
            if (c.number() - mark >= 0)
                held.add(c);
        long notRead = 0;
        for (long[] run : unread)
            if (run[1] - mark > 0)
                notRead += run[1] - Math.max(run[0], mark);
        return new Calls(Collections.unmodifiableList(held), Math.max(0, next - mark), notRead);
    }

    // ---- the serial line

    @Override
    public String serialNode() {
        return appEnd;
    }

    @Override
    public FarEnd takeFarEnd() throws IOException {
        if (farEnd == null)
            throw new IOException("this board has no serial line (no BOARD_SERIAL_FAR)");
        PseudoTerminalEnd end = new PseudoTerminalEnd(Path.of(farEnd));
        // The runner's stand-in looks every few ms; quiet once it says it saw the far end held.
        long until = System.nanoTime() + FAR_SEEN_MS * 1_000_000;
        for (;;) {
            Panel.Serial s = panel.serial();
            if (s != null && s.farPresent())
                return end;
            if (Thread.currentThread().isInterrupted()) {
                end.close();
                throw new IOException("interrupted while waiting for the board's runner to show the far end "
                        + farEnd + " held");
            }
            if (System.nanoTime() - until >= 0) {
                end.close();
                throw new IOException("the board's runner did not show the far end " + farEnd + " held within "
                        + FAR_SEEN_MS + " ms" + (s == null ? " (it shows no serial line)" : ""));
            }
            LockSupport.parkNanos(1_000_000);
        }
    }

    @Override
    public void close() {
        reader.interrupt();
        try {
            reader.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        calls.close();
        panel.close();
    }
}
