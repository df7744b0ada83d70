package fakeboard.page;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.eclipse.jetty.io.Connection;
import org.eclipse.jetty.server.HttpChannel;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.util.thread.Scheduler;

/**
 * The page's guard against clients that stall: each connection must
 * bring its whole request (head and body) within REQUEST_MS of opening
 * or of its last reply, and have it replied to within as long again,
 * else it is closed. Beyond CONNECTIONS open, a new one closes the one
 * that has waited longest for its request, so stallers never keep an
 * honest request out. A stream of the page's events is replied to for as
 * long as it lasts: its client's pace is the stream's to judge
 * (EventStreams).
 */
final class Deadlines implements Connection.Listener, HttpChannel.Listener {
    /** A connection's time for its request, and again for its reply; the most open at once. */
    static final int REQUEST_MS = 3000, CONNECTIONS = 256;
    private static final int SWEEP_MS = 100;
    /** Since when each connection waits for its request, the longest waiting first. */
    private final LinkedHashMap<Connection, Long> waiting = new LinkedHashMap<>();
    /** Since when each connection's request is being replied to. */
    private final HashMap<Connection, Long> replying = new HashMap<>();
    private final Scheduler scheduler;

    Deadlines(Scheduler scheduler) {
        this.scheduler = scheduler;
    }

    @Override
    public void onOpened(Connection c) {
        Connection oldest = null;
        synchronized (this) {
            waiting.put(c, System.nanoTime());
            if (waiting.size() + replying.size() > CONNECTIONS) {
                oldest = waiting.keySet().iterator().next();
                waiting.remove(oldest);
            }
        }
        // Closed outside the lock: the server may call back in.
        if (oldest != null)
            oldest.close();
    }

    @Override
    public synchronized void onClosed(Connection c) {
        waiting.remove(c);
        replying.remove(c);
    }

    @Override
    public synchronized void onRequestEnd(Request r) {
        Connection c = r.getHttpChannel().getConnection();
        if (waiting.remove(c) != null)
            replying.put(c, System.nanoTime());
    }

    /** c's request is replied to by a stream from now on: no reply's deadline. */
    synchronized void streaming(Connection c) {
        waiting.remove(c);
        replying.remove(c);
    }

    /** Replied to (perhaps before its body came): the next request's time starts. */
    @Override
    public synchronized void onComplete(Request r) {
        Connection c = r.getHttpChannel().getConnection();
        if ((replying.remove(c) != null || waiting.remove(c) != null) && c.getEndPoint().isOpen())
            waiting.put(c, System.nanoTime());
    }

    /** Closes the late ones, and again every SWEEP_MS. */
    void sweep() {
        try {
            closeLate();
        } finally {
            scheduler.schedule(this::sweep, SWEEP_MS, TimeUnit.MILLISECONDS);
        }
    }

    private void closeLate() {
        List<Connection> late = new ArrayList<>();
        long now = System.nanoTime(), limit = TimeUnit.MILLISECONDS.toNanos(REQUEST_MS);
        synchronized (this) {
            for (Map<Connection, Long> m : List.of(waiting, replying))
                for (Iterator<Map.Entry<Connection, Long>> i = m.entrySet().iterator(); i.hasNext();) {
                    Map.Entry<Connection, Long> e = i.next();
                    if (now - e.getValue() > limit) {
                        late.add(e.getKey());
                        i.remove();
                    }
                }
        }
        for (Connection c : late)
            c.close();
    }
}
