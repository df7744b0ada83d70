package fakeboard;

import static fakeboard.PanelLayout.*;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.locks.LockSupport;

/**
 * The virtual board's panel (fakeboard/panel/panel_file.h, laid out as
 * PanelLayout says): the frames the board published, each change to what
 * it shows one of its own, the newest in a ring; the inputs a person
 * sets; and the serial line's recent traffic. Reading never waits on the
 * board: a frame's copy is kept only when its counter read right before
 * and after it. A wait for the next frame is woken by the board as it
 * publishes (PanelWatch), and an input wakes the board. The board's runner makes the
 * file (BoardFile): no program can cut it short, but any may write it,
 * so what it holds is checked as it is read.
 */
public final class Panel implements AutoCloseable {
    public static final String ENV = PanelLayout.ENV;
    public static final int BYTES = PanelLayout.BYTES;
    private static final VarHandle INT =
            MethodHandles.byteBufferViewVarHandle(int[].class, ByteOrder.LITTLE_ENDIAN);

    /** The panel file no longer holds a panel (cut short, its header or a counter spoilt). */
    public static final class DamagedException extends RuntimeException {
        private static final long serialVersionUID = 1L;

        DamagedException(String why) {
            super(why);
        }
    }

    private final MappedByteBuffer map;
    private final BoardFile file;
    private volatile boolean stuck;
    private int serialSeq;
    private boolean serialSeqTaken;
    private Serial serialWritten;
    private final PanelWatch watch;

    private Panel(BoardFile file) {
        this.map = file.map;
        this.file = file;
        map.order(ByteOrder.LITTLE_ENDIAN);
        watch = new PanelWatch(map, this::published);
    }

    /**
     * A new panel at path (which must not exist), with a person's first
     * inputs: a link to memory of this process's own, whose size no program
     * can change, there while this process holds it (until close).
     */
    public static Panel create(Path path) throws IOException {
        Panel p = new Panel(BoardFile.create(path, "panel", BYTES));
        p.map.putInt(AT_VERSION, VERSION).putInt(AT_SIZE, BYTES);
        p.map.putInt(AT_IN_SWITCHES, 0x05).putInt(AT_IN_DISTANCE, 60)
                .putInt(AT_IN_MOVING, 1).putInt(AT_IN_TURNING, 1);
        INT.setRelease(p.map, AT_MAGIC, MAGIC);
        return p;
    }

    /** The panel at path, as the board made it. */
    public static Panel open(Path path) throws IOException {
        BoardFile f = BoardFile.open(path, BYTES, true, path + " is no panel");
        try {
            Panel p = new Panel(f);
            if (p.damage() != null)
                throw new IOException(path + " is no panel of this board");
            return p;
        } catch (IOException | RuntimeException e) {
            f.close();
            throw e;
        }
    }

    /** Lets the file go (at its path no longer, when this process made it); the waits end. */
    @Override
    public void close() {
        watch.close();
        file.close();
    }

    /** Why the panel cannot be read as the board wrote it, or null while it is whole. */
    public String damage() {
        String why = fileDamage();
        return why == null && stuck ? "the newest frame's counter was overwritten: it cannot be read whole" : why;
    }

    /** Why the file holds no panel (cut short, its header overwritten), or null. */
    public String fileDamage() {
        try {
            long size = file.size();
            if (size < BYTES)
                return "the panel file was cut short (" + size + " of " + BYTES + " bytes)";
            if ((int) INT.getAcquire(map, AT_MAGIC) != MAGIC || map.getInt(AT_VERSION) != VERSION
                    || map.getInt(AT_SIZE) != BYTES)
                return "the panel file's header was overwritten";
        } catch (IOException e) {
            return "the panel file cannot be read";
        }
        return null;
    }

    /** Throws when the file holds no panel to read or write. */
    private void requireIntact() {
        String why = fileDamage();
        if (why != null)
            throw new DamagedException(why);
    }

    /** The panel the board in this process publishes to, or null off the virtual board. */
    public static Panel ofThisBoard() throws IOException {
        String path = System.getenv(ENV);
        return path == null || path.isEmpty() ? null : open(Path.of(path));
    }

    /** The process that takes the inputs onto the board now (0: none yet). */
    public int owner() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_OWNER);
    }

    // ---- the frames

    /** The board's state as one publication, a frame, left it. */
    public static final class Snapshot {
        /**
         * The frame's number: the board's frames are numbered from 0 in the
         * order published, whoever publishes (round 2^32).
         */
        public final int number;
        /**
         * The process that published it, and its count of frames so far:
         * afresh from 1 in each process (an exec, a newer program).
         */
        public final int publisher, frames;
        /** The input count (Panel's setters give it) at which the board last took the inputs. */
        public final int inputsTaken;
        /** When the board made it, on System.nanoTime()'s clock. */
        public final long tNs;
        public final int gpioCon, gpioDat, gpioPud, ledOpen, buzzer, switches;
        public final int segment, segmentLen, digits, digitsLen, distance, heading;
        public final boolean calibrated, applied, display, cursorOn, blink;
        public final int[] inUse = new int[COMPASS_WORDS];
        public final int cursor;
        public final byte[][] lcd = new byte[2][LCD_CELLS];
        public final byte[] dots;

        Snapshot(int number, byte[] b) {
            java.nio.ByteBuffer m = java.nio.ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
            this.number = number;
            publisher = m.getInt(FRAME_PUBLISHER);
            frames = m.getInt(FRAME_FRAMES);
            inputsTaken = m.getInt(FRAME_INPUTS_TAKEN);
            tNs = m.getLong(FRAME_T_NS);
            gpioCon = m.getInt(FRAME_GPIO_CON);
            gpioDat = m.getInt(FRAME_GPIO_DAT);
            gpioPud = m.getInt(FRAME_GPIO_PUD);
            ledOpen = m.getInt(FRAME_LED_OPEN);
            buzzer = m.getInt(FRAME_BUZZER);
            switches = m.getInt(FRAME_SWITCHES);
            segment = m.getInt(FRAME_SEGMENT);
            segmentLen = m.getInt(FRAME_SEGMENT_LEN);
            digits = m.getInt(FRAME_DIGITS);
            digitsLen = m.getInt(FRAME_DIGITS_LEN);
            distance = m.getInt(FRAME_DISTANCE);
            heading = m.getInt(FRAME_HEADING);
            int compass = m.getInt(FRAME_COMPASS_FLAGS), flags = m.getInt(FRAME_LCD_FLAGS);
            calibrated = (compass & COMPASS_CALIBRATED) != 0;
            applied = (compass & COMPASS_APPLIED) != 0;
            display = (flags & LCD_DISPLAY) != 0;
            cursorOn = (flags & LCD_CURSOR) != 0;
            blink = (flags & LCD_BLINK) != 0;
            for (int i = 0; i < inUse.length; i++)
                inUse[i] = m.getShort(FRAME_IN_USE + 2 * i) & 0xFFFF;
            cursor = m.getInt(FRAME_LCD_CURSOR);
            System.arraycopy(b, FRAME_LCD, lcd[0], 0, LCD_CELLS);
            System.arraycopy(b, FRAME_LCD + LCD_CELLS, lcd[1], 0, LCD_CELLS);
            int n = Math.min(Math.max(m.getInt(FRAME_DOTS_LEN), 0), DOTS);
            dots = java.util.Arrays.copyOfRange(b, FRAME_DOTS, FRAME_DOTS + n);
        }
    }

    /** Frames published so far, by any publisher (round 2^32): the next one's number. */
    public int published() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_PUBLISHED);
    }

    /**
     * Frame n, or null when the ring no longer holds it (the board has
     * published FRAMES more since) or holds no whole one there.
     */
    public Snapshot frame(int n) {
        requireIntact();
        int at = AT_RING + Integer.remainderUnsigned(n, FRAMES) * FRAME_BYTES;
        int done = 2 * n + 2;
        if ((int) INT.getAcquire(map, at + FRAME_SEQ) != done)
            return null;
        byte[] b = new byte[FRAME_BYTES];
        map.get(at, b);
        VarHandle.acquireFence();
        return (int) INT.getAcquire(map, at + FRAME_SEQ) == done ? new Snapshot(n, b) : null;
    }

    /** The newest frame, or null when nothing has been published yet (or it cannot be read whole). */
    public Snapshot snapshot() {
        for (int tries = 0; tries < FRAMES; tries++) {
            int n = published();
            if (n == 0)
                return null;
            Snapshot b = frame(n - 1);
            // A newest frame not whole while no newer one came was spoilt.
            if (b != null || published() == n) {
                stuck = b == null;
                return b;
            }
        }
        return null;
    }

    /**
     * Waits until the board has published more than seen frames, until
     * the deadline (System.nanoTime()), or until this thread is
     * interrupted (its status left set) or unparked; published() then. It
     * may return sooner, as a park may: whoever waits looks again.
     */
    public int awaitPublished(int seen, long deadline) {
        return watch.await(seen, deadline);
    }

    /**
     * From now on each frame the board publishes is told to l, on the
     * panel's watching thread, soon after (several at once may be told as
     * one), and each change of the serial part written here, on the
     * writer's thread; until removeListener. l must not wait.
     */
    public void addListener(Runnable l) {
        watch.add(l);
    }

    public void removeListener(Runnable l) {
        watch.remove(l);
    }

    // ---- the inputs, one word each; each setter gives the input count after it.  Their ranges
    // are Input's: the board ignores a word outside its range.

    public int switchesIn() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_IN_SWITCHES);
    }

    public int distanceIn() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_IN_DISTANCE);
    }

    public boolean moving() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_IN_MOVING) != 0;
    }

    public int headingIn() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_IN_HEADING);
    }

    public boolean turning() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_IN_TURNING) != 0;
    }

    /** Inputs set so far: a frame whose inputsTaken is this or later holds each of them. */
    public int inputCount() {
        requireIntact();
        return (int) INT.getAcquire(map, AT_IN_COUNT);
    }

    /** Counted, and the board woken to take it. */
    private int inputSet() {
        int count = (int) INT.getAndAdd(map, AT_IN_COUNT, 1) + 1;
        Futex.wake(map, AT_IN_COUNT);
        return count;
    }

    public int setSwitches(int bits) {
        requireIntact();
        INT.setRelease(map, AT_IN_SWITCHES, bits);
        return inputSet();
    }

    /** Flips switch 0-7; viewers flipping at once each get their flip. */
    public int flipSwitch(int sw) {
        requireIntact();
        int old;
        do
            old = (int) INT.getAcquire(map, AT_IN_SWITCHES);
        while (!INT.compareAndSet(map, AT_IN_SWITCHES, old, (old ^ 1 << sw) & SWITCHES));
        return inputSet();
    }

    /** The obstacle held at cm from now on (it stops drifting). */
    public int setDistance(int cm) {
        requireIntact();
        INT.setRelease(map, AT_IN_DISTANCE, cm);
        INT.setRelease(map, AT_IN_MOVING, 0);
        return inputSet();
    }

    public int setMoving(boolean on) {
        requireIntact();
        INT.setRelease(map, AT_IN_MOVING, on ? 1 : 0);
        return inputSet();
    }

    /** The board held at degrees from now on (it stops turning). */
    public int setHeading(int degrees) {
        requireIntact();
        INT.setRelease(map, AT_IN_HEADING, degrees);
        INT.setRelease(map, AT_IN_TURNING, 0);
        return inputSet();
    }

    public int setTurning(boolean on) {
        requireIntact();
        INT.setRelease(map, AT_IN_TURNING, on ? 1 : 0);
        return inputSet();
    }

    // ---- the serial part, written by the cable's holder

    /** The serial line as a viewer sees it. */
    public record Serial(String appEnd, String farEnd, boolean farPresent, byte[] sent,
                         byte[] got) {}

    /** Written by one thread of one process only: the counter is its own. */
    public void setSerial(Serial s) {
        requireIntact();
        if (!serialSeqTaken)
            serialSeq = (int) INT.getAcquire(map, AT_SERIAL_SEQ) & ~1; // an odd one left: taken over
        serialSeqTaken = true;
        int seq = serialSeq;
        serialSeq += 2;
        INT.setRelease(map, AT_SERIAL_SEQ, seq + 1);
        VarHandle.fullFence();
        map.putInt(AT_FAR_PRESENT, s.farPresent() ? 1 : 0);
        putText(AT_APP_END, s.appEnd());
        putText(AT_FAR_END, s.farEnd());
        putBytes(AT_SENT_LEN, AT_SENT, s.sent());
        putBytes(AT_GOT_LEN, AT_GOT, s.got());
        INT.setRelease(map, AT_SERIAL_SEQ, seq + 2);
        Serial before = serialWritten;
        serialWritten = s;
        if (before == null || !before.appEnd().equals(s.appEnd()) || !before.farEnd().equals(s.farEnd())
                || before.farPresent() != s.farPresent() || !java.util.Arrays.equals(before.sent(), s.sent())
                || !java.util.Arrays.equals(before.got(), s.got()))
            watch.tell();
    }

    /** The serial part, or null when no cable is plugged in (or its counter stays odd). */
    public Serial serial() {
        requireIntact();
        byte[] b = stableSerial();
        if (b == null || b[AT_APP_END] == 0)
            return null;
        java.nio.ByteBuffer m = java.nio.ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
        return new Serial(text(b, AT_APP_END), text(b, AT_FAR_END), m.getInt(AT_FAR_PRESENT) != 0,
                bytes(b, m, AT_SENT_LEN, AT_SENT), bytes(b, m, AT_GOT_LEN, AT_GOT));
    }

    /** A part whose counter stays odd this long was left half-written. */
    private static final long STUCK_NS = 100_000_000L;

    /**
     * A copy of the file up to the serial part's end, made while its
     * counter held still; null when it stays odd or keeps moving (or the
     * thread is interrupted while it does).
     */
    private byte[] stableSerial() {
        byte[] b = new byte[AT_SERIAL_END];
        long until = System.nanoTime() + STUCK_NS;
        for (int tries = 0;; tries++) {
            int before = (int) INT.getAcquire(map, AT_SERIAL_SEQ);
            if ((before & 1) == 0) {
                map.get(0, b, 0, b.length);
                VarHandle.acquireFence();
                if ((int) INT.getAcquire(map, AT_SERIAL_SEQ) == before)
                    return b;
            }
            if (System.nanoTime() > until || Thread.currentThread().isInterrupted())
                return null;
            if (tries < 1000)
                Thread.onSpinWait();
            else
                LockSupport.parkNanos(1_000_000);
        }
    }

    private void putText(int at, String s) {
        byte[] t = s.getBytes(StandardCharsets.UTF_8);
        int n = Math.min(t.length, END_TEXT - 1);
        map.put(at, t, 0, n).put(at + n, (byte) 0);
    }

    private void putBytes(int lenAt, int at, byte[] b) {
        int n = Math.min(b.length, SERIAL);
        map.putInt(lenAt, n).put(at, b, b.length - n, n);
    }

    private static String text(byte[] b, int at) {
        int end = at;
        while (end < at + END_TEXT - 1 && b[end] != 0)
            end++;
        return new String(b, at, end - at, StandardCharsets.UTF_8);
    }

    private static byte[] bytes(byte[] b, java.nio.ByteBuffer m, int lenAt, int at) {
        int n = Math.min(Math.max(m.getInt(lenAt), 0), SERIAL);
        return java.util.Arrays.copyOfRange(b, at, at + n);
    }
}
