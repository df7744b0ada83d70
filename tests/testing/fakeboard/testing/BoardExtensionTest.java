package fakeboard.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.SerialLine.SerialLine;
import com.torvane.corelamp.CoreLampActivity;
import com.torvane.togglebank.ToggleBankActivity;
import fakeboard.Panel;
import fakeboard.junit.BoardExtension;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * What the extension hands a test: the board with its inputs reset and
 * its calls marked, the serial line's far end held (the far end's stand-in
 * quiet) and given back after the test; off the board, one line.
 */
@ExtendWith(BoardExtension.class)
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class BoardExtensionTest {
    private static final Duration ANSWERED = Duration.ofSeconds(2);
    private final SerialLine serial = new SerialLine();
    private int port;

    @BeforeEach
    void openTheAppsPort() {
        port = serial.open(System.getenv("BOARD_SERIAL"), "115200", 0, 0);
        assertTrue(port >= 0, "the app's end of the serial line opens");
    }

    @AfterEach
    void closeIt() {
        serial.close(port);
    }

    /** What the app reads within the time, or as soon as it holds the text. */
    private static String appReads(SerialLine line, int fd, String until, Duration within)
            throws InterruptedException {
        StringBuilder got = new StringBuilder();
        long end = System.nanoTime() + within.toNanos();
        while (!got.toString().contains(until) && System.nanoTime() < end) {
            if (line.isInput(fd) == 1)
                got.append(line.read(fd, 2999));
        }
        return got.toString();
    }

    private static void send(SerialLine line, int fd, String s) {
        line.write(fd, s, s.length());
    }

    @Test
    @Order(1)
    void aTestMayLeaveTheInputsAnyHow(Board board) {
        board.setSwitches(0xA5);
        board.setDistance(7);
        board.setMoving(true);
        board.setHeading(123);
        board.setTurning(true);
        new CoreLampActivity().LEDControl(0x80);
        board.waitCall(CallMatch.on("/dev/corelamp").op("write").text("pins 0 lit"));
    }

    @Test
    @Order(2)
    void theNextFindsThemResetAndItsCallsMarked(Board board) throws IOException {
        Panel panel = Panel.ofThisBoard();
        assertEquals(List.of(0, 100, false, 0, false), List.of(panel.switchesIn(), panel.distanceIn(),
                panel.moving(), panel.headingIn(), panel.turning()), "switches, distance, moving, heading, turning");
        // The board holds them: the app's reads see them now.
        assertEquals(0, new ToggleBankActivity().GetValue());
        board.expect(Output.SWITCHES, 0);
        board.expect(Output.DISTANCE, 100);
        board.expect(Output.HEADING, 0);
        assertThrows(WaitFailedError.class, () -> board.waitCall(CallMatch.on("/dev/corelamp").op("write"),
                Duration.ofMillis(100)), "the last test's LED write is before the mark");
    }

    @Test
    @Order(3)
    void whileTheFarEndIsHeldTheAppTalksToTheTest(Board board) throws Exception {
        assertTrue(board.holdsSerial());
        assertTrue(Panel.ofThisBoard().serial().farPresent(), "the runner shows the far end held");
        send(serial, port, "hello\r");
        board.waitSerial("hello\r");
        assertEquals("", appReads(serial, port, "ok:", Duration.ofMillis(300)), "the far end's stand-in is quiet");
        board.writeSerialLine("ping");
        assertEquals("ping\n", appReads(serial, port, "\n", ANSWERED), "a line ends with CR, which the app reads as LF");
        board.writeSerial(new byte[] {1, (byte) 0xFF});
        char[] bin = new char[2];
        long end = System.nanoTime() + ANSWERED.toNanos();
        int n = 0;
        while (n < 2 && System.nanoTime() < end) {
            char[] part = new char[2];
            int got = serial.readbin(port, part, 2 - n);
            for (int i = 0; i < got; i++)
                bin[n++] = part[i];
        }
        assertEquals("[1, 255]", List.of((int) bin[0], (int) bin[1]).toString(), "bytes as written");
    }

    @Test
    @Order(4)
    void releasedTheBoardAnswersAgainAndHeldAgainItIsQuiet(Board board) throws Exception {
        board.releaseSerial();
        send(serial, port, "hi\r");
        assertEquals("ok: hi\n", appReads(serial, port, "ok: hi\n", ANSWERED));
        board.holdSerial();
        send(serial, port, "again\r");
        board.waitSerial("again\r");
        assertEquals("", appReads(serial, port, "ok:", Duration.ofMillis(300)));
    }

    /** After the last test the extension has given the far end back. */
    @AfterAll
    static void theFarEndIsGivenBackAfterATest() throws Exception {
        Panel panel = Panel.ofThisBoard();
        long end = System.nanoTime() + ANSWERED.toNanos();
        while (panel.serial().farPresent() && System.nanoTime() < end)
            Thread.sleep(5);
        assertFalse(panel.serial().farPresent(), "the runner shows nobody at the far end");
        SerialLine line = new SerialLine();
        int fd = line.open(System.getenv("BOARD_SERIAL"), "115200", 0, 0);
        send(line, fd, "bye\r");
        String got = appReads(line, fd, "ok: bye\n", ANSWERED);
        line.close(fd);
        assertEquals("ok: bye\n", got);
    }

    /** The console launcher's run of the classes in a JVM of its own, on this board or off it. */
    private static Launched launcher(boolean onTheBoard, String details, Class<?>... classes) throws Exception {
        String jvm = ProcessHandle.current().info().command().orElseThrow();
        List<String> command = new ArrayList<>(List.of(jvm, "-jar", System.getProperty("testing.junit"),
                "--disable-banner", "--disable-ansi-colors", "--details=" + details,
                "--class-path", System.getProperty("testing.classPath")));
        for (Class<?> c : classes)
            command.addAll(List.of("--select-class", c.getName()));
        ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
        if (!onTheBoard)
            pb.environment().keySet().removeIf(k -> k.startsWith("FAKEBOARD_") || k.startsWith("BOARD_")
                    || k.equals("LD_PRELOAD"));
        Process p = pb.start();
        p.getOutputStream().close();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(60, TimeUnit.SECONDS));
        return new Launched(p.exitValue(), out);
    }

    private record Launched(int status, String out) {}

    /**
     * Off the virtual board (no board in its environment), a test class
     * using the extension fails at once, before any of its tests, with the
     * one line that says how to run it on the board.
     */
    @Test
    @Order(5)
    void offTheBoardTheClassFailsAtOnceWithOneLine() throws Exception {
        Launched r = launcher(false, "flat", NeedsTheBoard.class);
        String out = r.out();
        assertEquals(1, r.status(), out);
        assertEquals(1, out.split(java.util.regex.Pattern.quote(PanelHome.HOW), -1).length - 1, out);
        assertTrue(out.contains(" 0 tests started") && out.contains(" 1 containers failed"), out);
        assertFalse(out.matches("(?s).*\\.java:\\d+\\).*"), "no stack trace:\n" + out);
    }

    /**
     * A test whose JUnit timeout interrupts a wait (on the test's own
     * thread, or preemptively on one of its own) fails alone: the wait
     * ends at once saying it was interrupted, and every later test, of its
     * class and of the next, has a working board.
     */
    @Test
    @Order(6)
    void aTestItsTimeoutInterruptsFailsAloneAndTheBoardWorksOn(Board board) throws Exception {
        // The far end is the other JVM's now.
        board.releaseSerial();
        Launched r = launcher(true, "tree", TimesOut.class, AfterATimeout.class);
        String out = r.out();
        assertEquals(1, r.status(), out);
        assertTrue(out.contains("[         4 tests successful      ]")
                && out.contains("[         2 tests failed          ]"), out);
        assertTrue(out.matches("(?s).*anOutputWait\\(Board\\) \u2718 anOutputWait\\(.*\\) timed out after 300"
                + " milliseconds\n.*Suppressed: fakeboard.testing.WaitFailedError: leds: expected 0x81 within"
                + " 600 s; interrupted after \\d+ ms: the board showed 0x\\p{XDigit}+\n.*"), out);
        assertTrue(out.contains("aCallWaitPreemptively(Board) \u2718 execution timed out after 300 ms"), out);
        assertTrue(out.matches("(?s)(.*\n)?preempted wait: call: expected a call on /dev/buzzer: ioctl within 600 s;"
                + " interrupted after \\d+ ms: the board showed no call on /dev/buzzer since the mark\n"
                + "no calls on /dev/buzzer yet \\(still interrupted\\)\n.*"), out);
    }
}

/**
 * Waits that a JUnit timeout cuts short, each way it can, then tests that
 * need a working board, of this class and of the next; run by
 * aTestItsTimeoutInterruptsFailsAloneAndTheBoardWorksOn.
 */
@ExtendWith(BoardExtension.class)
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class TimesOut {
    private static final Duration LONG = Duration.ofMinutes(10);
    private static final CompletableFuture<String> PREEMPTED = new CompletableFuture<>();

    /** The timeout interrupts the test's own thread. */
    @Test
    @Order(1)
    @Timeout(value = 300, unit = TimeUnit.MILLISECONDS)
    void anOutputWait(Board board) {
        board.waitFor(Output.LEDS, 0x81, LONG);
    }

    /** The wait runs on a thread of its own, which the timeout interrupts and leaves behind. */
    @Test
    @Order(2)
    void aCallWaitPreemptively(Board board) {
        assertTimeoutPreemptively(Duration.ofMillis(300), () -> {
            try {
                board.waitCall(CallMatch.on("/dev/buzzer").op("ioctl"), LONG);
            } catch (WaitFailedError e) {
                PREEMPTED.complete(e.getMessage() + (Thread.currentThread().isInterrupted() ? " (still interrupted)" : ""));
                throw e;
            }
        });
    }

    /** An interrupt set before a write at the far end closes its channel: the far end is given back. */
    @Test
    @Order(3)
    void aSerialWriteOnAnInterruptedThread(Board board) {
        Thread.currentThread().interrupt();
        UncheckedIOException e = assertThrows(UncheckedIOException.class, () -> board.writeSerialLine("lost"));
        assertTrue(Thread.interrupted());
        assertEquals("interrupted while writing at the serial line's far end", e.getMessage());
        assertFalse(board.holdsSerial());
        board.writeSerialLine("again");
    }

    @Test
    @Order(4)
    void theNextHasAWorkingBoard(Board board) throws Exception {
        System.out.println("preempted wait: " + PREEMPTED.get(10, TimeUnit.SECONDS));
        board.setSwitches(0x5A);
        board.waitFor(Output.SWITCHES, 0x5A);
        try (FileOutputStream buzzer = new FileOutputStream("/dev/buzzer")) {
            buzzer.write(1);
        }
        board.waitCall(CallMatch.on("/dev/buzzer").op("write").text("\\[01\\]"));
        board.expectNoRefusedCall();
    }
}

/** After a class whose tests timed out. */
@ExtendWith(BoardExtension.class)
class AfterATimeout {
    @Test
    void aTestThatNeverTouchesTheBoard() {
        assertTrue(true);
    }

    @Test
    void aTestOfTheBoard(Board board) {
        board.expect(Output.SWITCHES, Board.RESET_SWITCHES);
    }
}

/** Two tests that need the board, for the run off it. */
@ExtendWith(BoardExtension.class)
class NeedsTheBoard {
    @Test
    void one(Board board) {
        board.flipSwitch(1);
    }

    @Test
    void two(Board board) {
        board.flipSwitch(2);
    }
}
