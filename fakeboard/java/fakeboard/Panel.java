package fakeboard;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.locks.LockSupport;

/**
 * The virtual board's panel (fakeboard/panel/panel.h, whose offsets these are):
 * the board's state as its publisher last copied it, the inputs a person
 * sets, and the serial line's recent traffic. Reading never waits on the
 * board: a copy is kept only when the part's sequence counter was even and
 * unchanged across it. The board's runner makes the file (BoardFile): no
 * program can cut it short, but any may write it, so what it holds is
 * checked as it is read.
 */
public final class Panel implements AutoCloseable {
    public static final String ENV = "FAKEBOARD_PANEL";
    public static final int BYTES = 4096, MAX_DISTANCE = 200;
    private static final int MAGIC = 0x4c4e4150, VERSION = 1;
    private static final int OWNER = 12, SEQ = 16, BOARD_TO = 1024;
    private static final int IN_SWITCHES = 1024, IN_DISTANCE = 1028, IN_MOVING = 1032,
            IN_HEADING = 1036, IN_TURNING = 1040;
    private static final int SERIAL_SEQ = 2048, SERIAL_TO = 2704;
    private static final int DOTS = 64, SERIAL = 256;
    /** A part whose counter stays odd this long was left half-written. */
    private static final long STUCK_NS = 100_000_000L;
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

    private Panel(BoardFile file) {
        this.map = file.map;
        this.file = file;
        map.order(ByteOrder.LITTLE_ENDIAN);
    }

    /**
     * A new panel at path (which must not exist), with a person's first
     * inputs: a link to memory of this process's own, whose size no program
     * can change, there while this process holds it (until close).
     */
    public static Panel create(Path path) throws IOException {
        Panel p = new Panel(BoardFile.create(path, "panel", BYTES));
        p.map.putInt(4, VERSION).putInt(8, BYTES);
        p.map.putInt(IN_SWITCHES, 0x05).putInt(IN_DISTANCE, 60)
                .putInt(IN_MOVING, 1).putInt(IN_TURNING, 1);
        INT.setRelease(p.map, 0, MAGIC);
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

    /** Lets the file go: at its path no longer, when this process made it. */
    @Override
    public void close() {
        file.close();
    }

    /** Why the panel cannot be read as the board wrote it, or null while it is whole. */
    public String damage() {
        String why = fileDamage();
        return why == null && stuck ? "the board part's counter stays odd: a write to it never ended" : why;
    }

    /** Why the file holds no panel (cut short, its header overwritten), or null. */
    public String fileDamage() {
        try {
            long size = file.size();
            if (size < BYTES)
                return "the panel file was cut short (" + size + " of " + BYTES + " bytes)";
            if ((int) INT.getAcquire(map, 0) != MAGIC || map.getInt(4) != VERSION
                    || map.getInt(8) != BYTES)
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

    /** The process publishing now (0: none yet). */
    public int owner() {
        requireIntact();
        return (int) INT.getAcquire(map, OWNER);
    }

    /** The board's state as one publication left it. */
    public static final class Snapshot {
        /**
         * The board part's sequence counter: 2 more with every publication,
         * whoever publishes, where frames counts afresh from 1 in each
         * process that takes over publishing (an exec, a newer program).
         */
        public final int seq;
        public final int frames, gpioCon, gpioDat, gpioPud, ledOpen, buzzer, switches;
        public final int segment, segmentLen, digits, digitsLen, distance, heading;
        public final boolean calibrated, applied, display, cursorOn, blink;
        public final int[] inUse = new int[5];
        public final int cursor;
        public final byte[][] lcd = new byte[2][40];
        public final byte[] dots;

        Snapshot(byte[] b) {
            java.nio.ByteBuffer m = java.nio.ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
            seq = m.getInt(16);
            frames = m.getInt(20);
            gpioCon = m.getInt(24);
            gpioDat = m.getInt(28);
            gpioPud = m.getInt(32);
            ledOpen = m.getInt(36);
            buzzer = m.getInt(40);
            switches = m.getInt(44);
            segment = m.getInt(48);
            segmentLen = m.getInt(52);
            digits = m.getInt(56);
            digitsLen = m.getInt(60);
            distance = m.getInt(64);
            heading = m.getInt(68);
            int compass = m.getInt(72), flags = m.getInt(76);
            calibrated = (compass & 1) != 0;
            applied = (compass & 2) != 0;
            display = (flags & 1) != 0;
            cursorOn = (flags & 2) != 0;
            blink = (flags & 4) != 0;
            for (int i = 0; i < 5; i++)
                inUse[i] = m.getShort(80 + 2 * i) & 0xFFFF;
            cursor = m.getInt(92);
            System.arraycopy(b, 96, lcd[0], 0, 40);
            System.arraycopy(b, 136, lcd[1], 0, 40);
            int n = Math.min(Math.max(m.getInt(176), 0), DOTS);
            dots = java.util.Arrays.copyOfRange(b, 180, 180 + n);
        }
    }

    /** The board part, or null when nothing has been published yet (or it stays half-written). */
    public Snapshot snapshot() {
        requireIntact();
        byte[] b = stable(SEQ, BOARD_TO);
        // An interrupted look gave up early: no verdict on the counter.
        if (!Thread.currentThread().isInterrupted())
            stuck = b == null;
        Snapshot s = b == null ? null : new Snapshot(b);
        return s == null || s.frames == 0 ? null : s;
    }

    /** Publications from seq to the newer seq now, by any publisher. */
    public static long publications(int seq, int now) {
        return Integer.toUnsignedLong(now - seq) >>> 1;
    }

    /**
     * A copy of bytes 0 to end of a part whose counter is at seq, made
     * while it held still; null when the counter stays odd or keeps
     * moving (or the thread is interrupted while it does).
     */
    private byte[] stable(int seq, int end) {
        byte[] b = new byte[end];
        long until = System.nanoTime() + STUCK_NS;
        for (int tries = 0;; tries++) {
            int before = (int) INT.getAcquire(map, seq);
            if ((before & 1) == 0) {
                map.get(0, b, 0, end);
                VarHandle.acquireFence();
                if ((int) INT.getAcquire(map, seq) == before)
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

    // ---- the inputs, one word each

    public int switchesIn() {
        requireIntact();
        return (int) INT.getAcquire(map, IN_SWITCHES);
    }

    public int distanceIn() {
        requireIntact();
        return (int) INT.getAcquire(map, IN_DISTANCE);
    }

    public boolean moving() {
        requireIntact();
        return (int) INT.getAcquire(map, IN_MOVING) != 0;
    }

    public int headingIn() {
        requireIntact();
        return (int) INT.getAcquire(map, IN_HEADING);
    }

    public boolean turning() {
        requireIntact();
        return (int) INT.getAcquire(map, IN_TURNING) != 0;
    }

    public void setSwitches(int bits) {
        if ((bits & ~0xFF) != 0)
            throw new IllegalArgumentException("switches are eight bits: " + bits);
        requireIntact();
        INT.setRelease(map, IN_SWITCHES, bits);
    }

    /** Flips switch 0-7; viewers flipping at once each get their flip. */
    public void flipSwitch(int sw) {
        if (sw < 0 || sw > 7)
            throw new IllegalArgumentException("no switch " + sw);
        requireIntact();
        int old;
        do
            old = (int) INT.getAcquire(map, IN_SWITCHES);
        while (!INT.compareAndSet(map, IN_SWITCHES, old, (old ^ 1 << sw) & 0xFF));
    }

    /** The obstacle held at cm from now on (it stops drifting). */
    public void setDistance(int cm) {
        if (cm < 0 || cm > MAX_DISTANCE)
            throw new IllegalArgumentException("distance out of 0-" + MAX_DISTANCE + ": " + cm);
        requireIntact();
        INT.setRelease(map, IN_DISTANCE, cm);
        INT.setRelease(map, IN_MOVING, 0);
    }

    public void setMoving(boolean on) {
        requireIntact();
        INT.setRelease(map, IN_MOVING, on ? 1 : 0);
    }

    /** The board held at degrees from now on (it stops turning). */
    public void setHeading(int degrees) {
        if (degrees < 0 || degrees > 359)
            throw new IllegalArgumentException("heading out of 0-359: " + degrees);
        requireIntact();
        INT.setRelease(map, IN_HEADING, degrees);
        INT.setRelease(map, IN_TURNING, 0);
    }

    public void setTurning(boolean on) {
        requireIntact();
        INT.setRelease(map, IN_TURNING, on ? 1 : 0);
    }

    // ---- the serial part, written by the cable's holder

    /** The serial line as a viewer sees it. */
    public record Serial(String appEnd, String farEnd, boolean farPresent, byte[] sent,
                         byte[] got) {}

    /** Written by one thread of one process only: the counter is its own. */
    public void setSerial(Serial s) {
        requireIntact();
        if (!serialSeqTaken)
            serialSeq = (int) INT.getAcquire(map, SERIAL_SEQ) & ~1; // an odd one left: taken over
        serialSeqTaken = true;
        int seq = serialSeq;
        serialSeq += 2;
        INT.setRelease(map, SERIAL_SEQ, seq + 1);
        VarHandle.fullFence();
        map.putInt(2052, s.farPresent() ? 1 : 0);
        putText(2056, s.appEnd());
        putText(2120, s.farEnd());
        putBytes(2184, s.sent());
        putBytes(2444, s.got());
        INT.setRelease(map, SERIAL_SEQ, seq + 2);
    }

    /** The serial part, or null when no cable is plugged in. */
    public Serial serial() {
        requireIntact();
        byte[] b = stable(SERIAL_SEQ, SERIAL_TO);
        if (b == null || b[2056] == 0)
            return null;
        java.nio.ByteBuffer m = java.nio.ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
        return new Serial(text(b, 2056), text(b, 2120), m.getInt(2052) != 0,
                bytes(b, m, 2184), bytes(b, m, 2444));
    }

    private void putText(int at, String s) {
        byte[] t = s.getBytes(StandardCharsets.UTF_8);
        int n = Math.min(t.length, 63);
        map.put(at, t, 0, n).put(at + n, (byte) 0);
    }

    private void putBytes(int at, byte[] b) {
        int n = Math.min(b.length, SERIAL);
        map.putInt(at, n).put(at + 4, b, b.length - n, n);
    }

    private static String text(byte[] b, int at) {
        int end = at;
        while (end < at + 63 && b[end] != 0)
            end++;
        return new String(b, at, end - at, StandardCharsets.UTF_8);
    }

    private static byte[] bytes(byte[] b, java.nio.ByteBuffer m, int at) {
        int n = Math.min(Math.max(m.getInt(at), 0), SERIAL);
        return java.util.Arrays.copyOfRange(b, at + 4, at + 4 + n);
    }
}
