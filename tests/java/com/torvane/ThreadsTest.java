package com.torvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.SerialLine.SerialLine;
import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.buzzer.BuzzerActivity;
import com.torvane.corelamp.CoreLampActivity;
import com.torvane.pixelgrid.PixelGridActivity;
import com.torvane.proximity.ProximityActivity;
import com.torvane.segment.SegmentActivity;
import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import fakeboard.NullModem;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/**
 * The libraries that keep nothing between calls, called from eight threads
 * at once: every answer as from one thread, no descriptor left open.
 */
class ThreadsTest extends FreshBoard {
    private static final int THREADS = 8;
    // Bounded so that the board's call log holds every call.
    private static final int CALLS = 150;
    private static final long RUN_NANOS = 700_000_000L;

    interface Call {
        /** A wrong answer, or null. */
        String run(int thread, int i) throws Exception;
    }

    /** Runs call on every thread, started together, until the calls or the time run out. */
    private static void together(String what, Call call) throws Exception {
        CountDownLatch start = new CountDownLatch(1);
        ConcurrentLinkedQueue<String> wrong = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            final int thread = t;
            Thread th = new Thread(() -> {
                try {
                    start.await();
                    long end = System.nanoTime() + RUN_NANOS;
                    for (int i = 0; i < CALLS && System.nanoTime() < end; i++) {
                        String w = call.run(thread, i);
                        if (w != null) {
                            wrong.add(what + " thread " + thread + " call " + i + ": " + w);
                            return;
                        }
                    }
                } catch (Throwable e) {
                    wrong.add(what + " thread " + thread + ": " + e);
                }
            });
            threads.add(th);
            th.start();
        }
        start.countDown();
        for (Thread th : threads)
            th.join();
        assertTrue(wrong.isEmpty(), String.join("\n", wrong));
    }

    private static String expect(int want, int got) {
        return want == got ? null : "gave " + got + ", not " + want;
    }

    @Test
    void theLedNodeHasOneHolderAtATimeAndRefusesTheOthersWithEbusy() throws Exception {
        FakeBoard.corelampNode("/dev/corelamp", 0);
        assertEquals(0, FakeBoard.moduleLoad());
        CoreLampActivity led = new CoreLampActivity();
        together("LEDControl", (t, i) -> {
            int r = led.LEDControl(t);
            return r == 0 || r == -16 ? null : "gave " + r;
        });
        // The log in order: a successful open is followed by its close
        // before the next one succeeds.
        int holders = 0;
        for (FakeBoard.Event e : FakeBoard.events("/dev/corelamp")) {
            if (e.op == FakeBoard.OPEN && e.result >= 0)
                holders++;
            if (e.op == FakeBoard.CLOSE)
                holders--;
            assertTrue(holders <= 1, "two holders at once");
        }
        assertEquals(0, FakeBoard.openCount("/dev/corelamp"));
    }

    @Test
    void singleCallLibrariesAnswerEveryThreadAsOne() throws Exception {
        FakeBoard.node("/dev/buzzer", FakeBoard.RW);
        FakeBoard.node("/dev/segment", FakeBoard.RW);
        FakeBoard.node("/dev/boarddigit", FakeBoard.RW);
        FakeBoard.node("/dev/pixelgrid", FakeBoard.RW);
        FakeBoard.node("/dev/proximity", FakeBoard.R);
        FakeBoard.setValue("/dev/proximity", FakeBoard.le32(40));
        BuzzerActivity buzzer = new BuzzerActivity();
        SegmentActivity segment = new SegmentActivity();
        BoardDigitActivity digit = new BoardDigitActivity();
        PixelGridActivity grid = new PixelGridActivity();
        ProximityActivity proximity = new ProximityActivity();
        together("BuzzerControl", (t, i) -> expect(0, buzzer.BuzzerControl(i & 1)));
        together("SegmentControl", (t, i) -> expect(0, segment.SegmentControl(t * 1000 + i)));
        together("SegmentIOControl", (t, i) -> expect(0, segment.SegmentIOControl(t)));
        together("BoardDigit", (t, i) -> expect(0, digit.SegmentControl(i)));
        together("PixelGridControl", (t, i) -> expect(0, grid.PixelGridControl("thread " + t + " \u00e9")));
        together("getProximityValue", (t, i) -> expect(40, proximity.getProximityValue()));
        for (String node : new String[] {"/dev/buzzer", "/dev/segment", "/dev/boarddigit",
                                         "/dev/pixelgrid", "/dev/proximity"})
            assertEquals(0, FakeBoard.openCount(node), node);
    }

    private static long openTerminals() throws IOException {
        try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
            return fds.filter(p -> {
                try {
                    return Files.readSymbolicLink(p).toString().startsWith("/dev/pts/");
                } catch (IOException e) {
                    return false; // the listing's own descriptor, gone
                }
            }).count();
        }
    }

    @Test
    void serialLinesOnTheirOwnCablesCarryEachThreadsText() throws Exception {
        SerialLine line = new SerialLine();
        NullModem[] cables = new NullModem[THREADS];
        for (int t = 0; t < THREADS; t++)
            cables[t] = NullModem.plugIn();
        long before = openTerminals();
        try {
            together("serial", (t, i) -> {
                // Reads wait up to a second for the first byte.
                int app = line.open(cables[t].end(NullModem.APP), "115200", 10, 0);
                int far = line.open(cables[t].end(NullModem.FAR), "115200", 10, 0);
                if (app < 0 || far < 0)
                    return "open gave " + app + " and " + far;
                try {
                    String text = "t" + t + " i" + i;
                    int sent = line.write(app, text, text.length());
                    if (sent != text.length())
                        return "write gave " + sent;
                    StringBuilder got = new StringBuilder();
                    while (got.length() < text.length()) {
                        String part = line.read(far, text.length() - got.length());
                        if (part.isEmpty())
                            return "read nothing after \"" + got + "\"";
                        got.append(part);
                    }
                    char[] bytes = {'a', 'b', 'c'};
                    if (line.writebin(far, bytes, 3) != 3)
                        return "writebin failed";
                    char[] back = new char[3];
                    int n = 0;
                    while (n < 3) {
                        char[] part = new char[3];
                        int r = line.readbin(app, part, 3 - n);
                        if (r <= 0)
                            return "readbin gave " + r;
                        System.arraycopy(part, 0, back, n, r);
                        n += r;
                    }
                    if (!new String(back).equals("abc"))
                        return "readbin got " + new String(back);
                    return got.toString().equals(text) ? null : "read \"" + got + "\"";
                } finally {
                    line.close(app);
                    line.close(far);
                }
            });
        } finally {
            for (NullModem c : cables)
                c.close();
        }
        assertTrue(openTerminals() <= before, "terminals left open");
    }
}
