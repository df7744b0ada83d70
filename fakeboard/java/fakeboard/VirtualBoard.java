package fakeboard;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.BindException;
import java.net.InetAddress;
import java.net.URLDecoder;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import javax.servlet.AsyncContext;
import javax.servlet.ReadListener;
import javax.servlet.ServletInputStream;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.http.HttpFields;
import org.eclipse.jetty.http.HttpStatus;
import org.eclipse.jetty.io.Connection;
import org.eclipse.jetty.server.HttpChannel;
import org.eclipse.jetty.server.HttpConfiguration;
import org.eclipse.jetty.server.HttpConnectionFactory;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Response;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.server.handler.AbstractHandler;
import org.eclipse.jetty.server.handler.ErrorHandler;
import org.eclipse.jetty.util.Callback;
import org.eclipse.jetty.util.thread.QueuedThreadPool;
import org.eclipse.jetty.util.thread.Scheduler;

/**
 * Runs a command on the virtual board: makes the panel and the serial
 * cable, serves the page on 127.0.0.1, starts the command with the board
 * preloaded and ends with its exit status.
 *
 * <pre>VirtualBoard --preload LIB [--port N] [--stay] [--trace[=FILE]] -- COMMAND...</pre>
 *
 * With --trace every call the command makes on a board node or on the
 * serial port is printed as it happens, one line each, on standard error
 * or into FILE; the page's calls panel shows the newest in any case.
 *
 * The command finds the board's serial port in BOARD_SERIAL (the far end
 * in BOARD_SERIAL_FAR) and the page in BOARD_PAGE. While nobody holds the
 * far end, the board answers each line the app sends (ended by CR, LF or
 * CR LF) with "ok: " and the line, ended by a CR.
 *
 * The page's address carries a key made for this run; /state and /input
 * answer only requests that bring it, and /input only from the page's own
 * origin.
 */
public final class VirtualBoard {
    private static final int DEFAULT_PORT = 8320;
    private static final int PUMP_MS = 20;
    /**
     * Requests are read and answered without a thread each: a connection
     * brings its whole request within REQUEST_MS of opening or of its last
     * answer, and has it answered within as long again, or is closed; at
     * most CONNECTIONS are open at once.
     */
    private static final int SERVER_THREADS = 4, REQUEST_MS = 3000, CONNECTIONS = 256;
    /** An input's answer waits this long at most for the board to take it. */
    private static final int INPUT_WAIT_MS = 250;
    /** The longest line the answerer keeps; the rest of a longer one is not answered. */
    static final int LINE_BYTES = 4096;
    /** Answers waiting for the app beyond this stop the answerer reading. */
    private static final int WAITING_BYTES = 8192;
    static final String KEY_HEADER = "X-Board-Key";

    private final Panel panel;
    private final NullModem cable;
    private final String key;
    private volatile Process program;
    /** The newest calls of each node, for the page; the programs never wait on them. */
    private static final int RECENT_CALLS = 100, NODES_KEPT = 32, CALLS_MS = 10;
    private final Map<String, ArrayDeque<Calls.Call>> recent = new java.util.LinkedHashMap<>();
    private long callsMissed;

    private VirtualBoard(Panel panel, NullModem cable, String key) {
        this.panel = panel;
        this.cable = cable;
        this.key = key;
    }

    /** The name the messages go by: the command the person typed. */
    private static final String NAME = name();

    private static String name() {
        String n = System.getenv("BOARD_RUNNER");
        return n == null || n.isEmpty() ? "run-board" : n;
    }

    public static void main(String[] args) throws Exception {
        String preload = null;
        int port = DEFAULT_PORT;
        boolean portGiven = false, stay = false;
        int i = 0;
        String trace = null;
        for (; i < args.length && args[i].startsWith("--"); i++) {
            if (args[i].equals("--")) {
                i++;
                break;
            }
            if (args[i].equals("--trace") || args[i].startsWith("--trace=")) {
                trace = args[i].equals("--trace") ? "" : args[i].substring("--trace=".length());
                if (args[i].equals("--trace="))
                    usage("--trace= takes a file");
                continue;
            }
            switch (args[i]) {
            case "--preload" -> {
                if (++i == args.length)
                    usage("--preload takes the board's library");
                preload = args[i];
            }
            case "--port" -> {
                port = port(++i < args.length ? args[i] : null);
                portGiven = port != 0;
            }
            case "--stay" -> stay = true;
            case "--help" -> help();
            default -> usage("no option " + args[i]);
            }
        }
        List<String> command = Arrays.asList(args).subList(Math.min(i, args.length), args.length);
        if (preload == null || command.isEmpty())
            usage("no command to run on the board");
        Path program = located(command.get(0));
        if (program == null || !Files.isRegularFile(program) || !Files.isExecutable(program)) {
            boolean none = program == null;
            System.err.println(NAME + ": " + (none ? "no such command: " + command.get(0)
                    : "cannot run " + command.get(0) + ": not an executable program"));
            System.exit(none ? 127 : 126);
        }

        PrintStream traceOut = null;
        try {
            traceOut = trace == null ? null
                    : trace.isEmpty() ? System.err
                    : new PrintStream(Files.newOutputStream(Path.of(trace)), false, StandardCharsets.UTF_8);
        } catch (IOException | java.nio.file.InvalidPathException e) {
            System.err.println(NAME + ": cannot write the trace to " + trace + ": "
                    + (e instanceof java.nio.file.NoSuchFileException ? "no such directory"
                    : e instanceof java.nio.file.AccessDeniedException ? "permission denied" : e.getMessage()));
            System.exit(2);
        }
        PrintStream traceTo = traceOut;
        Path dir = Files.createTempDirectory("virtual-board");
        Path panelFile = dir.resolve("panel"), callsFile = dir.resolve("calls");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                Files.deleteIfExists(callsFile);
                Files.deleteIfExists(panelFile);
                Files.deleteIfExists(dir);
            } catch (IOException e) {
                // A temporary file left behind is all.
            }
        }));
        byte[] secret = new byte[16];
        new SecureRandom().nextBytes(secret);
        VirtualBoard board = new VirtualBoard(Panel.create(panelFile), NullModem.plugIn(),
                HexFormat.of().formatHex(secret));
        String page = "http://127.0.0.1:" + board.serve(port, portGiven) + "/?key=" + board.key;
        String app = board.cable.end(NullModem.APP), far = board.cable.end(NullModem.FAR);

        ProcessBuilder pb = new ProcessBuilder(command).inheritIO();
        Map<String, String> env = pb.environment();
        env.remove("BOARD_RUNNER");
        String before = env.get("LD_PRELOAD");
        env.put("LD_PRELOAD", before == null || before.isEmpty() ? preload : preload + ":" + before);
        env.put(Panel.ENV, panelFile.toString());
        env.put(Calls.ENV, callsFile.toString());
        env.put("BOARD_SERIAL", app);
        env.put("BOARD_SERIAL_FAR", far);
        env.put("BOARD_PAGE", page);
        Calls calls = Calls.create(callsFile);
        Thread watcher = new Thread(() -> board.watchCalls(calls, traceTo), "calls");
        watcher.setDaemon(true);
        watcher.start();
        // The program's standard output holds only what it writes.
        System.err.println("Virtual board: watch it at " + page);
        System.err.println("Serial port: the app's end " + app + "; talk to it from another terminal:"
                + " picocom -b 115200 " + far);
        if (linkedStatically(program))
            System.err.println(NAME + ": " + command.get(0) + " is linked statically: the board cannot be"
                    + " loaded into it, so it sees none of the board's nodes (a dynamically linked build would)");
        Process p;
        try {
            p = pb.start();
        } catch (IOException e) {
            // Found a moment ago, gone or refused now.
            System.err.println(NAME + ": cannot run " + command.get(0) + ": " + e.getMessage());
            System.exit(126);
            return;
        }
        board.program = p;
        // Ended from outside, the board takes its program with it.
        Runtime.getRuntime().addShutdownHook(new Thread(p::destroy));
        Thread pump = new Thread(board::pumpSerial, "serial");
        pump.setDaemon(true);
        pump.start();
        int status = p.waitFor();
        // The calls made last are shown too.
        board.takeCalls(calls, traceTo);
        if (stay) {
            System.err.println("The program ended with status " + status
                    + "; the page stays at " + page + " until Ctrl-C");
            Thread.currentThread().join();
        }
        System.exit(status);
    }

    /** Reads the calls as they are made: to the trace, and the newest for the page. */
    private void watchCalls(Calls calls, PrintStream out) {
        for (;;) {
            takeCalls(calls, out);
            try {
                Thread.sleep(CALLS_MS);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    private long missedShown;

    private synchronized void takeCalls(Calls calls, PrintStream out) {
        List<Calls.Call> got = calls.poll();
        if (out != null) {
            if (calls.missed() > missedShown) {
                out.println("(" + (calls.missed() - missedShown) + " calls made faster than the trace could show them)");
                missedShown = calls.missed();
            }
            for (Calls.Call c : got)
                out.println(c.line());
            if (!got.isEmpty())
                out.flush();
        }
        callsMissed = calls.missed();
        for (Calls.Call c : got) {
            ArrayDeque<Calls.Call> q = recent.get(c.node());
            if (q == null) {
                if (recent.size() == NODES_KEPT)
                    continue;
                recent.put(c.node(), q = new ArrayDeque<>());
            }
            if (q.size() == RECENT_CALLS)
                q.removeFirst();
            q.addLast(c);
        }
    }

    /** The newest calls on node (null: on any), newest first. */
    private synchronized List<Calls.Call> recentCalls(String node) {
        List<Calls.Call> out = new ArrayList<>();
        for (Map.Entry<String, ArrayDeque<Calls.Call>> e : recent.entrySet())
            if (node == null || e.getKey().equals(node))
                out.addAll(e.getValue());
        out.sort((a, b) -> Long.compare(b.number(), a.number()));
        return out.subList(0, Math.min(out.size(), RECENT_CALLS));
    }

    /**
     * The page's calls panel: the nodes called so far and the newest calls,
     * of one node with node=PATH, newest first, each with its bytes in hex.
     */
    private void calls(Request x) throws IOException {
        if (!x.getMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        String node;
        try {
            node = parameter(x.getQueryString(), "node");
            node = node == null ? null : URLDecoder.decode(node.replace("+", "%2B"), StandardCharsets.UTF_8);
        } catch (IllegalArgumentException e) {
            reply(x, 400, "text/plain", "the node's name is not encoded right");
            return;
        }
        List<String> nodes;
        long missed;
        synchronized (this) {
            nodes = new ArrayList<>(recent.keySet());
            missed = callsMissed;
        }
        StringBuilder list = new StringBuilder("[");
        for (Calls.Call c : recentCalls(node)) {
            if (list.length() > 1)
                list.append(',');
            list.append(new Json().field("n", c.number()).field("t", c.tNs() / 1e9).field("pid", c.pid())
                    .field("tid", c.tid()).field("node", c.node()).field("op", c.op())
                    .field("refused", c.refused()).field("text", c.text())
                    .field("bytes", java.util.HexFormat.ofDelimiter(" ").formatHex(c.bytes())));
        }
        StringBuilder names = new StringBuilder("[");
        for (String n : nodes)
            names.append(names.length() > 1 ? "," : "").append(Json.quote(n));
        reply(x, 200, "application/json", "{\"nodes\":" + names + "],\"missed\":" + missed
                + ",\"calls\":" + list + "]}");
    }

    private static void usage(String why) {
        System.err.println(NAME + ": " + why + "; usage: " + NAME
                + " [--port N] [--stay] [--trace[=FILE]] [--] COMMAND...");
        System.exit(2);
    }

    private static void help() {
        System.out.println("usage: " + NAME + " [--port N] [--stay] [--trace[=FILE]] [--] COMMAND...\n"
                + "Runs COMMAND on the virtual board and serves its page on 127.0.0.1.\n"
                + "  --port N          the page's port (it refuses to start when N is taken);\n"
                + "                    0: any free port; without it 8320, or any free one\n"
                + "  --stay            keep the page up after the program ends, until Ctrl-C\n"
                + "  --trace[=FILE]    every call on a board node or the serial port, one line\n"
                + "                    each, on standard error or into FILE");
        System.exit(0);
    }

    /** The port --port names: 0 to 65535, 0 meaning any free one. */
    private static int port(String s) {
        if (s == null)
            usage("--port takes a port number (0 for any free one)");
        if (s.matches("[0-9]{1,5}") && Integer.parseInt(s) <= 65535)
            return Integer.parseInt(s);
        usage("--port takes a port number from 0 to 65535, not \"" + s + "\"");
        return -1;
    }

    /**
     * The file the command names, as the shell would find it: the first
     * executable one on PATH, else the first that exists; null when none does.
     */
    private static Path located(String cmd) {
        List<Path> tried = new ArrayList<>();
        if (cmd.contains("/")) {
            tried.add(Path.of(cmd));
        } else {
            String path = System.getenv("PATH");
            for (String d : (path == null ? "" : path).split(":", -1))
                tried.add(Path.of(d.isEmpty() ? "." : d, cmd));
        }
        Path found = null;
        for (Path t : tried) {
            if (Files.isRegularFile(t) && Files.isExecutable(t))
                return t;
            if (found == null && Files.exists(t))
                found = t;
        }
        return found;
    }

    /**
     * Whether the program is an ELF file that names no program interpreter:
     * linked statically, it loads no library, the board's included.
     */
    static boolean linkedStatically(Path program) {
        try (FileChannel f = FileChannel.open(program, StandardOpenOption.READ)) {
            ByteBuffer h = ByteBuffer.allocate(64);
            f.read(h, 0);
            if (h.position() < 52 || h.getInt(0) != 0x7f454c46)
                return false;
            boolean wide = h.get(4) == 2;
            h.order(h.get(5) == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
            long table = wide ? h.getLong(32) : h.getInt(28) & 0xFFFFFFFFL;
            int size = h.getShort(wide ? 54 : 42) & 0xFFFF, count = h.getShort(wide ? 56 : 44) & 0xFFFF;
            if (size < 4 || count == 0 || (long) size * count > 1 << 20)
                return false;
            ByteBuffer t = ByteBuffer.allocate(size * count).order(h.order());
            while (t.hasRemaining() && f.read(t, table + t.position()) > 0) {
                // All of the table, or what the file holds of it.
            }
            for (int i = 0; i + 4 <= t.position(); i += size)
                if (t.getInt(i) == PT_INTERP)
                    return false;
            return t.position() == size * count;
        } catch (IOException e) {
            return false;
        }
    }

    private static final int PT_INTERP = 3;

    /**
     * The page on 127.0.0.1 at port; when that one is taken, any free
     * port unless the person asked for this one. Its port.
     */
    private int serve(int port, boolean only) throws IOException {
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
        c.setIdleTimeout(REQUEST_MS);
        // Room for the page's answers, not megabytes queued for a client that reads none.
        c.setAcceptedSendBufferSize(64 * 1024);
        Deadlines deadlines = new Deadlines(c.getScheduler());
        c.addBean(deadlines);
        s.addConnector(c);
        s.setErrorHandler(new PlainErrors());
        s.setHandler(new AbstractHandler() {
            @Override
            public void handle(String path, Request r, HttpServletRequest q, HttpServletResponse a)
                    throws IOException {
                r.setHandled(true);
                switch (path) {
                case "/state" -> guarded(r, false, VirtualBoard.this::state);
                case "/input" -> guarded(r, false, VirtualBoard.this::input);
                case "/calls" -> guarded(r, false, VirtualBoard.this::calls);
                default -> guarded(r, true, VirtualBoard.this::page);
                }
            }
        });
        try {
            c.open();
        } catch (IOException e) {
            if (!(e.getCause() instanceof BindException))
                throw e;
            if (only) {
                System.err.println(NAME + ": port " + port + " is taken; name another with --port,"
                        + " or --port 0 for any free one");
                System.exit(1);
            }
            c.setPort(0);
            c.open();
        }
        try {
            s.start();
        } catch (Exception e) {
            throw new IOException("the page's server did not start", e);
        }
        scheduler = c.getScheduler();
        deadlines.sweep();
        return c.getLocalPort();
    }

    private Scheduler scheduler;

    /** What answers one request. */
    private interface Handler {
        void handle(Request x) throws IOException;
    }

    /**
     * Only requests that name this server as 127.0.0.1 or localhost (no
     * other site's name resolved here gets in) and bring this run's key
     * (no other user of the machine gets in); an input only from the
     * page's own origin, and nothing answered to another site's page.
     */
    private void guarded(Request x, boolean page, Handler h) throws IOException {
        String host = x.getHeader("Host");
        int port = x.getLocalPort();
        String origin = x.getHeader("Origin");
        String site = x.getHeader("Sec-Fetch-Site");
        String why = null;
        if (!("127.0.0.1:" + port).equals(host) && !("localhost:" + port).equals(host))
            why = "not this server's name";
        else if (!keyed(page ? parameter(x.getQueryString(), "key") : x.getHeader(KEY_HEADER)))
            why = "open the page at the address the board printed: it carries the page's key";
        else if (x.getMethod().equals("POST") ? !("http://" + host).equals(origin)
                : origin != null && !origin.equals("http://" + host))
            why = "only the board's own page may do this";
        else if (!page && site != null && !site.equals("same-origin") && !site.equals("none"))
            why = "only the board's own page may do this";
        if (why != null)
            reply(x, 403, "text/plain", why);
        else
            h.handle(x);
    }

    /** The raw value of name in a query, or null. */
    private static String parameter(String query, String name) {
        if (query != null)
            for (String kv : query.split("&"))
                if (kv.startsWith(name + "="))
                    return kv.substring(name.length() + 1);
        return null;
    }

    private boolean keyed(String given) {
        return given != null && MessageDigest.isEqual(given.getBytes(StandardCharsets.US_ASCII),
                key.getBytes(StandardCharsets.US_ASCII));
    }

    private void page(Request x) throws IOException {
        if (!x.getPathInfo().equals("/")) {
            reply(x, 404, "text/plain", "not found");
            return;
        }
        try (InputStream in = VirtualBoard.class.getResourceAsStream("board.html")) {
            reply(x, 200, "text/html; charset=utf-8", new String(in.readAllBytes(), StandardCharsets.UTF_8));
        }
    }

    private void state(Request x) throws IOException {
        if (!x.getMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        reply(x, 200, "application/json", json());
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
        String[] kv = body.trim().split("=", 2);
        try {
            if (kv.length != 2 || !kv[1].matches("[0-9]{1,3}"))
                throw new IllegalArgumentException("name=number expected");
            int v = Integer.parseInt(kv[1]);
            switch (kv[0]) {
            case "switch" -> panel.flipSwitch(v);
            case "switches" -> panel.setSwitches(v);
            case "distance" -> panel.setDistance(v);
            case "moving" -> panel.setMoving(flag(v));
            case "heading" -> panel.setHeading(v);
            case "turning" -> panel.setTurning(flag(v));
            default -> throw new IllegalArgumentException("no input " + kv[0]);
            }
        } catch (IllegalArgumentException e) {
            reply(x, 400, "text/plain", e.getMessage());
            return;
        } catch (Panel.DamagedException e) {
            reply(x, 409, "text/plain", e.getMessage());
            return;
        }
        answerOnceTaken(x);
    }

    /**
     * The state once the board holds the input: the publisher takes the
     * inputs at the start of each frame, so the second frame published
     * after the input was set holds it. Without a program publishing, or
     * when none comes within INPUT_WAIT_MS, the state as it is.
     */
    private void answerOnceTaken(Request x) {
        long until = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(INPUT_WAIT_MS);
        int[] seen = {frames(), 0};
        boolean published = published();
        Runnable look = new Runnable() {
            @Override
            public void run() {
                // A new publisher counts its frames afresh: each change is a frame.
                int f = frames();
                if (f != seen[0]) {
                    seen[0] = f;
                    seen[1]++;
                }
                if (seen[1] >= 2 || !published || System.nanoTime() > until) {
                    try {
                        reply(x, 200, "application/json", json());
                    } catch (IOException e) {
                        x.getAsyncContext().complete();
                    }
                } else {
                    scheduler.schedule(this, 1, TimeUnit.MILLISECONDS);
                }
            }
        };
        look.run();
    }

    /** Frames published so far, 0 when none or the panel cannot be read. */
    private int frames() {
        try {
            Panel.Board b = panel.board();
            return b == null ? 0 : b.frames;
        } catch (Panel.DamagedException | InternalError e) {
            return 0;
        }
    }

    /** Whether a live program of this board publishes it. */
    private boolean published() {
        try {
            int owner = panel.owner();
            return ours(program, owner) && ProcessHandle.of(owner).map(ProcessHandle::isAlive).orElse(false);
        } catch (Panel.DamagedException | InternalError e) {
            return false;
        }
    }

    /** Whether owner is the program or one it started. */
    private static boolean ours(Process p, int owner) {
        return owner > 0 && p != null && (owner == p.pid() || p.descendants().anyMatch(d -> d.pid() == owner));
    }

    private static boolean flag(int v) {
        if (v > 1)
            throw new IllegalArgumentException("0 or 1 expected");
        return v == 1;
    }

    /** Not for another site's page to embed, and the key not in any Referer. */
    private static final String[][] HEADERS = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Referrer-Policy", "no-referrer"},
    };

    /** The answer, sent as the client takes it, holding no thread. */
    private static void reply(Request x, int code, String type, String body) throws IOException {
        byte[] b = body.getBytes(StandardCharsets.UTF_8);
        Response r = x.getResponse();
        r.setStatus(code);
        r.setContentType(type);
        for (String[] h : HEADERS)
            r.setHeader(h[0], h[1]);
        r.setContentLength(b.length);
        AsyncContext async = x.isAsyncStarted() ? x.getAsyncContext() : x.startAsync();
        r.getHttpOutput().sendContent(ByteBuffer.wrap(b), Callback.from(async::complete, e -> async.complete()));
    }

    /** The server's own answers (a request it cannot parse) in the same plain form. */
    static final class PlainErrors extends ErrorHandler {
        @Override
        public ByteBuffer badMessageError(int status, String reason, HttpFields fields) {
            fields.put("Content-Type", "text/plain");
            for (String[] h : HEADERS)
                fields.put(h[0], h[1]);
            return ByteBuffer.wrap((reason == null ? HttpStatus.getMessage(status) : reason)
                    .getBytes(StandardCharsets.UTF_8));
        }

        @Override
        public void handle(String target, Request x, HttpServletRequest q, HttpServletResponse a)
                throws IOException {
            x.setHandled(true);
            byte[] b = HttpStatus.getMessage(a.getStatus()).getBytes(StandardCharsets.UTF_8);
            a.setContentType("text/plain");
            for (String[] h : HEADERS)
                a.setHeader(h[0], h[1]);
            a.setContentLength(b.length);
            a.getOutputStream().write(b);
        }
    }

    /**
     * The page's guard against clients that stall: each connection must
     * bring its whole request (head and body) within REQUEST_MS of opening
     * or of its last answer, and have it answered within as long again,
     * else it is closed. Beyond CONNECTIONS open, a new one closes the one
     * that has waited longest for its request, so stallers never keep an
     * honest request out.
     */
    static final class Deadlines implements Connection.Listener, HttpChannel.Listener {
        private static final int SWEEP_MS = 100;
        /** Since when each connection waits for its request, the longest waiting first. */
        private final LinkedHashMap<Connection, Long> waiting = new LinkedHashMap<>();
        /** Since when each connection's request is being answered. */
        private final HashMap<Connection, Long> answering = new HashMap<>();
        private final Scheduler scheduler;

        Deadlines(Scheduler scheduler) {
            this.scheduler = scheduler;
        }

        @Override
        public void onOpened(Connection c) {
            Connection oldest = null;
            synchronized (this) {
                waiting.put(c, System.nanoTime());
                if (waiting.size() + answering.size() > CONNECTIONS) {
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
            answering.remove(c);
        }

        @Override
        public synchronized void onRequestEnd(Request r) {
            Connection c = r.getHttpChannel().getConnection();
            if (waiting.remove(c) != null)
                answering.put(c, System.nanoTime());
        }

        /** Answered (perhaps before its body came): the next request's time starts. */
        @Override
        public synchronized void onComplete(Request r) {
            Connection c = r.getHttpChannel().getConnection();
            if ((answering.remove(c) != null || waiting.remove(c) != null) && c.getEndPoint().isOpen())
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
                for (Map<Connection, Long> m : List.of(waiting, answering))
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

    /**
     * While nobody holds the far end, the board answers each line; the
     * traffic goes to the panel. A damaged panel stops neither.
     */
    private void pumpSerial() {
        String app = cable.end(NullModem.APP), far = cable.end(NullModem.FAR);
        Answerer answerer = new Answerer();
        long shown = 0;
        for (;;) {
            boolean moved = false;
            try {
                if (cable.present(NullModem.FAR)) {
                    answerer.reset();   // a person answers now
                } else {
                    moved = answerer.send(cable);
                    if (answerer.waiting() < WAITING_BYTES) {
                        byte[] in = cable.unheard();
                        if (in.length > 0) {
                            answerer.take(in);
                            answerer.send(cable);
                            moved = true;
                        }
                    }
                }
                long now = System.nanoTime();
                if (now - shown >= PUMP_MS * 1_000_000L) {
                    shown = now;
                    panel.setSerial(new Panel.Serial(app, far, cable.present(NullModem.FAR),
                            cable.recent(NullModem.APP), cable.recent(NullModem.FAR)));
                }
            } catch (Panel.DamagedException | InternalError e) {
                // The panel file was cut short or spoilt: the line goes on without it.
            }
            if (!moved) {
                try {
                    Thread.sleep(PUMP_MS);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    /**
     * The stand-in for a person at the far end: each line the app sends,
     * ended by CR, LF or CR LF, is answered with "ok: ", the line's bytes
     * as sent and a CR. A line is kept up to LINE_BYTES; the rest of a
     * longer one is dropped, so a flood without line ends holds no more.
     */
    static final class Answerer {
        private final byte[] line = new byte[LINE_BYTES];
        private int length;
        private boolean afterCr;
        private final ByteArrayOutputStream answers = new ByteArrayOutputStream();
        private byte[] out = new byte[0];
        private int sent;

        void take(byte[] in) {
            for (byte b : in) {
                boolean lf = b == '\n';
                if (lf && afterCr) {
                    afterCr = false;    // the LF of a CR LF
                    continue;
                }
                afterCr = b == '\r';
                if (lf || afterCr) {
                    answers.writeBytes("ok: ".getBytes(StandardCharsets.US_ASCII));
                    answers.write(line, 0, length);
                    answers.write('\r');
                    length = 0;
                } else if (length < LINE_BYTES) {
                    line[length++] = b;
                }
            }
        }

        /** Bytes of answers the app has yet to be given. */
        int waiting() {
            return out.length - sent + answers.size();
        }

        /** Gives the app what its end takes now; whether any went. */
        boolean send(NullModem cable) {
            if (sent == out.length && answers.size() > 0) {
                out = answers.toByteArray();
                answers.reset();
                sent = 0;
            }
            if (sent == out.length)
                return false;
            int n = cable.answer(Arrays.copyOfRange(out, sent, out.length));
            if (n < 0)
                sent = out.length;  // the line refuses them: nobody to hear
            else
                sent += n;
            return n != 0;
        }

        void reset() {
            length = 0;
            afterCr = false;
            answers.reset();
            out = new byte[0];
            sent = 0;
        }
    }

    /** The board as the page draws it. */
    String json() {
        Process p = program;
        Json j = new Json();
        j.field("running", p != null && p.isAlive()).field("program", p == null ? 0 : p.pid());
        String damage = null;
        Panel.Board b = null;
        Panel.Serial s = null;
        Json inputs = null;
        Integer publisher = null;
        try {
            b = panel.board();
            s = panel.serial();
            inputs = new Json().field("switches", panel.switchesIn())
                    .field("distance", panel.distanceIn()).field("moving", panel.moving())
                    .field("heading", panel.headingIn()).field("turning", panel.turning());
            damage = panel.damage();
            int owner = panel.owner();
            if (ours(p, owner))
                publisher = owner;
            else if (owner > 0 && ProcessHandle.of(owner).map(ProcessHandle::isAlive).orElse(false))
                damage = "the panel names process " + owner + " as the board's publisher, which is no"
                        + " program of this board";
        } catch (Panel.DamagedException e) {
            damage = e.getMessage();
            b = null;
            s = null;
            inputs = null;
        } catch (InternalError e) {
            damage = "the panel file was cut short";
            b = null;
            s = null;
            inputs = null;
        }
        j.field("publisher", publisher).field("damaged", damage).field("inputs", inputs);
        if (b != null) {
            j.field("frames", b.frames).field("gpioCon", b.gpioCon).field("gpioDat", b.gpioDat)
                    .field("gpioPud", b.gpioPud).field("ledOpen", b.ledOpen)
                    .field("buzzer", b.buzzer != 0).field("switches", b.switches)
                    .field("segment", b.segmentLen > 0 ? (Object) b.segment : null)
                    .field("digits", b.digitsLen > 0 ? (Object) b.digits : null)
                    .field("dots", new String(b.dots, StandardCharsets.UTF_8))
                    .field("distance", b.distance).field("heading", b.heading)
                    .field("calibrated", b.calibrated).field("applied", b.applied);
            StringBuilder words = new StringBuilder();
            for (int w : b.inUse)
                words.append(String.format(Locale.ROOT, "%04x ", w));
            j.field("words", words.toString().trim());
            j.field("lcd", new Json().field("line1", lcdLine(b.lcd[0])).field("line2", lcdLine(b.lcd[1]))
                    .field("cursor", b.cursor).field("display", b.display)
                    .field("cursorOn", b.cursorOn).field("blink", b.blink));
        }
        if (s != null)
            j.field("serial", new Json().field("app", s.appEnd()).field("far", s.farEnd())
                    .field("farPresent", s.farPresent()).field("sent", printable(s.sent()))
                    .field("got", printable(s.got())));
        return j.toString();
    }

    /** The 16 shown columns, a character per byte, unprintable ones as a dot. */
    private static String lcdLine(byte[] cells) {
        StringBuilder s = new StringBuilder();
        for (int c = 0; c < 16; c++) {
            int v = cells[c] & 0xFF;
            s.append(v >= 0x20 && v < 0x7F ? (char) v : '\u00b7');
        }
        return s.toString();
    }

    /** Line ends spelled out (and broken after), other unprintable bytes as a dot. */
    private static String printable(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < bytes.length; i++) {
            int v = bytes[i] & 0xFF;
            boolean lf = i + 1 < bytes.length && bytes[i + 1] == '\n';
            if (v == '\n')
                s.append("\\n\n");
            else if (v == '\r')
                s.append(lf ? "\\r" : "\\r\n");
            else
                s.append(v >= 0x20 && v < 0x7F ? (char) v : '\u00b7');
        }
        return s.toString();
    }

    /** A small JSON object writer. */
    static final class Json {
        private final List<String> parts = new ArrayList<>();

        Json field(String name, Object v) {
            parts.add(quote(name) + ":" + value(v));
            return this;
        }

        private static String value(Object v) {
            if (v == null || v instanceof Number || v instanceof Boolean || v instanceof Json)
                return String.valueOf(v);
            return quote(v.toString());
        }

        static String quote(String s) {
            StringBuilder q = new StringBuilder("\"");
            for (char c : s.toCharArray()) {
                if (c == '"' || c == '\\')
                    q.append('\\').append(c);
                else if (c < 0x20 || c == '<' || c == '>' || c == '&')
                    q.append(String.format(Locale.ROOT, "\\u%04x", (int) c));
                else
                    q.append(c);
            }
            return q.append('"').toString();
        }

        @Override
        public String toString() {
            return "{" + String.join(",", parts) + "}";
        }
    }
}
