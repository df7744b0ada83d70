package com.torvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.pixelgrid.PixelGridActivity;
import com.torvane.segment.SegmentActivity;
import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A display whose node will not open ends the whole JVM with status 1
 * after one Android log line: each case runs in a JVM of its own, on the
 * board this JVM declared.
 */
class DisplaysEndTheProcessTest extends FreshBoard {
    /** The child JVM: the one call, on the board it was started on. */
    public static final class Child {
        public static void main(String[] args) {
            int result = switch (args[0]) {
                case "SegmentControl" -> new SegmentActivity().SegmentControl(258);
                case "SegmentIOControl" -> new SegmentActivity().SegmentIOControl(1);
                case "BoardDigit" -> new BoardDigitActivity().SegmentControl(258);
                default -> new PixelGridActivity().PixelGridControl("HELLO");
            };
            System.out.println("returned " + result);
        }
    }

    /** Every JNI message -Xcheck:jni prints, as the build lists them. */
    private static final Pattern JNI_MESSAGES =
            Pattern.compile(System.getProperty("fakeboard.jniMessages", "(?!)"));

    private static String where(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @ParameterizedTest
    @CsvSource({
        "SegmentControl, SegmentActivity, /dev/segment, missing",
        "SegmentControl, SegmentActivity, /dev/segment, refused",
        "SegmentIOControl, SegmentActivity, /dev/segment, missing",
        "SegmentIOControl, SegmentActivity, /dev/segment, refused",
        "BoardDigit, BoardDigitActivity, /dev/boarddigit, missing",
        "BoardDigit, BoardDigitActivity, /dev/boarddigit, refused",
        "PixelGrid, PixelGridActivity, /dev/pixelgrid, missing",
        "PixelGrid, PixelGridActivity, /dev/pixelgrid, refused",
    })
    void aNodeThatWillNotOpenLogsOneLineAndEndsTheJvmWithStatusOne(
            String call, String tag, String node, String world) throws Exception {
        assertNotNull(System.getProperty("fakeboard.jniMessages"), "run by the build's test");
        if (world.equals("refused"))
            assertEquals(0, FakeBoard.node(node, 0));
        String classPath = String.join(File.pathSeparator, where(Child.class),
                where(SegmentActivity.class), where(FakeBoard.class));
        // The environment, LD_PRELOAD and the board's name included, is inherited.
        Process child = new ProcessBuilder(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classPath, Child.class.getName(), call)).start();
        child.getOutputStream().close();
        CompletableFuture<byte[]> out = CompletableFuture.supplyAsync(() -> {
            try {
                return child.getInputStream().readAllBytes();
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
        String err = new String(child.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        String said = new String(out.get(60, TimeUnit.SECONDS), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));

        assertEquals(1, child.exitValue(), err);
        assertFalse(said.contains("returned"), said);
        Pattern line = Pattern.compile("^" + tag + " E [^\n]* Device Open ERROR!\n\n?$");
        assertTrue(line.matcher(err).find(), err);
        // HotSpot's checks print on either stream.
        assertFalse(JNI_MESSAGES.matcher(said + err).find(), said + err);
        // The child's one open, refused, is on this JVM's board.
        FakeBoard.Event[] seen = FakeBoard.events(node);
        assertEquals(world.equals("refused") ? 1 : 0, seen.length);
        if (seen.length == 1) {
            assertEquals(FakeBoard.OPEN, seen[0].op);
            assertEquals(13, seen[0].err);
        }
    }
}
