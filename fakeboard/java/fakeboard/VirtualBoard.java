package fakeboard;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.BindException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;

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
 * far end, the board answers each line the app sends with "ok: " and the
 * line, ended by a CR.
 */
public final class VirtualBoard {
    private static final int DEFAULT_PORT = 8320;
    private static final int PUMP_MS = 20;

    private final Panel panel;
    private final NullModem cable;
    private volatile int program;
    /** The newest calls of each node, for the page; the programs never wait on them. */
    private static final int RECENT_CALLS = 100, NODES_KEPT = 32, CALLS_MS = 10;
    private final Map<String, ArrayDeque<Calls.Call>> recent = new java.util.LinkedHashMap<>();
    private long callsMissed;
    private final StringBuilder unheard = new StringBuilder();

    private VirtualBoard(Panel panel, NullModem cable) {
        this.panel = panel;
        this.cable = cable;
    }

    public static void main(String[] args) throws Exception {
        String preload = null;
        int port = DEFAULT_PORT;
        boolean stay = false;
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
                    usage();
                continue;
            }
            switch (args[i]) {
            case "--preload" -> preload = args[++i];
            case "--port" -> port = Integer.parseInt(args[++i]);
            case "--stay" -> stay = true;
            default -> usage();
            }
        }
        List<String> command = Arrays.asList(args).subList(Math.min(i, args.length), args.length);
        if (preload == null || command.isEmpty())
            usage();

        PrintStream traceOut = null;
        try {
            traceOut = trace == null ? null
                    : trace.isEmpty() ? System.err
                    : new PrintStream(Files.newOutputStream(Path.of(trace)), false, StandardCharsets.UTF_8);
        } catch (IOException | java.nio.file.InvalidPathException e) {
            System.err.println("run-board: cannot write the trace to " + trace + ": "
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
        VirtualBoard board = new VirtualBoard(Panel.create(panelFile), NullModem.plugIn());
        HttpServer server = board.serve(port);
        String page = "http://127.0.0.1:" + server.getAddress().getPort() + "/";
        String app = board.cable.end(NullModem.APP), far = board.cable.end(NullModem.FAR);
        System.out.println("Virtual board: watch it at " + page);
        System.out.println("Serial port: the app's end " + app + "; talk to it from another terminal:"
                + " picocom -b 115200 " + far);
        System.out.flush();

        ProcessBuilder pb = new ProcessBuilder(command).inheritIO();
        Map<String, String> env = pb.environment();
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
        Process p = pb.start();
        board.program = (int) p.pid();
        // Ended from outside, the board takes its program with it.
        Runtime.getRuntime().addShutdownHook(new Thread(p::destroy));
        Thread pump = new Thread(board::pumpSerial, "serial");
        pump.setDaemon(true);
        pump.start();
        int status = p.waitFor();
        // The calls made last are shown too.
        board.takeCalls(calls, traceTo);
        if (stay) {
            System.out.println("The program ended with status " + status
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

    private static void usage() {
        System.err.println("usage: run-board [--port N] [--stay] [--trace[=FILE]] [--] COMMAND...");
        System.exit(2);
    }

    /** The page on 127.0.0.1 at port, or at any free port when that one is taken. */
    private HttpServer serve(int port) throws IOException {
        HttpServer s;
        InetAddress lo = InetAddress.getLoopbackAddress();
        try {
            s = HttpServer.create(new InetSocketAddress(lo, port), 0);
        } catch (BindException e) {
            s = HttpServer.create(new InetSocketAddress(lo, 0), 0);
        }
        s.createContext("/", local(this::page));
        s.createContext("/state", local(this::state));
        s.createContext("/input", local(this::input));
        s.createContext("/calls", local(this::calls));
        s.start();
        return s;
    }

    /** Only requests that name this server as 127.0.0.1 or localhost: no other site's page gets in. */
    private static HttpHandler local(HttpHandler h) {
        return x -> {
            String host = x.getRequestHeaders().getFirst("Host");
            int port = x.getLocalAddress().getPort();
            if (("127.0.0.1:" + port).equals(host) || ("localhost:" + port).equals(host))
                h.handle(x);
            else
                reply(x, 403, "text/plain", "refused");
        };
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
        x.getResponseHeaders().set("Content-Type", type);
        x.getResponseHeaders().set("Cache-Control", "no-store");
        x.sendResponseHeaders(code, b.length);
        try (OutputStream out = x.getResponseBody()) {
            out.write(b);
        }
    }

    /** While nobody holds the far end, the board answers each line; the traffic goes to the panel. */
    private void pumpSerial() {
        String app = cable.end(NullModem.APP), far = cable.end(NullModem.FAR);
        for (;;) {
            boolean present = cable.present(NullModem.FAR);
            if (!present) {
                unheard.append(new String(cable.unheard(), StandardCharsets.UTF_8));
                for (int nl; (nl = unheard.indexOf("\n")) >= 0; unheard.delete(0, nl + 1))
                    cable.answer(("ok: " + unheard.substring(0, nl).strip() + "\r")
                            .getBytes(StandardCharsets.UTF_8));
            }
            panel.setSerial(new Panel.Serial(app, far, present, cable.recent(NullModem.APP),
                    cable.recent(NullModem.FAR)));
            try {
                Thread.sleep(PUMP_MS);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** The board as the page draws it. */
    String json() {
        Panel.Board b = panel.board();
        Panel.Serial s = panel.serial();
        int owner = panel.owner();
        boolean running = owner > 0 && ProcessHandle.of(owner).map(ProcessHandle::isAlive).orElse(false);
        Json j = new Json();
        j.field("running", running).field("program", program).field("publisher", owner);
        j.field("inputs", new Json().field("switches", panel.switchesIn())
                .field("distance", panel.distanceIn()).field("moving", panel.moving())
                .field("heading", panel.headingIn()).field("turning", panel.turning()));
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
