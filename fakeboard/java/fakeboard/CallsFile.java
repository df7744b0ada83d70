package fakeboard;

import static fakeboard.CallsLayout.*;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

/**
 * The calls file (fakeboard/trace/calls_file.h, laid out as CallsLayout says): every call
 * the programs on the board make on a node or on the serial port, decoded
 * by the board as it happens. Reading never holds the programs up: a
 * slot's copy is kept only when its counter read the same, and right,
 * before and after; a slot the ring has gone round past counts as missed.
 * A slot still being written stops poll until it is done, while
 * pollThrough, which answers for every call made up to its moment, waits
 * for it; either counts it as missed once it has stayed so for 100 ms
 * (its writer stopped or died mid-write), timed from the first look that
 * found a slot so for every call claimed by then: slots that many writers
 * left so cost one wait, not one each.
 * The programs can write anything into the file, so nothing read from it
 * is trusted: a call counter that went back is followed from where it
 * stands, one that leapt on counts the calls it passed as missed, any slot
 * is read within its bounds, and a file cut short yields no calls (the
 * board's runner makes it so that no program can cut it: BoardFile).
 */
public final class CallsFile implements AutoCloseable {
    public static final String ENV = CallsLayout.ENV;
    private static final VarHandle INT =
            MethodHandles.byteBufferViewVarHandle(int[].class, ByteOrder.LITTLE_ENDIAN);
    private static final VarHandle LONG =
            MethodHandles.byteBufferViewVarHandle(long[].class, ByteOrder.LITTLE_ENDIAN);
    public static final String[] OPS = {"?", "open", "read", "write", "ioctl", "close"};
    /** Linux's errnos (EWOULDBLOCK is EAGAIN). */
    private static final int EINTR = 4, EAGAIN = 11;

    /** One call as the board decoded it. */
    public record Call(long number, long tNs, int pid, int tid, String op, String node, int err,
            byte[] bytes, String text) {
        /**
         * Whether the board refused the call: it failed with an errno
         * (EINVAL, ENOTTY, EFAULT, EBUSY, ...), but for EAGAIN on a read
         * or write, no data or no room yet, as a descriptor opened or set
         * O_NONBLOCK is told, and EINTR, a signal the program took cutting
         * the call short before it did anything (docs/testing-an-app.md).
         */
        public boolean refused() {
            return err != 0 && err != EINTR && !(err == EAGAIN && (op.equals("read") || op.equals("write")));
        }

        /** time since start, process/thread, node, the call decoded. */
        public String line() {
            return String.format(java.util.Locale.ROOT, "%10.6f %d/%d %s %s", tNs / 1e9, pid, tid, node, text);
        }
    }

    private final MappedByteBuffer map;
    private final BoardFile file;
    private long want;
    private long missed;
    /** A slot left half-written this long (100 ms) counts as missed: its writer was stopped or killed. */
    private static final long STUCK_NS = 100_000_000L;
    /** How often pollThrough looks again at a slot being written: a writer takes microseconds. */
    private static final long AGAIN_NS = 20_000L;
    /** The half-written slots' time: since stuckSince for the calls numbered before stuckBefore. */
    private long stuckBefore, stuckSince;

    private CallsFile(BoardFile file) {
        this.map = file.map;
        this.file = file;
        map.order(ByteOrder.LITTLE_ENDIAN);
    }

    /**
     * A new calls file at path (which must not exist), its time starting
     * now: a link to memory of this process's own, whose size no program
     * can change, there while this process holds it (until close).
     */
    public static CallsFile create(Path path) throws IOException {
        CallsFile c = new CallsFile(BoardFile.create(path, "calls", FILE_BYTES));
        c.map.putInt(AT_VERSION, VERSION).putInt(AT_SLOTS, SLOTS).putInt(AT_SLOT_SIZE, SLOT_SIZE);
        // The board's clock: CLOCK_MONOTONIC, as nanoTime is on Linux.
        c.map.putLong(AT_START, System.nanoTime());
        INT.setRelease(c.map, AT_MAGIC, MAGIC);
        return c;
    }

    /**
     * The calls file at path, as the board's runner made it, read from its
     * first call on (those the ring has gone round past count as missed).
     */
    public static CallsFile open(Path path) throws IOException {
        BoardFile f = BoardFile.open(path, FILE_BYTES, false, path + " is no calls file");
        try {
            CallsFile c = new CallsFile(f);
            if (c.damage() != null)
                throw new IOException(path + " is no calls file of this board");
            return c;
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

    /** Why the file holds no calls file of this board (cut short, its header overwritten), or null. */
    public String damage() {
        try {
            long size = file.size();
            if (size < FILE_BYTES)
                return "the calls file was cut short (" + size + " of " + FILE_BYTES + " bytes)";
        } catch (IOException e) {
            return "the calls file cannot be read";
        }
        if ((int) INT.getAcquire(map, AT_MAGIC) != MAGIC || map.getInt(AT_VERSION) != VERSION
                || map.getInt(AT_SLOTS) != SLOTS || map.getInt(AT_SLOT_SIZE) != SLOT_SIZE)
            return "the calls file's header was overwritten";
        return null;
    }

    /** The calls file the board in this process writes to, or null off the virtual board. */
    public static CallsFile ofThisBoard() throws IOException {
        String path = System.getenv(ENV);
        return path == null || path.isEmpty() ? null : open(Path.of(path));
    }

    /** Calls missed so far: the ring went round before they were read. */
    public long missed() {
        return missed;
    }

    /** The number of the next call this reader takes: each one before it was read or counted as missed. */
    public long position() {
        return want;
    }

    /** The calls made since the last look that are written whole, oldest first. */
    public List<Call> poll() {
        return read(false);
    }

    /**
     * Every call made since the last look up to this moment, oldest first:
     * through to the end the call counter shows now, each slot still being
     * written waited for (or counted as missed after STUCK_NS).
     */
    public List<Call> pollThrough() {
        return read(true);
    }

    private List<Call> read(boolean through) {
        List<Call> out = new ArrayList<>();
        try {
            if (file.size() < FILE_BYTES)
                return out;
            take(out, through);
        } catch (IOException e) {
            // No longer known: what was read so far.
        }
        return out;
    }

    private void take(List<Call> out, boolean through) {
        long next = (long) LONG.getAcquire(map, AT_NEXT);
        // Counted as the board counts, round 2^64.
        long ahead = next - want;
        if (ahead < 0) {
            // Gone back: no count the board made, so followed from here, timed afresh.
            want = next;
            stuckBefore = next;
        } else if (ahead > SLOTS) {
            missed = missed + (ahead - SLOTS) < 0 ? Long.MAX_VALUE : missed + (ahead - SLOTS);
            want = next - SLOTS;
        }
        while (want != next) {
            int at = AT_SLOT + (int) Long.remainderUnsigned(want, SLOTS) * SLOT_SIZE;
            int done = (int) (2 * want + 2);
            int before = (int) INT.getAcquire(map, at + SLOT_SEQ);
            if (before != done) {
                // Still being written: looked at again (now, or by poll
                // next time), unless the ring has gone past it meanwhile.
                boolean lapped = Integer.compareUnsigned(before, done) > 0 && (before & 1) == 0;
                if (lapped || (through || want + 1 != next) && stuck(next)) {
                    miss();
                    continue;
                }
                // An interrupted look waits no more: it is left for the next.
                if (!through || Thread.currentThread().isInterrupted())
                    break;
                LockSupport.parkNanos(AGAIN_NS);
                continue;
            }
            byte[] slot = new byte[SLOT_SIZE];
            map.get(at, slot);
            VarHandle.acquireFence();
            if ((int) INT.getAcquire(map, at + SLOT_SEQ) != done) {
                miss();
                continue;
            }
            java.nio.ByteBuffer s = java.nio.ByteBuffer.wrap(slot).order(ByteOrder.LITTLE_ENDIAN);
            int op = s.getInt(SLOT_OP);
            int len = Math.min(Math.max(s.getInt(SLOT_LEN), 0), CALL_BYTES);
            byte[] bytes = new byte[len];
            System.arraycopy(slot, SLOT_BYTES, bytes, 0, len);
            out.add(new Call(want, s.getLong(SLOT_T_NS), s.getInt(SLOT_PID), s.getInt(SLOT_TID),
                    op > 0 && op < OPS.length ? OPS[op] : "?", text(slot, SLOT_NODE, CALL_NODE),
                    s.getInt(SLOT_ERR), bytes, text(slot, SLOT_TEXT, CALL_TEXT)));
            want++;
        }
    }

    /**
     * Whether the slot of call want, half-written now, has been so for
     * STUCK_NS: a call claimed before the time began (next then) has been
     * half-written since then at least; a later one begins the time anew.
     */
    private boolean stuck(long next) {
        long now = System.nanoTime();
        if (want - stuckBefore >= 0) {
            stuckBefore = next;
            stuckSince = now;
        }
        return now - stuckSince >= STUCK_NS;
    }

    private void miss() {
        if (missed < Long.MAX_VALUE)
            missed++;
        want++;
    }

    private static String text(byte[] b, int at, int max) {
        int n = 0;
        while (n < max && b[at + n] != 0)
            n++;
        return new String(b, at, n, StandardCharsets.UTF_8);
    }
}
