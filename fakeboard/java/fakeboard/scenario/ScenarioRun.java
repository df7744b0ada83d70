package fakeboard.scenario;

import fakeboard.testing.Board;
import java.io.PrintStream;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;

/**
 * Runs one scenario's steps through the board's test API while its program
 * runs, one line each as it ends, and stops at the first that fails. A
 * step that starts after the program has ended fails, saying so (but
 * wait-exit, and an expectation after the wait-exit that held: it looks at
 * the board as the program left it); a wait that fails after the program
 * ended says so too.
 */
public final class ScenarioRun {
    private final Scenario scenario;
    private final Board board;
    private final PrintStream out;
    private final List<String> lines = new ArrayList<>();
    private final long start = System.nanoTime();
    private Process program;
    private boolean exitExpected;

    /** The scenario on a board whose program has not started yet; its lines go to out. */
    public ScenarioRun(Scenario scenario, Board board, PrintStream out) {
        this.scenario = scenario;
        this.board = board;
        this.out = out;
    }

    /**
     * Before the program starts: the test API's known inputs, then the
     * scenario's, so that its first reads are defined; and the serial
     * line's far end when a step uses it, so that the far end's stand-in
     * takes none of what the app sends.
     */
    public void prepare() {
        board.reset();
        for (Step in : scenario.inputs())
            board.set(in.input(), (Integer) in.value());
        for (Step s : scenario.steps())
            if (s.serial())
                board.holdSerial();
    }

    /** Whether the program ended with the status a wait-exit expected. */
    public boolean exitExpected() {
        return exitExpected;
    }

    /** The lines shown so far. */
    public synchronized List<String> lines() {
        return List.copyOf(lines);
    }

    /** Seconds since the run began. */
    public double seconds() {
        return (System.nanoTime() - start) / 1e9;
    }

    /** Shows one line, its control characters escaped, and keeps it for the report. */
    public void show(String line) {
        String shown = Escaped.forTerminal(line);
        synchronized (this) {
            lines.add(shown);
        }
        out.println(shown);
        out.flush();
    }

    /** Told as each step starts and ends, by its index from 0 (the page shows them). */
    public interface Watcher {
        void started(int step);

        /** failure: null when the step held, else its message. */
        void ended(int step, String failure, double seconds);
    }

    private Watcher watcher = new Watcher() {
        @Override
        public void started(int step) {}

        @Override
        public void ended(int step, String failure, double seconds) {}
    };

    /** From now on w is told of each step. */
    public void watch(Watcher w) {
        watcher = w;
    }

    /** Runs the steps on the program: null when each held, else the failing one's message, its file and line first. */
    public String steps(Process program) {
        this.program = program;
        List<Step> steps = scenario.steps();
        for (int i = 0; i < steps.size(); i++) {
            Step s = steps.get(i);
            watcher.started(i);
            long began = System.nanoTime();
            String failed = run(s);
            double seconds = (System.nanoTime() - began) / 1e9;
            watcher.ended(i, failed, seconds);
            String where = scenario.file() + ":" + s.line() + ": ";
            String took = String.format(Locale.ROOT, " (%.3f s)", seconds);
            if (failed != null) {
                show(where + "FAIL " + s.title() + took);
                String message = where + failed;
                show("  " + message.replace("\n", "\n  "));
                return message;
            }
            show(where + "ok   " + s.title() + took);
        }
        return null;
    }

    private String run(Step s) {
        // After the wait-exit it expected, an expectation looks at the board as the program left it.
        boolean afterExit = exitExpected
                && (s.kind() == Step.Kind.EXPECT || s.kind() == Step.Kind.EXPECT_NO_REFUSED_CALL);
        if (s.kind() != Step.Kind.WAIT_EXIT && !afterExit && !program.isAlive())
            return "the program ended with status " + program.exitValue() + " before this step";
        Duration timeout = Duration.ofNanos(s.ns());
        try {
            switch (s.kind()) {
            case DELAY -> sleep(s.ns());
            case SET -> board.set(s.input(), (Integer) s.value());
            case WRITE_SERIAL -> board.writeSerial((String) s.value());
            case EXPECT -> {
                if (s.pattern() != null)
                    board.expectMatch(s.output(), s.pattern().pattern());
                else
                    board.expect(s.output(), s.value());
            }
            case WAIT -> {
                if (s.pattern() != null)
                    board.waitMatch(s.output(), s.pattern().pattern(), timeout);
                else
                    board.waitFor(s.output(), s.value(), timeout);
            }
            case WAIT_CALL -> board.waitCall(s.call(), timeout);
            case EXPECT_NO_REFUSED_CALL -> board.expectNoRefusedCall();
            case WAIT_EXIT -> {
                String failed = exit(s);
                exitExpected = failed == null;
                return failed;
            }
            }
            return null;
        } catch (AssertionError | RuntimeException e) {
            String m = e.getMessage();
            return program.isAlive() ? m : m + "\n(the program ended with status " + program.exitValue() + ")";
        }
    }

    private String exit(Step s) {
        try {
            if (!program.waitFor(s.ns(), TimeUnit.NANOSECONDS))
                return "expected the program to end with status " + s.value() + " within "
                        + Durations.show(s.ns()) + "; it still runs";
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return "interrupted";
        }
        int status = program.exitValue();
        return status == (Integer) s.value() ? null
                : "expected the program to end with status " + s.value() + "; it ended with status " + status;
    }

    private static void sleep(long ns) {
        try {
            TimeUnit.NANOSECONDS.sleep(ns);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
