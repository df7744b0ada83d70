package com.SerialLine;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fakeboard.NullModem;
import fakeboard.TimerSignal;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.util.Arrays;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Each binding in a real JVM: two SerialLine ports on the ends of a
 * null-modem cable (two linked pseudo-terminals), one talking to the other.
 */
class SerialLineTest {
    private final SerialLine line = new SerialLine();
    private NullModem cable;
    private int app;
    private int far;

    // Reads return a tenth of a second after the last byte of a burst.
    private int port(int end) {
        int fd = line.open(cable.end(end), "115200", 1, 255);
        assertTrue(fd >= 0, "open gave " + fd);
        return fd;
    }

    @BeforeEach
    void plugIn() {
        cable = NullModem.plugIn();
        app = port(NullModem.APP);
        far = port(NullModem.FAR);
    }

    @AfterEach
    void unplug() {
        line.close(app);
        line.close(far);
        cable.close();
    }

    /** Until input waits on fd, for at most 5 s. */
    private void awaitInput(int fd) {
        for (int i = 0; i < 1000 && line.isInput(fd) == 0; i++) {}
        assertEquals(1, line.isInput(fd), "nothing arrived");
    }

    /** The next burst on fd, as the char array readbin fills. */
    private char[] receive(int fd, int count) {
        awaitInput(fd);
        char[] in = new char[count];
        int n = line.readbin(fd, in, count);
        assertTrue(n > 0, "readbin gave " + n);
        return Arrays.copyOf(in, n);
    }

    private static char[] chars(byte[] bytes) {
        char[] c = new char[bytes.length];
        for (int i = 0; i < bytes.length; i++)
            c[i] = (char) (bytes[i] & 0xFF);
        return c;
    }

    private static byte[] modifiedUtf8(String s) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        new DataOutputStream(out).writeUTF(s);
        return Arrays.copyOfRange(out.toByteArray(), 2, out.size());
    }

    @Test
    void openGivesTheDescriptorOrItsRefusalCodes() {
        int fd = line.open(cable.end(NullModem.APP), "  9600 baud", 0, 0);
        assertTrue(fd >= 0, "open gave " + fd);
        assertEquals(0, line.close(fd));
        for (String speed : new String[] {"0", "75", "1000000", "fast", ""})
            assertEquals(-2, line.open(cable.end(NullModem.APP), speed, 0, 0), speed);
        assertEquals(-1, line.open("/nonexistent/ttyS9", "9600", 0, 0));
        assertEquals(-1, line.open(null, "9600", 0, 0));
        assertEquals(-1, line.open(cable.end(NullModem.APP), null, 0, 0));
    }

    @Test
    void textGoesOutAsModifiedUtf8AndComesBackAsTheSameString() throws IOException {
        String text = "Gr\u00fc\u00dfe \u20ac5 \ud83d\ude00 \u0000!";
        byte[] wire = modifiedUtf8(text);
        assertEquals(wire.length, line.write(app, text, wire.length));
        assertArrayEquals(chars(wire), receive(far, 256));

        // Back the other way: the string the far end read is the one sent.
        assertEquals(wire.length, line.write(far, text, Integer.MAX_VALUE));
        awaitInput(app);
        assertEquals(text, line.read(app, 2999));
    }

    @Test
    void aCarriageReturnArrivesAsALineFeedAndBytesThatAreNoTextAsReplacements() {
        assertEquals(3, line.write(far, "a\rb", 3));
        awaitInput(app);
        assertEquals("a\nb", line.read(app, 100));

        char[] bytes = {0xC3, 0x28, 0xF0, 0x9F, 0x98, 0x80, 0x80, 0, 'X'};
        assertEquals(bytes.length, line.writebin(far, bytes, bytes.length));
        awaitInput(app);
        assertEquals("\ufffd(\ud83d\ude00\ufffd", line.read(app, 2999));
    }

    @Test
    void charArraysCarryOneByteAnElement() {
        char[] out = {0x1234, 0x00FF, 0xFF00, 'A', '\r'};
        assertEquals(5, line.writebin(app, out, 5));
        assertArrayEquals(new char[] {0x1234, 0x00FF, 0xFF00, 'A', '\r'}, out);
        awaitInput(far);
        char[] in = new char[8];
        Arrays.fill(in, '\ubeef');
        assertEquals(5, line.readbin(far, in, 8));
        assertArrayEquals(new char[] {0x34, 0xFF, 0x00, 'A', '\n', '\ubeef', '\ubeef', '\ubeef'}, in);
    }

    @Test
    void countsBeyondTheTextOrTheArrayAreHeldToIt() {
        assertEquals(3, line.write(app, "abc", 1000));
        assertArrayEquals("abc".toCharArray(), receive(far, 3));
        assertEquals(0, line.write(app, "abc", -4));
        assertEquals(2, line.writebin(app, new char[] {'d', 'e'}, 300));
        awaitInput(far);
        char[] two = new char[2];
        assertEquals(2, line.readbin(far, two, 300));
        assertArrayEquals(new char[] {'d', 'e'}, two);
    }

    @Test
    void isInputFollowsTheLineAndAPortThatIsNotOpenFailsEveryCall() {
        assertEquals(0, line.isInput(app));
        line.write(far, "x", 1);
        awaitInput(app);
        assertEquals("x", line.read(app, 1));

        char[] kept = {'k'};
        assertEquals("", line.read(-1, 10));
        assertEquals(-1, line.readbin(-1, kept, 1));
        assertEquals(-1, line.writebin(-1, kept, 1));
        assertEquals(-1, line.write(-1, "x", 1));
        assertEquals(0, line.isInput(-1));
        assertEquals(-1, line.close(-1));
        assertArrayEquals(new char[] {'k'}, kept);
    }

    @Test
    void nullTextOrArrayMovesNothing() {
        assertEquals(-1, line.write(app, null, 1));
        assertEquals(-1, line.writebin(app, null, 1));
        assertEquals(-1, line.readbin(app, null, 1));
        assertEquals(0, line.isInput(far));
    }

    @Test
    void isInputWaitsOutItsFiveMillisecondsWhenSignalsCutIn() {
        assertEquals(0, TimerSignal.start(1000, 1000));
        long took;
        int result;
        int caught;
        try {
            long start = System.nanoTime();
            result = line.isInput(app);
            took = System.nanoTime() - start;
        } finally {
            caught = TimerSignal.stop();
        }
        assertEquals(0, result);
        assertTrue(caught >= 1, "no signal reached the wait");
        assertTrue(took >= 5_000_000L, "the wait ended after " + took + " ns");
    }
}
