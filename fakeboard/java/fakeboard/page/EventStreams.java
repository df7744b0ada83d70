package fakeboard.page;

import fakeboard.Panel;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.List;
import javax.servlet.AsyncContext;
import javax.servlet.ServletOutputStream;
import javax.servlet.WriteListener;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Response;

/**
 * The page's event streams (GET /events): server-sent events, each change
 * to what /state answers pushed to every open stream as it happens. A
 * "state" event carries the state as /state answers it, one for each
 * frame the board publishes (so that the page draws every change of a
 * 20 Hz blink) and one for each other change (the serial line's traffic,
 * a scenario's step, the program's end); a "calls" event says that new
 * calls came, at most one each CALLS_MS, and carries the newest one's
 * number. A stream whose client takes less than it is sent gets the
 * newest state once it takes more; one that takes nothing for
 * Deadlines.REQUEST_MS is closed. One thread pushes; the writes hold no
 * thread of the server's. The board's frames are waited for only while a
 * stream is open or an input waits for its reply.
 */
final class EventStreams {
    /** Streams open at once; one more closes the oldest. */
    static final int MOST = 16;
    private static final long CALLS_MS = 100;
    /**
     * Events a stream holds for a client that falls behind, beyond which it
     * holds the newest state alone; and the most frames a push makes
     * states of (a program that changes faster gets its newest ones).
     */
    private static final int HELD = 64;
    /** The pusher looks again at least this often: a damaged panel, a stalled stream. */
    private static final long LOOK_MS = 1000;

    private final ArrayDeque<Stream> streams = new ArrayDeque<>();
    /** What is told after each change: the inputs waiting for their replies. */
    private final Runnable afterChange;
    private final Runnable listener = this::changed;
    private ShownBoard shown, listened;
    private int interest;
    private boolean changed, stopped;
    /** The newest call a calls event told of, when the last was sent, and when the next is due (0: none). */
    private long callsSent = -1, callsAtNs, callsDueNs;
    /** The pusher's own: the board it pushes for, the last frame it pushed, the last state. */
    private ShownBoard pushedFor;
    private int framesSent;
    private volatile String lastState;
    private final Thread pusher;

    EventStreams(Runnable afterChange) {
        this.afterChange = afterChange;
        pusher = new Thread(this::push, "page pusher");
        pusher.setDaemon(true);
        pusher.start();
    }

    /** From now on the streams show this board; each change of its is pushed. */
    synchronized void show(ShownBoard s) {
        shown = s;
        s.calls().onAdded(this::changed);
        s.state().onChange(this::changed);
        listen();
        changed = true;
        notifyAll();
    }

    /** Something that /state or /calls answers has changed: pushed soon, on the pusher's thread. */
    synchronized void changed() {
        changed = true;
        notifyAll();
    }

    /** More (1) or less (-1) need of the board's frames besides the streams: an input waiting for its reply. */
    synchronized void need(int by) {
        interest += by;
        listen();
    }

    /** Waits for the board's frames while anybody needs them. */
    private void listen() {
        ShownBoard want = interest + streams.size() > 0 ? shown : null;
        if (want == listened)
            return;
        if (listened != null)
            listened.panel().removeListener(listener);
        listened = want;
        if (want != null)
            want.panel().addListener(listener);
    }

    /** A new stream on x, its first event the state as it is now, then the newest call's. */
    void open(Request x) throws IOException {
        Response r = x.getResponse();
        r.setStatus(200);
        r.setContentType("text/event-stream; charset=utf-8");
        Replies.headers(r);
        AsyncContext async = x.startAsync();
        async.setTimeout(0);
        Stream s = new Stream(x, async, r.getOutputStream());
        r.getOutputStream().setWriteListener(s);
        Stream oldest = null;
        synchronized (this) {
            if (stopped) {
                s.close();
                return;
            }
            // Its first events come from the pusher, in order with every later one.
            streams.addLast(s);
            if (streams.size() > MOST)
                oldest = streams.removeFirst();
            listen();
            changed = true;
            notifyAll();
        }
        if (oldest != null)
            oldest.close();
    }

    /** Ends every stream; no more are opened. */
    void stop() {
        List<Stream> all;
        synchronized (this) {
            stopped = true;
            all = new ArrayList<>(streams);
            streams.clear();
            listen();
            notifyAll();
        }
        all.forEach(Stream::close);
    }

    /** The pusher: after each change, the events it makes to each stream. */
    private void push() {
        for (;;) {
            ShownBoard s;
            List<Stream> to;
            synchronized (this) {
                long until = System.nanoTime() + LOOK_MS * 1_000_000;
                if (callsDueNs != 0 && callsDueNs - until < 0)
                    until = callsDueNs;
                while (!changed && !stopped) {
                    long left = until - System.nanoTime();
                    if (left <= 0)
                        break;
                    try {
                        wait(left / 1_000_000 + 1);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                if (stopped)
                    return;
                changed = false;
                s = shown;
                streams.removeIf(Stream::closed);
                listen();
                to = new ArrayList<>(streams);
            }
            afterChange.run();
            if (s == null)
                continue;
            List<String> events = new ArrayList<>();
            for (String state : states(s))
                events.add("event: state\ndata: " + state + "\n\n");
            String calls = callsEvent(s);
            if (calls != null)
                events.add(calls);
            long now = System.nanoTime();
            for (Stream st : to) {
                if (st.stalledFor(now) > Deadlines.REQUEST_MS * 1_000_000L)
                    st.close();
                else if (st.fresh)
                    st.send(List.of("event: state\ndata: " + lastState + "\n\n",
                            "event: calls\ndata: " + s.calls().newest() + "\n\n"), s.state());
                else if (!events.isEmpty())
                    st.send(events, s.state());
                else if (st.quietFor(now) >= LOOK_MS * 1_000_000L)
                    st.send(List.of(":\n\n"), null);     // the connection's idle time starts again
            }
        }
    }

    /**
     * The states to push: one for each frame the board published since the
     * last push (the ring's newest, when it went round past the last), then
     * one more when the state changed otherwise; none when nothing did.
     */
    private List<String> states(ShownBoard s) {
        List<String> out = new ArrayList<>();
        if (s != pushedFor) {
            // Another board: from its newest frame on.
            pushedFor = s;
            lastState = null;
            try {
                framesSent = s.panel().published() - 1;
            } catch (Panel.DamagedException e) {
                framesSent = -1;
            }
        }
        try {
            int published = s.panel().published();
            int from = framesSent + 1;
            if (published - from > HELD)
                from = published - HELD;
            for (int n = from; published - n > 0; n++) {
                Panel.Snapshot b = s.panel().frame(n);
                if (b != null)
                    out.add(s.state().json(b));
            }
            framesSent = published - 1;
        } catch (Panel.DamagedException e) {
            // The state says so.
        }
        String now = s.state().json();
        if (out.isEmpty() ? !now.equals(lastState) : !now.equals(out.get(out.size() - 1)))
            out.add(now);
        if (!out.isEmpty())
            lastState = out.get(out.size() - 1);
        return out;
    }

    /** A calls event when new calls came and the last was CALLS_MS ago or more; when it was sooner, later. */
    private synchronized String callsEvent(ShownBoard s) {
        long newest = s.calls().newest(), now = System.nanoTime();
        if (newest == callsSent)
            return null;
        if (callsSent != -1 && now - callsAtNs < CALLS_MS * 1_000_000) {
            callsDueNs = callsAtNs + CALLS_MS * 1_000_000;
            return null;
        }
        callsSent = newest;
        callsAtNs = now;
        callsDueNs = 0;
        return "event: calls\ndata: " + newest + "\n\n";
    }

    /** One client's stream: the events it has yet to take, written as it takes them. */
    private final class Stream implements WriteListener {
        private final Request x;
        private final AsyncContext async;
        private final ServletOutputStream out;
        private final ArrayDeque<String> held = new ArrayDeque<>();
        private boolean flushed = true, closed;
        /** Given nothing yet: its first events are the state and the newest call as they are. */
        boolean fresh = true;
        /** Since when the client has taken nothing while events wait (0: it takes them). */
        private long stalledSince;
        private BoardState looked;
        /** When the last event went to it. */
        private long sentAt = System.nanoTime();

        Stream(Request x, AsyncContext async, ServletOutputStream out) {
            this.x = x;
            this.async = async;
            this.out = out;
        }

        synchronized void send(List<String> events, BoardState state) {
            fresh = false;
            held.addAll(events);
            sentAt = System.nanoTime();
            if (state != null)
                looked = state;
            if (held.size() > HELD) {
                // Behind: the newest state, and the calls, once it takes more.
                String calls = null, newest = null;
                for (String e : held)
                    if (e.startsWith("event: calls"))
                        calls = e;
                    else
                        newest = e;
                held.clear();
                if (newest != null)
                    held.add(newest);
                if (calls != null)
                    held.add(calls);
            }
            onWritePossible();
        }

        synchronized long stalledFor(long now) {
            return stalledSince == 0 ? 0 : now - stalledSince;
        }

        synchronized long quietFor(long now) {
            return now - sentAt;
        }

        synchronized boolean closed() {
            return closed;
        }

        @Override
        public synchronized void onWritePossible() {
            if (closed)
                return;
            try {
                boolean moved = false;
                while (out.isReady()) {
                    moved = true;
                    if (!flushed) {
                        flushed = true;
                        out.flush();
                        continue;
                    }
                    String e = held.poll();
                    if (e == null) {
                        stalledSince = 0;
                        if (looked != null)
                            looked.looked();
                        looked = null;
                        return;
                    }
                    out.write(e.getBytes(StandardCharsets.UTF_8));
                    flushed = false;
                }
                // Waiting for the client: since its last step forward.
                if (moved || stalledSince == 0)
                    stalledSince = System.nanoTime();
            } catch (IOException | IllegalStateException e) {
                closeNow();
            }
        }

        @Override
        public void onError(Throwable t) {
            close();
        }

        /** Ends the stream: its connection closed; the pusher lets it go. */
        synchronized void close() {
            closeNow();
        }

        private void closeNow() {
            if (closed)
                return;
            closed = true;
            x.getHttpChannel().getEndPoint().close();
            async.complete();
        }
    }
}
