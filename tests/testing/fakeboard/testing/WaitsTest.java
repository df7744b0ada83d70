package fakeboard.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.SerialLine.SerialLine;
import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.buzzer.BuzzerActivity;
import com.torvane.charpanel.CharPanelActivity;
import com.torvane.corelamp.CoreLampActivity;
import com.torvane.pixelgrid.PixelGridActivity;
import fakeboard.FakeBoard;
import fakeboard.Panel;
import fakeboard.junit.BoardExtension;
import java.time.Duration;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.IntUnaryOperator;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Each kind of wait, on the virtual board this JVM runs on (it is the app
 * too, through the bridges): after the app's calls the wait holds, and a
 * wait that cannot hold fails, no sooner than its timeout, with what was
 * expected, what the board showed and the node's last calls.
 */
@ExtendWith(BoardExtension.class)
class WaitsTest {
    private static final Duration SHORT = Duration.ofMillis(100);
    /** What a cut search may take beyond its time on a loaded machine. */
    private static final Duration OVERRUN = Duration.ofSeconds(3);
    private static final int EINVAL = 22;
    private static final SerialLine SERIAL = new SerialLine();
    private static int port;

    @BeforeAll
    static void openTheAppsPort() {
        port = SERIAL.open(System.getenv("BOARD_SERIAL"), "115200", 0, 0);
        assertTrue(port >= 0, "the app's end of the serial line opens");
    }

    @AfterAll
    static void closeIt() {
        SERIAL.close(port);
    }

    private static void send(String s) {
        SERIAL.write(port, s, s.length());
    }

    /** All of s (ASCII), however much the line takes at a time. */
    private static void sendAll(String s) {
        for (int at = 0; at < s.length();) {
            String part = s.substring(at, Math.min(s.length(), at + 4096));
            int took = SERIAL.write(port, part, part.length());
            assertTrue(took >= 0, "the app's write");
            at += took;
        }
    }

    /** Calls lines, then the one that shows the call the case made. */
    private static String calls(String node, String last) {
        return "\nlast calls on " + Pattern.quote(node) + ":(\n  .*)*\n  [0-9. /]+" + Pattern.quote(node) + " " + last;
    }

    static Stream<Arguments> waits() {
        CoreLampActivity leds = new CoreLampActivity();
        BuzzerActivity buzzer = new BuzzerActivity();
        CharPanelActivity lcd = new CharPanelActivity();
        BoardDigitActivity digits = new BoardDigitActivity();
        PixelGridActivity dots = new PixelGridActivity();
        String tty = Pattern.quote(System.getenv("BOARD_SERIAL"));
        return Stream.of(
            wait("an output reaches a value", () -> leds.LEDControl(0x10),
                b -> b.waitFor(Output.LEDS, 0x08), b -> b.waitFor(Output.LEDS, 0x04, SHORT),
                "leds: expected 0x04 within 100 ms; the board showed 0x08"
                    + calls("/dev/corelamp", "write\\(\\d+, \\[10\\], 1\\) = 1 pins 3 lit\n  .*close.*")),
            wait("pins in any order", () -> leds.LEDControl(0x11),
                b -> b.waitFor(Output.LIT, "7 3"), b -> b.waitFor(Output.LIT, 3, SHORT),
                "lit: expected 3 within 100 ms; the board showed 3 7" + calls("/dev/corelamp", "close.*")),
            wait("an expectation sees the write just made", () -> leds.LEDControl(0x20),
                b -> b.expect(Output.LEDS, 0x04), b -> b.expect(Output.LEDS, 0x40),
                "leds: expected 0x40 now; the board showed 0x04" + calls("/dev/corelamp", "close.*")),
            wait("an expectation looks once", () -> buzzer.BuzzerControl(1),
                b -> b.waitFor(Output.BUZZER, true), b -> b.expect(Output.BUZZER, false),
                "buzzer: expected false now; the board showed true"
                    + calls("/dev/buzzer", "close.*")),
            wait("a display never written shows none", () -> {},
                b -> b.expect(Output.SEGMENT, null), b -> b.waitFor(Output.SEGMENT, 5, SHORT),
                "segment: expected 5 within 100 ms; the board showed none\nno calls on /dev/segment yet"),
            wait("text matches a pattern", () -> lcd.CharPanelOut("Heading 90      ", "ok              "),
                b -> b.waitMatch(Output.LCD_LINE1, "^Heading 9\\d$"), b -> b.waitMatch(Output.LCD_LINE2, "^err", SHORT),
                "lcd-line2: expected a match of /\\^err/ within 100 ms; the board showed \"ok\""
                    + calls("/dev/charpanel", "close.*")),
            wait("a pattern's search ends by its timeout", () -> dots.PixelGridControl("a".repeat(40)),
                b -> b.waitMatch(Output.DOTS, "^a{40}$"), b -> b.waitMatch(Output.DOTS, "(.*a){12}b", SHORT),
                "dots: expected a match of /\\(\\.\\*a\\)\\{12\\}b/ within 100 ms; the board showed \"a{40}\""
                    + " \\(through which the pattern's search did not end in time\\)" + calls("/dev/pixelgrid", "close.*")),
            wait("a number matches a pattern", () -> digits.SegmentControl(1234),
                b -> b.waitMatch(Output.DIGITS, "^12\\d\\d$"), b -> b.waitMatch(Output.DIGITS, "^5", SHORT),
                "digits: expected a match of /\\^5/ within 100 ms; the board showed 1234"
                    + calls("/dev/boarddigit", "close.*")),
            wait("serial text is found once", () -> send("pong\r\n"),
                b -> b.waitSerial("pong"), b -> b.waitSerial("pong", SHORT),
                "serial: expected \"pong\" within 100 ms; the board showed \"\\\\r\\\\n\""
                    + "\nlast calls on " + tty + ":(\n  .*)*\n  .*write\\(\\d+, \\[70 6f 6e 67 0d 0a\\] \"pong\\\\r\\\\n\", 6\\) = 6"),
            wait("the serial output by pattern", () -> send("temp 21\r\n"),
                b -> b.waitMatch(Output.SERIAL, "temp \\d+"), b -> b.waitMatch(Output.SERIAL, "temp \\d+", SHORT),
                "serial: expected a match of /temp \\\\d\\+/ within 100 ms; the board showed \"\\\\r\\\\n\""
                    + "\nlast calls on " + tty + ":(\n  .*)*"),
            wait("a call", () -> leds.LEDControl(0x01),
                b -> b.waitCall(CallMatch.on("/dev/corelamp").op("write").text("pins 7 lit").refused(false)),
                b -> b.waitCall(CallMatch.on("/dev/corelamp").op("ioctl"), SHORT),
                "call: expected a call on /dev/corelamp: ioctl within 100 ms; the board showed 3 calls on"
                    + " /dev/corelamp since the mark, none like it" + calls("/dev/corelamp", "close.*")),
            wait("a refused call", () -> {
                    FakeBoard.script("/dev/buzzer", FakeBoard.WRITE, -1, EINVAL, null);
                    buzzer.BuzzerControl(1);
                },
                b -> b.waitCall(CallMatch.on("/dev/buzzer").op("write").refused(true)),
                b -> b.expectNoRefusedCall(),
                "call: expected no refused call since the mark now; the board showed 1 refused call\nrefused:"
                    + "\n  [0-9. /]+/dev/buzzer write\\(\\d+, \\[01\\], 1\\) = -1 EINVAL"));
    }

    private static Arguments wait(String name, Runnable act, Consumer<Board> holds, Consumer<Board> fails,
            String message) {
        return Arguments.of(name, act, holds, fails, message);
    }

    /**
     * A search through what the app sent ends within its wait's timeout,
     * and an expectation's within its own bound, whatever the app sends,
     * saying when it was cut: " *ok" costs the square of a line of
     * blanks, and (.*a){12}b over 40 a's backtracks for hours. Found,
     * the text is found however long the line.
     */
    @Test
    void aSerialSearchEndsInTimeWhateverTheAppSends(Board board) {
        String blanks = " ".repeat(400_000);
        sendAll(blanks + "ok");
        assertEquals(blanks + "ok", board.waitSerialMatch(" *ok", Duration.ofSeconds(2)));
        sendAll(blanks + "a".repeat(40));
        for (Runnable search : List.<Runnable>of(() -> board.waitSerialMatch(" *ok", SHORT.multipliedBy(5)),
                () -> board.expectMatch(Output.SERIAL, "(.*a){12}b"))) {
            long start = System.nanoTime();
            WaitFailedError e = assertThrows(WaitFailedError.class, search::run);
            Duration waited = Duration.ofNanos(System.nanoTime() - start);
            assertTrue(e.getMessage().contains("the end of 400040 characters, through which the pattern's search did"
                    + " not end in time"), e.getMessage());
            assertTrue(waited.compareTo(Duration.ofSeconds(1).plus(OVERRUN)) < 0, "the search took " + waited);
        }
    }

    /**
     * Each input's range is the board's own: its edge, set, is what the
     * board shows; beyond it, written to the panel past the test API's
     * check, the board ignores a distance or heading and keeps eight bits
     * of the switches, so it shows the edge still. A range wider or
     * narrower than the board's fails.
     */
    @Test
    void eachInputReachesTheBoardToTheEdgeOfItsRangeAndNoFurther(Board board) throws Exception {
        Panel panel = Panel.ofThisBoard();
        record Edge(Input input, Output shows, IntUnaryOperator write, int beyond) {}
        for (Edge e : List.of(new Edge(Input.SWITCHES, Output.SWITCHES, panel::setSwitches, 0x1FF),
                new Edge(Input.DISTANCE, Output.DISTANCE, panel::setDistance, Input.DISTANCE.max() + 1),
                new Edge(Input.HEADING, Output.HEADING, panel::setHeading, Input.HEADING.max() + 1))) {
            int edge = e.input().max();
            board.set(e.input(), edge);
            board.expect(e.shows(), edge);
            e.write().applyAsInt(e.beyond());
            // Flipped and back, with the word beyond: once the board holds the flips it has taken that word.
            board.flipSwitch(0);
            board.flipSwitch(0);
            board.expect(e.shows(), edge);
            assertThrows(IllegalArgumentException.class, () -> board.set(e.input(), e.beyond()));
        }
    }

    /**
     * A value the app shows for microseconds only, overwritten at once, is
     * seen by a wait begun before it: each change is published as the app
     * makes it, and the wait looks at each publication in turn. The app
     * flashes each value ten times, 5 ms apart, in case the wait begins late.
     */
    @Test
    void aValueShownForAMomentIsSeenByAWaitBegunBeforeIt(Board board) throws InterruptedException {
        BoardDigitActivity digits = new BoardDigitActivity();
        for (int v = 101; v <= 105; v++) {
            int shown = v;
            Thread app = new Thread(() -> {
                for (int i = 0; i < 10; i++) {
                    java.util.concurrent.locks.LockSupport.parkNanos(5_000_000);
                    digits.SegmentControl(shown);
                    digits.SegmentControl(0);
                }
            });
            app.start();
            try {
                board.waitFor(Output.DIGITS, shown, Duration.ofSeconds(1));
            } finally {
                app.join();
            }
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("waits")
    void holdsAfterTheCallsAndFailsWithItsMessage(String name, Runnable act, Consumer<Board> holds,
            Consumer<Board> fails, String message, Board board) {
        act.run();
        holds.accept(board);
        long start = System.nanoTime();
        WaitFailedError e = assertThrows(WaitFailedError.class, () -> fails.accept(board));
        long waited = (System.nanoTime() - start) / 1_000_000;
        assertTrue(Pattern.compile(message).matcher(e.getMessage()).matches(),
                "the message\n" + e.getMessage() + "\nis not like\n" + message);
        boolean once = message.contains(" now;");
        assertTrue(once || waited >= SHORT.toMillis(), "gave up after " + waited + " ms");
    }
}
