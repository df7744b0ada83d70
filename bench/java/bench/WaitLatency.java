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
 * how long a set takes, and what the board's publisher costs. Prints
 * tab-separated lines: "latency NAME p50 p99 max samples aim-p50 aim-p99"
 * (milliseconds) and "publisher WHEN cpu-percent us-per-frame
 * frames-per-second". Arguments: samples, the seed of the writes' phases,
 * and how long the program idles while the publisher's cost is taken (ms).
 */
public final class WaitLatency {
    /** The publisher's thread, as panel.c names it. */
    private static final String PUBLISHER = "board-panel";
    private static final Duration TIMEOUT = Duration.ofSeconds(2);
    /** The aims, ms: a wait's median and p99 after the write, a set's median and p99. */
    private static final double WAIT_P50 = 0.2, WAIT_P99 = 1, SET_P50 = 0.5, SET_P99 = 2, PAGE_P50 = 5, PAGE_P99 = 20;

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
        Board board = Board.ofThisBoard();
        // A new board's obstacle drifts and it turns: a frame at each step of either.
        publisherCost(panel, idleMs, "drifting and turning");
        board.setMoving(false);
        board.setTurning(false);
        publisherCost(panel, idleMs, "nothing drifting");
        BoardDigitActivity digits = new BoardDigitActivity();
        // The publisher's part alone: a reader that never sleeps.
        latency("the panel, read without a pause", WAIT_P50, WAIT_P99, samples, seed, digits, v -> {
            while (shown(panel) != v)
                Thread.onSpinWait();
        });
        latency("an output's wait (wait-digits)", WAIT_P50, WAIT_P99, samples, seed, digits,
                v -> board.waitFor(Output.DIGITS, v, TIMEOUT));
        sets(board, samples, seed);
        try (PageEvents page = new PageEvents(System.getenv("BOARD_PAGE"))) {
            latency("the page, pushed the change (a client on loopback)", PAGE_P50, PAGE_P99, samples, seed, digits,
                    page::until);
        }
        // The calls file is written by the call itself; a call's wait looks at it every millisecond (no aim).
        latency("a call's wait (wait-call)", Double.NaN, Double.NaN, samples, seed, digits, new Waiter() {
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

    /** The page's events, as the page reads them: each state's digits as it comes. */
    static final class PageEvents implements AutoCloseable {
        private final java.net.http.HttpResponse<java.util.stream.Stream<String>> stream;
        private final java.util.concurrent.LinkedBlockingQueue<Integer> digits =
                new java.util.concurrent.LinkedBlockingQueue<>();

        PageEvents(String page) throws Exception {
            int key = page.indexOf("?key=");
            java.net.http.HttpClient http = java.net.http.HttpClient.newHttpClient();
            stream = http.send(java.net.http.HttpRequest.newBuilder(java.net.URI.create(page.substring(0, key)
                    + "events")).header("X-Board-Key", page.substring(key + 5)).build(),
                    java.net.http.HttpResponse.BodyHandlers.ofLines());
            java.util.regex.Pattern shown = java.util.regex.Pattern.compile("\"digits\":(-?[0-9]+)");
            Thread reader = new Thread(() -> {
                try {
                    stream.body().forEach(line -> {
                        java.util.regex.Matcher m = shown.matcher(line);
                        if (line.startsWith("data: ") && m.find())
                            digits.add(Integer.parseInt(m.group(1)));
                    });
                } catch (java.io.UncheckedIOException e) {
                    // Closed.
                }
            }, "page events");
            reader.setDaemon(true);
            reader.start();
        }

        void until(int v) throws InterruptedException {
            for (Integer got; (got = digits.poll(TIMEOUT.toMillis(), java.util.concurrent.TimeUnit.MILLISECONDS)) != v;)
                if (got == null)
                    throw new IllegalStateException("the page's events never showed " + v);
        }

        @Override
        public void close() {
            stream.body().close();
        }
    }

    private static int shown(Panel panel) {
        Panel.Snapshot b = panel.snapshot();
        return b == null || b.digitsLen == 0 ? Integer.MIN_VALUE : b.digits;
    }

    /**
     * Each sample: the wait starts, and another thread, as an app would,
     * writes a new value 1 to 11 ms later, at a random moment; timed from
     * just before the write to the wait's return.
     */
    private static void latency(String name, double aimP50, double aimP99, int samples, long seed,
                                BoardDigitActivity digits, Waiter w) throws Exception {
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
        print(name, ms, aimP50, aimP99);
    }

    /** A set of the switches, from the call to its return (once the board holds it), at random moments. */
    private static void sets(Board board, int samples, long seed) {
        Random phase = new Random(seed);
        double[] ms = new double[samples];
        for (int i = -samples / 10; i < samples; i++) {
            LockSupport.parkNanos(1_000_000L + phase.nextInt(10_000_000));
            long t0 = System.nanoTime();
            board.setSwitches(i & 0xFF);
            if (i >= 0)
                ms[i] = (System.nanoTime() - t0) / 1e6;
        }
        print("a set's return (set-switches)", ms, SET_P50, SET_P99);
    }

    private static void print(String name, double[] ms, double aimP50, double aimP99) {
        Arrays.sort(ms);
        System.out.printf(java.util.Locale.ROOT, "latency\t%s\t%.3f\t%.3f\t%.3f\t%d\t%s\t%s%n", name,
                rank(ms, 0.50), rank(ms, 0.99), ms[ms.length - 1], ms.length, aimP50, aimP99);
    }

    /** The nearest-rank quantile of sorted values. */
    private static double rank(double[] sorted, double q) {
        int at = (int) Math.ceil(q * sorted.length) - 1;
        return sorted[Math.max(0, Math.min(sorted.length - 1, at))];
    }

    /** The publisher thread's CPU while the program idles, and the frames the board published meanwhile. */
    private static void publisherCost(Panel panel, long idleMs, String when) throws Exception {
        Path task = publisherTask();
        long cpu0 = runNs(task), f0 = Integer.toUnsignedLong(panel.published()), t0 = System.nanoTime();
        Thread.sleep(idleMs);
        long cpu = runNs(task) - cpu0, f = Integer.toUnsignedLong(panel.published()) - f0;
        double secs = (System.nanoTime() - t0) / 1e9;
        System.out.printf(java.util.Locale.ROOT, "publisher\t%s\t%.3f\t%.1f\t%.1f%n", when, cpu / secs / 1e7,
                cpu / 1e3 / Math.max(f, 1), f / secs);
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
