package com.torvane.magsense;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import fakeboard.TimerSignal;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The compass bridge in a JVM. The calibration file's path is fixed, so
 * this JVM runs under with_private_etc: an /etc of its own, in which
 * nothing written reaches the machine's.
 */
class MagsenseActivityTest extends FreshBoard {
    private static final String NODE = "/dev/magsense_sensor";
    private static final Path CAL_FILE = Path.of("/etc/compass_cal_data.txt");
    private static final byte[] WORDS = {
        0x12, 0, (byte) 0xEE, (byte) 0xFF, 0, 0, 0, 1, 0, (byte) 0x80,
    };
    private static final String WORDS_TEXT = "12 ffffffee 0 100 ffff8000";
    private final MagsenseActivity activity = new MagsenseActivity();

    @BeforeAll
    static void etcIsPrivate() throws Exception {
        boolean own = Files.readAllLines(Path.of("/proc/self/mountinfo")).stream()
                .anyMatch(l -> l.split(" ")[4].equals("/etc")
                        && l.contains("upperdir=/etc/.private-etc-upper"));
        if (!own)
            throw new IllegalStateException("not under with_private_etc: the machine's /etc is left alone");
    }

    @BeforeEach
    void board() throws Exception {
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.RW));
        Files.deleteIfExists(CAL_FILE);
    }

    /** The sensor's answers: no data for the first command, then these bytes. */
    private static void answers(byte[] stored) {
        assertEquals(0, FakeBoard.script(NODE, FakeBoard.IOCTL, 0, 0, null));
        assertEquals(0, FakeBoard.script(NODE, FakeBoard.IOCTL, 0, 0, stored));
    }

    @Test
    void theCalibrationIsStoredAndHandedBackWithEveryHeading() throws Exception {
        answers(WORDS);
        assertEquals(0, activity.MagsenseCal());
        assertEquals(WORDS_TEXT, Files.readString(CAL_FILE));

        answers(new byte[] {(byte) 0xFF, (byte) 0xFF});
        assertEquals(65535, activity.MagsenseControl());
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        // Open, calibrate, fetch, close; open, write, apply, heading, close.
        assertEquals(9, ev.length);
        assertEquals(FakeBoard.WRITE, ev[5].op);
        assertArrayEquals(WORDS, ev[5].data);
        assertEquals(0x80024D03L, ev[7].request);
        assertEquals(0, FakeBoard.openCount(NODE));
    }

    @Test
    void onTheEmulatedSensorEveryHeadingHandsBackTheStoredWords() throws Exception {
        FakeBoard.reset();
        assertEquals(0, FakeBoard.deviceNode(NODE, "magsense", FakeBoard.RW));
        int[] words = {0x12, 0xFFEE, 0, 0x100, 0x8000};
        assertEquals(0, FakeBoard.magsenseSetCalibration(NODE, words));
        assertEquals(0, FakeBoard.magsenseSetHeading(NODE, 90));
        assertEquals(0, activity.MagsenseCal());
        assertEquals(WORDS_TEXT, Files.readString(CAL_FILE));
        assertFalse(FakeBoard.magsense(NODE).applied);

        assertEquals(0, FakeBoard.magsenseSetCalibration(NODE, new int[] {1, 2, 3, 4, 5}));
        assertEquals(0, FakeBoard.magsenseSetHeading(NODE, 65535));
        assertEquals(65535, activity.MagsenseControl());
        FakeBoard.Magsense m = FakeBoard.magsense(NODE);
        assertTrue(m.applied);
        assertArrayEquals(words, m.inUse);
        assertArrayEquals(words, m.calibration);
        assertEquals(65535, m.heading);

        // What the board refuses.
        assertEquals(-22, FakeBoard.magsenseSetHeading(NODE, 65536));
        assertEquals(-22, FakeBoard.magsenseSetHeading(NODE, -1));
        assertEquals(-22, FakeBoard.magsenseSetCalibration(NODE, new int[] {1, 2, 3, 4}));
        assertEquals(-22, FakeBoard.magsenseSetCalibration(NODE, new int[] {1, 2, 3, 4, 0x10000}));
        assertEquals(null, FakeBoard.magsense("/dev/charpanel"));
    }

    /** Another JVM, on a board of its own: one heading, and the record the sensor took. */
    public static final class Child {
        public static void main(String[] args) {
            FakeBoard.reset();
            FakeBoard.node(NODE, FakeBoard.RW);
            int heading = new MagsenseActivity().MagsenseControl();
            StringBuilder sent = new StringBuilder();
            for (FakeBoard.Event e : FakeBoard.events(NODE))
                if (e.op == FakeBoard.WRITE)
                    for (byte b : e.data)
                        sent.append(String.format("%02x", b));
            System.out.println(heading + " " + sent);
        }
    }

    private static String where(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @Test
    void anotherProcessReadsTheStoredCalibration() throws Exception {
        answers(WORDS);
        assertEquals(0, activity.MagsenseCal());
        String classPath = String.join(File.pathSeparator, where(Child.class),
                where(MagsenseActivity.class), where(FakeBoard.class));
        // The environment (LD_PRELOAD) and the private /etc are inherited.
        Process child = new ProcessBuilder(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classPath, Child.class.getName())).start();
        child.getOutputStream().close();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        String err = new String(child.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));
        assertEquals(0, child.exitValue(), err);
        assertFalse(err.contains("WARNING in native method"), err);
        assertEquals("0 1200eeff000000010080\n", out);
    }

    @Test
    void failuresAreResultsAndLeaveTheFileAlone() throws Exception {
        assertEquals(-2, activity.MagsenseControl());
        Files.writeString(CAL_FILE, "12 ffffffee 0 100");
        assertEquals(-2, activity.MagsenseControl());
        // Opened and closed twice; nothing sent.
        assertEquals(4, FakeBoard.events(NODE).length);

        FakeBoard.reset();
        assertEquals(-1, activity.MagsenseControl());
        assertEquals(-1, activity.MagsenseCal());
        assertEquals("12 ffffffee 0 100", Files.readString(CAL_FILE));
    }

    @Test
    void signalsCuttingIntoThePausesDoNotShortenThem() throws Exception {
        answers(WORDS);
        assertEquals(0, TimerSignal.start(50_000, 30_000));
        int result;
        int caught;
        try {
            result = activity.MagsenseCal();
        } finally {
            caught = TimerSignal.stop();
        }
        assertEquals(0, result);
        assertTrue(caught >= 2, "signals caught: " + caught);
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(4, ev.length);
        assertTrue(ev[2].timeNanos - ev[1].timeNanos >= 200_000_000L, "the words fetched early");
        assertEquals(WORDS_TEXT, Files.readString(CAL_FILE));

        FakeBoard.reset();
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.RW));
        answers(new byte[] {0x5A, 0x01});
        assertEquals(0, TimerSignal.start(20_000, 20_000));
        try {
            result = activity.MagsenseControl();
        } finally {
            caught = TimerSignal.stop();
        }
        assertEquals(0x015A, result);
        assertTrue(caught >= 2, "signals caught: " + caught);
        ev = FakeBoard.events(NODE);
        assertEquals(5, ev.length);
        assertTrue(ev[4].timeNanos - ev[3].timeNanos >= 100_000_000L, "the node closed early");
    }
}
