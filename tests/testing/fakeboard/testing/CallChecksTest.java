package fakeboard.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.torvane.buzzer.BuzzerActivity;
import com.torvane.togglebank.ToggleBankActivity;
import fakeboard.CallsFile;
import fakeboard.FakeBoard;
import fakeboard.Panel;
import fakeboard.junit.BoardExtension;
import java.io.IOException;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.function.BiConsumer;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A check on the calls judges every call made up to the moment it is
 * asked: not what a reader has got to, nor only the newest calls the
 * board keeps; and of the calls it could not read it says so rather than
 * vouch for them.
 */
@ExtendWith(BoardExtension.class)
class CallChecksTest {
    private static final int EINVAL = 22;
    private static final String REFUSED_WRITE = "write(7, [01], 1) = -1 EINVAL";

    @TempDir
    Path dir;

    /**
     * The calls file as its writers leave it (fakeboard/trace/calls_file.h):
     * a call number claimed, then its slot written between an odd and an
     * even counter.
     */
    private static final class Writers {
        private static final int HEADER = 64, SLOTS = 1024, SLOT_BYTES = 512, NEXT = 24;
        private final MappedByteBuffer map;

        Writers(Path calls) throws IOException {
            try (FileChannel f = FileChannel.open(calls, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
                map = f.map(FileChannel.MapMode.READ_WRITE, 0, HEADER + (long) SLOTS * SLOT_BYTES);
            }
            map.order(ByteOrder.LITTLE_ENDIAN);
        }

        /** The calls claimed so far. */
        Writers claimed(long calls) {
            map.putLong(NEXT, calls);
            return this;
        }

        /** Call n's slot begun (its counter odd) and left so: its writer stopped or died mid-write. */
        Writers begun(long n) {
            map.putInt(at(n), (int) (2 * n + 1));
            return this;
        }

        /** Call n written whole: op 1 open, 3 write, 5 close; err nonzero for a refused one. */
        Writers written(long n, int op, int err, String text) {
            int at = at(n);
            map.putInt(at, (int) (2 * n + 1));
            map.putInt(at + 4, 7).putInt(at + 8, 7).putInt(at + 12, op).putLong(at + 16, n * 1000).putInt(at + 24, err);
            map.put(at + 32, "/dev/buzzer\0".getBytes(StandardCharsets.US_ASCII));
            map.put(at + 144, (text + "\0").getBytes(StandardCharsets.US_ASCII));
            map.putInt(at, (int) (2 * n + 2));
            return this;
        }

        /** Call n's slot rewritten whole with a length word of len (hostile when out of 0-64). */
        Writers length(long n, int len) {
            int at = at(n);
            map.putInt(at, (int) (2 * n + 1));
            map.putInt(at + 28, len);
            map.putInt(at, (int) (2 * n + 2));
            return this;
        }

        private static int at(long n) {
            return HEADER + (int) (n % SLOTS) * SLOT_BYTES;
        }
    }

    static Stream<Arguments> files() {
        return Stream.of(
            file("a slot still being written, its writer finishing it 30 ms later", (w, b) -> {
                    w.claimed(3).begun(0).written(1, 3, EINVAL, REFUSED_WRITE).written(2, 5, 0, "close(7) = 0");
                    later(30, () -> w.written(0, 1, 0, "open(O_WRONLY) = 7"));
                },
                "1 refused call\nrefused:\n  [0-9. /]+/dev/buzzer " + Pattern.quote(REFUSED_WRITE)),
            file("a slot whose writer died mid-write",
                (w, b) -> w.claimed(3).begun(0).written(1, 3, EINVAL, REFUSED_WRITE).written(2, 5, 0, "close(7) = 0"),
                "1 refused call, and 1 call it could not read\nrefused:\n  .*" + Pattern.quote(REFUSED_WRITE)),
            file("300 slots whose writers stopped mid-write, finishing them a second later: one wait for all", (w, b) -> {
                    w.claimed(301).written(300, 3, EINVAL, REFUSED_WRITE);
                    for (long n = 0; n < 300; n++)
                        w.begun(n);
                    later(1000, () -> {
                        for (long n = 0; n < 300; n++)
                            w.written(n, 5, 0, "close(7) = 0");
                    });
                },
                "1 refused call, and 300 calls it could not read\nrefused:\n  .*" + Pattern.quote(REFUSED_WRITE)),
            file("the ring gone round past calls it never read", (w, b) -> {
                    w.claimed(3000);
                    for (long n = 3000 - 1024; n < 3000; n++)
                        w.written(n, 5, 0, "close(7) = 0");
                },
                "no refused call among those it read, but 1976 calls it could not read"
                    + " \\(made faster than it reads them\\): it cannot tell"),
            file("the counter set back below the mark, then leaping past the ring: only the calls after the mark count",
                (w, b) -> {
                    w.claimed(100);
                    for (long n = 0; n < 100; n++)
                        w.written(n, 5, 0, "close(7) = 0");
                    b.mark();
                    w.claimed(10);
                    b.calls();
                    // Read from 10 on: the calls up to 510 passed over, 100 to 510 of them after the mark.
                    w.claimed(10 + 1024 + 500);
                    for (long n = 510; n < 1534; n++)
                        w.written(n, 5, 0, "close(7) = 0");
                },
                "no refused call among those it read, but 410 calls it could not read"
                    + " \\(made faster than it reads them\\): it cannot tell"),
            file("a whole slot whose length is negative", (w, b) -> w.claimed(1).written(0, 3, EINVAL, REFUSED_WRITE)
                    .length(0, -1),
                "1 refused call\nrefused:\n  [0-9. /]+/dev/buzzer " + Pattern.quote(REFUSED_WRITE)));
    }

    private static Arguments file(String name, BiConsumer<Writers, Board> made, String shown) {
        return Arguments.of(name, made, shown);
    }

    /** What a writer does ms from now, on a thread of its own. */
    private static void later(long ms, Runnable done) {
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(ms);
            } catch (InterruptedException e) {
                return;
            }
            done.run();
        });
        t.setDaemon(true);
        t.start();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("files")
    void noRefusedCallIsVouchedForPastWhatTheFileHolds(String name, BiConsumer<Writers, Board> made, String shown)
            throws IOException {
        Panel.create(dir.resolve("panel"));
        CallsFile.create(dir.resolve("calls"));
        try (Board board = new Board(PanelHome.open(dir.resolve("panel"), dir.resolve("calls"), null, null))) {
            made.accept(new Writers(dir.resolve("calls")), board);
            WaitFailedError e = assertThrows(WaitFailedError.class, board::expectNoRefusedCall);
            String message = "call: expected no refused call since the mark now; the board showed " + shown;
            assertTrue(Pattern.compile(message).matcher(e.getMessage()).matches(),
                    "the message\n" + e.getMessage() + "\nis not like\n" + message);
        }
    }

    /**
     * Which answers count as refused, as docs/testing-an-app.md's table
     * gives them, for a call wait's refused and the expectation alike:
     * each the answer the app's call gets from its node, scripted.
     */
    @ParameterizedTest(name = "{0} = -1 {1}: refused {2}")
    @CsvSource({
        "read,  EAGAIN, false",  // no data yet: a non-blocking poll
        "write, EAGAIN, false",  // no room yet
        "open,  EAGAIN, true",   // only a transfer is told to come back
        "read,  EINTR,  false",  // a signal cut the call short
        "open,  EINTR,  false",
        "write, EINVAL, true",
        "write, EBUSY,  true",
        "read,  EIO,    true",
    })
    void whetherACallIsRefusedGoesByItsAnswer(String op, String errno, boolean refused, Board board) {
        int err = switch (errno) {
        case "EAGAIN" -> 11;
        case "EINTR" -> 4;
        case "EINVAL" -> EINVAL;
        case "EBUSY" -> 16;
        default -> 5;
        };
        String node = op.equals("read") ? "/dev/togglebank" : "/dev/buzzer";
        FakeBoard.script(node, op.equals("read") ? FakeBoard.READ : op.equals("open") ? FakeBoard.OPEN
                : FakeBoard.WRITE, -1, err, null);
        if (op.equals("read")) {
            ToggleBankActivity switches = new ToggleBankActivity();
            switches.Open();
            switches.GetValue();
            switches.Close();
        } else {
            new BuzzerActivity().BuzzerControl(1);
        }
        CallsFile.Call c = board.waitCall(CallMatch.on(node).op(op).text("= -1 " + errno + "$").refused(refused));
        assertEquals(refused, c.refused(), c.line());
        if (refused)
            assertThrows(WaitFailedError.class, board::expectNoRefusedCall);
        else
            board.expectNoRefusedCall();
    }

    @Test
    void aRefusedCallCountsHoweverManyCallsCameAfterIt(Board board) {
        FakeBoard.script("/dev/buzzer", FakeBoard.WRITE, -1, EINVAL, null);
        new BuzzerActivity().BuzzerControl(1);
        ToggleBankActivity switches = new ToggleBankActivity();
        switches.Open();
        // More calls than the board keeps, read as they come so that none is missed.
        for (int i = 0; i < 10; i++) {
            for (int j = 0; j < 500; j++)
                switches.GetValue();
            board.calls();
        }
        switches.Close();
        WaitFailedError e = assertThrows(WaitFailedError.class, board::expectNoRefusedCall);
        assertTrue(e.getMessage().matches("(?s).*the board showed 1 refused call\nrefused:\n  [0-9. /]+/dev/buzzer"
                + " write\\(\\d+, \\[01\\], 1\\) = -1 EINVAL"), e.getMessage());
    }
}
