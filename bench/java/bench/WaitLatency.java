package bench;

import com.torvane.boarddigit.BoardDigitActivity;
import fakeboard.Panel;
import fakeboard.testing.Board;
import fakeboard.testing.CallMatch;
import fakeboard.testing.Output;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.locks.LockSupport;

/**
 * Runs on the virtual board: how long a wait takes to see a device write,
 * and what the board's publisher costs. Prints tab-separated lines:
 * "latency NAME p50 p99 max samples" (milliseconds) and
 * "publisher cpu-percent us-per-frame frames-per-second".
 * Arguments: samples, the seed of the writes' phases, and how long the
 * program idles while the publisher's cost is taken (ms).
 */
public final class WaitLatency {
    /** The publisher's thread, as panel.c names it. */
    private static final String PUBLISHER = "board-panel";
    private static final Duration TIMEOUT = Duration.ofSeconds(2);

    private WaitLatency() {}

    /** Returns once the board shows value on the digit display. */
    interface Waiter {
        void until(int value) throws Exception;

        /** Before the write, untimed. */
        default void before() {}
    }

    public static void main(String[] args) throws Exception {
        int samples = Integer.parseInt(args[0]);
        long seed = Long.parseLong(args[1]);
        long idleMs = Long.parseLong(args[2]);
        Panel panel = Panel.ofThisBoard();
        if (panel == null)
            throw new IllegalStateException("not on the virtual board: run it through run-board");
        publisherCost(panel, idleMs);
        BoardDigitActivity digits = new BoardDigitActivity();
        Board board = Board.ofThisBoard();
        // The publisher's part alone: a reader that never sleeps.
        latency("the panel, read without a pause", samples, seed, digits, v -> {
            while (shown(panel) != v)
                Thread.onSpinWait();
        });
        latency("an output's wait (wait-digits)", samples, seed, digits,
                v -> board.waitFor(Output.DIGITS, v, TIMEOUT));
        // The calls file is written by the call itself: no publisher between.
        latency("a call's wait (wait-call)", samples, seed, digits, new Waiter() {
            @Override
            public void until(int v) {
                board.waitCall(CallMatch.on("/dev/boarddigit").op("write").text("value " + v + " "), TIMEOUT);
            }

            @Override
            public void before() {
                board.mark();
            }
        });
    }

    private static int shown(Panel panel) {
        Panel.Snapshot b = panel.snapshot();
        return b == null || b.digitsLen == 0 ? Integer.MIN_VALUE : b.digits;
    }

    /**
     * Each sample: the wait starts, and another thread, as an app would,
     * writes a new value 1 to 11 ms later, at a random moment of the
     * publisher's period and of the wait's looks; timed from just before
     * the write to the wait's return.
     */
    private static void latency(String name, int samples, long seed, BoardDigitActivity digits,
                                Waiter w) throws Exception {
        Random phase = new Random(seed);
        ExecutorService app = Executors.newSingleThreadExecutor();
        double[] ms = new double[samples];
        try {
            for (int i = -samples / 10; i < samples; i++) {
                int v = i + samples;        // a new value each time
                long pause = 1_000_000L + phase.nextInt(10_000_000);
                w.before();
                Future<Long> wrote = app.submit(() -> {
                    LockSupport.parkNanos(pause);
                    long t0 = System.nanoTime();
                    digits.SegmentControl(v);
                    return t0;
                });
                w.until(v);
                long t1 = System.nanoTime();
                if (i >= 0)                 // the first tenth warms the JVM up
                    ms[i] = (t1 - wrote.get()) / 1e6;
            }
        } finally {
            app.shutdown();
        }
        Arrays.sort(ms);
        System.out.printf("latency\t%s\t%.3f\t%.3f\t%.3f\t%d%n", name, rank(ms, 0.50), rank(ms, 0.99),
                ms[samples - 1], samples);
    }

    /** The nearest-rank quantile of sorted values. */
    private static double rank(double[] sorted, double q) {
        int at = (int) Math.ceil(q * sorted.length) - 1;
        return sorted[Math.max(0, Math.min(sorted.length - 1, at))];
    }

    /** The publisher thread's CPU while the program idles. */
    private static void publisherCost(Panel panel, long idleMs) throws Exception {
        Path task = publisherTask();
        long cpu0 = runNs(task), f0 = frames(panel), t0 = System.nanoTime();
        Thread.sleep(idleMs);
        long cpu = runNs(task) - cpu0, f = frames(panel) - f0;
        double secs = (System.nanoTime() - t0) / 1e9;
        System.out.printf("publisher\t%.3f\t%.1f\t%.0f%n", cpu / secs / 1e7, cpu / 1e3 / Math.max(f, 1),
                f / secs);
    }

    private static long frames(Panel panel) {
        Panel.Snapshot b = panel.snapshot();
        return b == null ? 0 : b.frames;
    }

    private static Path publisherTask() throws IOException {
        try (var tasks = Files.list(Path.of("/proc/self/task"))) {
            return tasks.filter(t -> {
                try {
                    return Files.readString(t.resolve("comm")).strip().equals(PUBLISHER);
                } catch (IOException e) {
                    return false;
                }
            }).findFirst().orElseThrow(() -> new IllegalStateException("no thread " + PUBLISHER));
        }
    }

    /** The thread's time on a CPU so far, ns. */
    private static long runNs(Path task) throws IOException {
        return Long.parseLong(Files.readString(task.resolve("schedstat")).split(" ")[0]);
    }
}
