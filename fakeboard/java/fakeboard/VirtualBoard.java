package fakeboard;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.BindException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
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
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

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
    /** Requests are served by a few threads; one that takes longer is cut off. */
    private static final int SERVER_THREADS = 4, REQUEST_SECONDS = 3;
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
        HttpServer server = board.serve(port, portGiven);
        String page = "http://127.0.0.1:" + server.getAddress().getPort() + "/?key=" + board.key;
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
        server.stop(0);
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
    private void calls(HttpExchange x) throws IOException {
        if (!x.getRequestMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        String node = null, query = x.getRequestURI().getQuery();
        for (String kv : query == null ? new String[0] : query.split("&"))
            if (kv.startsWith("node="))
                node = kv.substring(5);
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
     * port unless the person asked for this one.
     */
    private HttpServer serve(int port, boolean only) throws IOException {
        // Read by the JDK's server when it first starts: a request not read
        // and answered in this time has its connection closed.
        System.setProperty("sun.net.httpserver.maxReqTime", String.valueOf(REQUEST_SECONDS));
        System.setProperty("sun.net.httpserver.maxRspTime", String.valueOf(REQUEST_SECONDS));
        HttpServer s;
        InetAddress lo = InetAddress.getLoopbackAddress();
        try {
            s = HttpServer.create(new InetSocketAddress(lo, port), 0);
        } catch (BindException e) {
            if (only) {
                System.err.println(NAME + ": port " + port + " is taken; name another with --port,"
                        + " or --port 0 for any free one");
                System.exit(1);
            }
            s = HttpServer.create(new InetSocketAddress(lo, 0), 0);
        }
        ExecutorService pool = Executors.newFixedThreadPool(SERVER_THREADS, r -> {
            Thread t = new Thread(r, "page");
            t.setDaemon(true);
            return t;
        });
        s.setExecutor(pool);
        s.createContext("/", guarded(this::page));
        s.createContext("/state", guarded(this::state));
        s.createContext("/input", guarded(this::input));
        s.createContext("/calls", guarded(this::calls));
        s.start();
        return s;
    }

    /**
     * Only requests that name this server as 127.0.0.1 or localhost (no
     * other site's name resolved here gets in) and bring this run's key
     * (no other user of the machine gets in); an input only from the
     * page's own origin, and nothing answered to another site's page.
     */
    private HttpHandler guarded(HttpHandler h) {
        return x -> {
            try {
                String host = x.getRequestHeaders().getFirst("Host");
                int port = x.getLocalAddress().getPort();
                String origin = x.getRequestHeaders().getFirst("Origin");
                String site = x.getRequestHeaders().getFirst("Sec-Fetch-Site");
                boolean page = x.getHttpContext().getPath().equals("/");
                String why = null;
                if (!("127.0.0.1:" + port).equals(host) && !("localhost:" + port).equals(host))
                    why = "not this server's name";
                else if (!keyed(page ? keyOf(x.getRequestURI().getRawQuery())
                        : x.getRequestHeaders().getFirst(KEY_HEADER)))
                    why = "open the page at the address the board printed: it carries the page's key";
                else if (x.getRequestMethod().equals("POST") ? !("http://" + host).equals(origin)
                        : origin != null && !origin.equals("http://" + host))
                    why = "only the board's own page may do this";
                else if (!page && site != null && !site.equals("same-origin") && !site.equals("none"))
                    why = "only the board's own page may do this";
                if (why != null)
                    reply(x, 403, "text/plain", why);
                else
                    h.handle(x);
            } finally {
                x.close();
            }
        };
    }

    private static String keyOf(String query) {
        if (query != null)
            for (String kv : query.split("&"))
                if (kv.startsWith("key="))
                    return kv.substring(4);
        return null;
    }

    private boolean keyed(String given) {
        return given != null && MessageDigest.isEqual(given.getBytes(StandardCharsets.US_ASCII),
                key.getBytes(StandardCharsets.US_ASCII));
    }

    private void page(HttpExchange x) throws IOException {
        if (!x.getRequestURI().getPath().equals("/")) {
            reply(x, 404, "text/plain", "not found");
            return;
        }
        try (InputStream in = VirtualBoard.class.getResourceAsStream("board.html")) {
            reply(x, 200, "text/html; charset=utf-8", new String(in.readAllBytes(), StandardCharsets.UTF_8));
        }
    }

    private void state(HttpExchange x) throws IOException {
        if (!x.getRequestMethod().equals("GET")) {
            reply(x, 405, "text/plain", "GET only");
            return;
        }
        reply(x, 200, "application/json", json());
    }

    /**
     * One input a person set: switch=N flips switch N (0-7), switches=BITS,
     * distance=CM, moving=0|1, heading=DEGREES, turning=0|1; only by POST.
     */
    private void input(HttpExchange x) throws IOException {
        if (!x.getRequestMethod().equals("POST")) {
            reply(x, 405, "text/plain", "POST only");
            return;
        }
        byte[] body = x.getRequestBody().readNBytes(64);
        String[] kv = new String(body, StandardCharsets.US_ASCII).trim().split("=", 2);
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
        reply(x, 200, "application/json", json());
    }

    private static boolean flag(int v) {
        if (v > 1)
            throw new IllegalArgumentException("0 or 1 expected");
        return v == 1;
    }

    private static void reply(HttpExchange x, int code, String type, String body) throws IOException {
        byte[] b = body.getBytes(StandardCharsets.UTF_8);
        var h = x.getResponseHeaders();
        h.set("Content-Type", type);
        h.set("Cache-Control", "no-store");
        // Not for another site's page to embed, and the key not in any Referer.
        h.set("X-Content-Type-Options", "nosniff");
        h.set("Cross-Origin-Resource-Policy", "same-origin");
        h.set("Referrer-Policy", "no-referrer");
        x.sendResponseHeaders(code, b.length);
        try (OutputStream out = x.getResponseBody()) {
            out.write(b);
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
            if (owner > 0 && p != null && (owner == p.pid()
                    || p.descendants().anyMatch(d -> d.pid() == owner)))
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
