package fakeboard.page;

import static fakeboard.page.Replies.reply;

import fakeboard.Panel;
import fakeboard.testing.Input;
import java.io.IOException;
import java.io.InputStream;
import java.net.BindException;
import java.net.InetAddress;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.servlet.AsyncContext;
import javax.servlet.ReadListener;
import javax.servlet.ServletInputStream;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.server.HttpConfiguration;
import org.eclipse.jetty.server.HttpConnectionFactory;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.server.handler.AbstractHandler;
import org.eclipse.jetty.util.thread.QueuedThreadPool;
import org.eclipse.jetty.util.thread.Scheduler;

/**
 * The virtual board's page on 127.0.0.1: the page itself, the board's
 * state (/state) and each change of it as it happens (/events), a
 * person's inputs (/input) and the newest calls (/calls), each only to
 * requests the guard lets in. Requests are read and answered without a
 * thread each (Deadlines keeps stalled clients out).
 */
public final class PageServer {
    private static final int SERVER_THREADS = 4;
    /** An input's answer waits this long at most for the board to take it. */
    private static final int INPUT_WAIT_MS = 250;

    private final RequestGuard guard;
    private Scheduler scheduler;
    private Server server;
    private Deadlines deadlines;
    private volatile ShownBoard shown;
    private volatile InputListener inputs;
    /** Inputs reach the panel and the listener in one order. */
    private final Object inputOrder = new Object();
    /** The inputs whose replies wait for the frame that takes them. */
    private final List<Taken> untaken = new ArrayList<>();
    private final EventStreams streams = new EventStreams(this::replyTaken);

    /** An input's reply, due once the board's frame has taken the inputs at count. */
    private record Taken(Request x, BoardState state, int count) {}

    /**
     * A server whose page's address carries key, for the whole run: each
     * board of the run is shown at the same address in turn, so that the
     * key is never sent to a port the run no longer holds.
     */
    public PageServer(String key) {
        this.guard = new RequestGuard(key);
    }

    /** From now on the page shows the board on panel, whose calls are these. */
    public void show(Panel panel, RecentCalls calls) {
        ShownBoard b = new ShownBoard(panel, new BoardState(panel), calls);
        shown = b;
        streams.show(b);
    }

    /** The program the board shown started, from its start on. */
    public void programStarted(Process p) {
        shown.state().programStarted(p);
    }

    /** Told of each input made through /input, just before the panel takes it. */
    public interface InputListener {
        /** value: in the input's range. */
        void input(Input input, int value);
    }

    /** From now on each input taken is told to l; one listener at most. */
    public void onInput(InputListener l) {
        inputs = l;
    }

    /** The scenario running on the board, shown in /state from now on (null: none). */
    public void showScenario(ScenarioView v) {
        shown.state().scenario(v);
    }

    /**
     * Serves the page on 127.0.0.1 at port; when that one is taken, on any
     * free port unless only this one will do (then the IOException whose
     * cause is a BindException). Its port.
     */
    public int start(int port, boolean only) throws IOException {
        // The server's own log: its warnings, no banner among the program's lines.
        System.setProperty("org.eclipse.jetty.util.log.announce", "false");
        System.setProperty("org.eclipse.jetty.LEVEL", "WARN");
        // A client's broken request, or one gone before its body ended, is no
        // fault of the board's: it gets its answer, and the terminal no line.
        System.setProperty("org.eclipse.jetty.http.HttpParser.LEVEL", "OFF");
        System.setProperty("org.eclipse.jetty.server.HttpInput.LEVEL", "OFF");
        // Beside the pool's workers, its acceptor and selector.
        QueuedThreadPool threads = new QueuedThreadPool(SERVER_THREADS + 2, 2);
        threads.setName("page");
        threads.setDaemon(true);
        threads.setReservedThreads(0);
        Server s = new Server(threads);
        HttpConfiguration http = new HttpConfiguration();
        http.setSendServerVersion(false);
        http.setSendXPoweredBy(false);
        ServerConnector c = new ServerConnector(s, 1, 1, new HttpConnectionFactory(http));
        c.setHost(InetAddress.getLoopbackAddress().getHostAddress());
        c.setPort(port);
        c.setIdleTimeout(Deadlines.REQUEST_MS);
        // Room for the page's answers, not megabytes queued for a client that reads none.
        c.setAcceptedSendBufferSize(64 * 1024);
        deadlines = new Deadlines(c.getScheduler());
        c.addBean(deadlines);
        s.addConnector(c);
        s.setErrorHandler(new Replies.PlainErrors());
        s.setHandler(new AbstractHandler() {
            @Override
            public void handle(String path, Request r, HttpServletRequest q, HttpServletResponse a)
                    throws IOException {
                r.setHandled(true);
                switch (path) {
                case "/state" -> guarded(r, false, PageServer.this::state);
                case "/events" -> guarded(r, false, PageServer.this::events);
                case "/input" -> guarded(r, false, PageServer.this::input);
                case "/calls" -> guarded(r, false, PageServer.this::calls);
                default -> guarded(r, true, PageServer.this::page);
                }
            }
        });
        try {
            c.open();
        } catch (IOException e) {
            if (!(e.getCause() instanceof BindException) || only)
                throw e;
            c.setPort(0);
            c.open();
        }
        try {
            s.start();
        } catch (Exception e) {
            throw new IOException("the page's server did not start", e);
        }
        scheduler = c.getScheduler();
        server = s;
        deadlines.sweep();
        return c.getLocalPort();
    }

    /** Closes the port and ends every connection. */
    public void stop() {
        streams.stop();
        try {
            if (server != null)
                server.stop();
        } catch (Exception e) {
            // Stopping is best effort: the process ends soon after.
        }
    }

    /** What answers one request. */
    private interface Handler {
        void handle(Request x) throws IOException;
    }

    private void guarded(Request x, boolean page, Handler h) throws IOException {
        String why = guard.refusal(x, page);
        if (why != null)
            reply(x, 403, "text/plain", why);
        else if (!page && shown == null)
            reply(x, 503, "text/plain", "no board yet");
        else
            h.handle(x);
    }

    private void page(Request x) throws IOException {
        if (!x.getPathInfo().equals("/")) {
            reply(x, 404, "text/plain", "not found");
            return;
        }
        try (InputStream in = PageServer.class.getResourceAsStream("board.html")) {
            reply(x, 200, "text/html; charset=utf-8", new String(in.readAllBytes(), StandardCharsets.UTF_8));
        }
    }

    private void state(Request x) throws IOException {
        if (!x.getMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        BoardState state = shown.state();
        reply(x, 200, "application/json", state.json());
        state.looked();
    }

    /** The board's changes as they happen, as server-sent events (EventStreams). */
    private void events(Request x) throws IOException {
        if (!x.getMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        deadlines.streaming(x.getHttpChannel().getConnection());
        streams.open(x);
    }

    /** The page's calls panel; node=PATH for one node's. */
    private void calls(Request x) throws IOException {
        if (!x.getMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        String node;
        try {
            node = RequestGuard.parameter(x.getQueryString(), "node");
            node = node == null ? null : URLDecoder.decode(node.replace("+", "%2B"), StandardCharsets.UTF_8);
        } catch (IllegalArgumentException e) {
            reply(x, 400, "text/plain", "the node's name is not encoded right");
            return;
        }
        reply(x, 200, "application/json", shown.calls().json(node));
    }

    /**
     * One input a person set: switch=N flips switch N (0-7), switches=BITS,
     * distance=CM, moving=0|1, heading=DEGREES, turning=0|1; only by POST.
     * The body is read as it comes, holding no thread; its first 64 bytes
     * count.
     */
    private void input(Request x) throws IOException {
        if (!x.getMethod().equals("POST")) {
            reply(x, 405, "text/plain", "POST only");
            return;
        }
        AsyncContext async = x.startAsync();
        ServletInputStream in = x.getInputStream();
        in.setReadListener(new ReadListener() {
            private final byte[] body = new byte[64];
            private int length;
            private boolean taken;

            @Override
            public void onDataAvailable() throws IOException {
                while (!taken && in.isReady()) {
                    int n = in.read(body, length, body.length - length);
                    if (n < 0)
                        return;
                    length += n;
                    if (length == body.length)
                        onAllDataRead();
                }
            }

            @Override
            public void onAllDataRead() throws IOException {
                if (!taken) {
                    taken = true;
                    take(x, new String(body, 0, length, StandardCharsets.US_ASCII));
                }
            }

            /** Late, or gone: closed without an answer. */
            @Override
            public void onError(Throwable t) {
                x.getHttpChannel().getEndPoint().close();
                async.complete();
            }
        });
    }

    private void take(Request x, String body) throws IOException {
        ShownBoard b = shown;
        Panel panel = b.panel();
        String[] kv = body.trim().split("=", 2);
        int count;
        try {
            if (kv.length != 2 || !kv[1].matches("[0-9]{1,3}"))
                throw new IllegalArgumentException("name=number expected");
            Input in = Input.named(kv[0]);
            if (in == null)
                throw new IllegalArgumentException("no input " + kv[0]);
            int v = in.checked(Integer.parseInt(kv[1]));
            synchronized (inputOrder) {
                // Told first: no frame the board publishes shows an input its listener has not been told of.
                InputListener l = inputs;
                if (l != null)
                    l.input(in, v);
                count = in.setOn(panel, v);
            }
        } catch (IllegalArgumentException e) {
            reply(x, 400, "text/plain", e.getMessage());
            return;
        } catch (Panel.DamagedException e) {
            reply(x, 409, "text/plain", e.getMessage());
            return;
        }
        // The inputs the state shows have changed, though no program may publish a frame for it (--stay).
        streams.changed();
        replyOnceTaken(x, b.state(), count);
    }

    /**
     * The state once the board holds the input: once it has published the
     * frame that took the inputs at count (each frame wakes the reply).
     * Without a program taking them, or when none comes within
     * INPUT_WAIT_MS, the state as it is.
     */
    private void replyOnceTaken(Request x, BoardState state, int count) {
        if (state.taken(count) || !state.published()) {
            replyState(x, state);
            return;
        }
        Taken t = new Taken(x, state, count);
        synchronized (untaken) {
            untaken.add(t);
        }
        streams.need(1);
        scheduler.schedule(() -> replied(t), INPUT_WAIT_MS, TimeUnit.MILLISECONDS);
        // Taken before it was listed: the frame's wake came before.
        if (state.taken(count))
            replied(t);
    }

    /** After each change the page's events push: the inputs the board has taken are replied to. */
    private void replyTaken() {
        List<Taken> due = new ArrayList<>();
        synchronized (untaken) {
            for (Taken t : untaken)
                if (t.state().taken(t.count()))
                    due.add(t);
        }
        due.forEach(this::replied);
    }

    /** Replied to now, once. */
    private void replied(Taken t) {
        synchronized (untaken) {
            if (!untaken.remove(t))
                return;
        }
        streams.need(-1);
        replyState(t.x(), t.state());
    }

    private static void replyState(Request x, BoardState state) {
        try {
            reply(x, 200, "application/json", state.json());
        } catch (IOException e) {
            x.getAsyncContext().complete();
        }
    }
}
