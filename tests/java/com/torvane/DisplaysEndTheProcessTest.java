package com.torvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.pixelgrid.PixelGridActivity;
import com.torvane.segment.SegmentActivity;
import fakeboard.FakeBoard;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A display whose node will not open ends the whole JVM with status 1
 * after one Android log line: each case runs in a JVM of its own.
 */
class DisplaysEndTheProcessTest {
    /** The child JVM: an empty board, then the one call. */
    public static final class Child {
        public static void main(String[] args) {
            FakeBoard.reset();
            int result = switch (args[0]) {
                case "SegmentControl" -> new SegmentActivity().SegmentControl(258);
                case "SegmentIOControl" -> new SegmentActivity().SegmentIOControl(1);
                case "BoardDigit" -> new BoardDigitActivity().SegmentControl(258);
                default -> new PixelGridActivity().PixelGridControl("HELLO");
            };
            System.out.println("returned " + result);
        }
    }

    private static String where(Class<?> c) throws Exception {
        return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    @ParameterizedTest
    @CsvSource({
        "SegmentControl, SegmentActivity",
        "SegmentIOControl, SegmentActivity",
        "BoardDigit, BoardDigitActivity",
        "PixelGrid, PixelGridActivity",
    })
    void aMissingNodeLogsOneLineAndEndsTheJvmWithStatusOne(String call, String tag)
            throws Exception {
        String classPath = String.join(File.pathSeparator, where(Child.class),
                where(SegmentActivity.class), where(FakeBoard.class));
        // The environment, LD_PRELOAD included, is inherited.
        Process child = new ProcessBuilder(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classPath, Child.class.getName(), call)).start();
        child.getOutputStream().close();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        String err = new String(child.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS));

        assertEquals(1, child.exitValue(), err);
        assertFalse(out.contains("returned"), out);
        Pattern line = Pattern.compile("^" + tag + " E [^\n]* Device Open ERROR!\n\n?$");
        assertTrue(line.matcher(err).find(), err);
    }
}
