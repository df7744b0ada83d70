package fakeboard;

import static fakeboard.PanelLayout.AT_PUBLISHED;
import static fakeboard.PanelLayout.AT_WAITING;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.locks.LockSupport;
import java.util.function.IntSupplier;

/**
 * The waits on a panel's frames: one watching thread for all of the
 * panel's waiters and listeners, woken by the board as it publishes (a
 * futex on the count of frames), which wakes each waiter and tells each
 * listener.
 */
final class PanelWatch {
    /** The watcher looks again at least this often, though nothing is published; and waits on this long after the last waiter. */
    private static final long WATCH_NS = 1_000_000_000L, LINGER_NS = 100_000_000L;
    private static final VarHandle INT =
            MethodHandles.byteBufferViewVarHandle(int[].class, ByteOrder.LITTLE_ENDIAN);

    private final MappedByteBuffer map;
    /** The panel's count of frames published; it throws while the panel is spoilt. */
    private final IntSupplier published;
    private volatile boolean closed;
    /** The threads waiting for a frame, and who is told of each. */
    private final Set<Thread> waiters = ConcurrentHashMap.newKeySet();
    private final CopyOnWriteArrayList<Runnable> listeners = new CopyOnWriteArrayList<>();
    private Thread watcher;
    private int interest;
    private long idleSince;

    PanelWatch(MappedByteBuffer map, IntSupplier published) {
        this.map = map;
        this.published = published;
    }

    /** Waits for a frame after seen, until deadline (nanoTime), an interrupt or an unpark; the count then. */
    int await(int seen, long deadline) {
        int now = published.getAsInt();
        if (now != seen || closed)
            return now;
        Thread me = Thread.currentThread();
        waiters.add(me);
        interested(1);
        try {
            long left = deadline - System.nanoTime();
            if (published.getAsInt() == seen && left > 0)
                LockSupport.parkNanos(this, left);
        } finally {
            waiters.remove(me);
            interested(-1);
        }
        return published.getAsInt();
    }

    /** From now on l is told of each frame, on the watching thread; until remove. */
    void add(Runnable l) {
        listeners.add(l);
        interested(1);
    }

    void remove(Runnable l) {
        if (listeners.remove(l))
            interested(-1);
    }

    private synchronized void interested(int by) {
        interest += by;
        if (interest == 0)
            idleSince = System.nanoTime();
        if (interest > 0 && watcher == null && !closed) {
            watcher = new Thread(this::watch, "panel watcher");
            watcher.setDaemon(true);
            watcher.start();
        }
        notifyAll();
    }

    /**
     * The watching thread: while anybody waits or listens, and LINGER_NS
     * after, so that a test's next wait finds it awake, it waits on the
     * board's count of frames (the board wakes it as it publishes) and
     * passes each new count on. Its first look passes on what it sees: a
     * waiter may have looked before it.
     */
    private void watch() {
        int seen = 0;
        boolean first = true;
        while (true) {
            long waitNs = WATCH_NS;
            synchronized (this) {
                for (;;) {
                    if (closed)
                        return;
                    if (interest > 0)
                        break;
                    long left = LINGER_NS - (System.nanoTime() - idleSince);
                    if (left > 0) {
                        waitNs = left;
                        break;
                    }
                    try {
                        wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
            try {
                int now = published.getAsInt();
                if (now == seen && !first) {
                    INT.getAndAdd(map, AT_WAITING, 1);
                    try {
                        if (published.getAsInt() == seen)
                            Futex.await(map, AT_PUBLISHED, seen, waitNs);
                    } finally {
                        INT.getAndAdd(map, AT_WAITING, -1);
                    }
                    now = published.getAsInt();
                    if (now == seen)
                        continue;
                }
                seen = now;
                first = false;
            } catch (RuntimeException e) {
                // A spoilt panel (Panel.DamagedException): its waiters see the damage; the watcher looks again later.
                LockSupport.parkNanos(WATCH_NS / 10);
            }
            waiters.forEach(LockSupport::unpark);
            for (Runnable l : listeners)
                l.run();
        }
    }

    /** Tells each listener of a change that is no frame (the serial part's). */
    void tell() {
        for (Runnable l : listeners)
            l.run();
    }

    /** Ends the watcher and every wait. */
    void close() {
        Thread w;
        synchronized (this) {
            closed = true;
            notifyAll();
            w = watcher;
        }
        if (w != null) {
            Futex.wake(map, AT_PUBLISHED);
            try {
                w.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        waiters.forEach(LockSupport::unpark);
    }
}
